#pragma once
// PeerTransport: what the connection set-up hands to a peer session: the session certificate, the QUIC connection,
// its control, file and timeout streams, the lifetime cancellation source, and the readiness of the control and the
// current file stream.
//
// Thread safety: every member may be called from any thread; m_mutex guards everything and is never held while
// another object is called back (completing the readiness signal resumes its waiters on their own executors).
#include <memory>
#include <mutex>
#include <optional>

#include "engine/core/async/cancellation.hpp"
#include "engine/core/async/task.hpp"

namespace brevantix::quic {
class QuicConnection;
class QuicStream;
class SessionCertificate;
}  // namespace brevantix::quic

namespace brevantix {

class PeerTransport {
public:
    explicit PeerTransport(std::shared_ptr<const quic::SessionCertificate> certificate);
    PeerTransport(const PeerTransport&) = delete;
    PeerTransport& operator=(const PeerTransport&) = delete;

    std::shared_ptr<const quic::SessionCertificate> Certificate() const;
    std::shared_ptr<quic::QuicConnection> Connection() const;
    std::shared_ptr<quic::QuicStream> ControlStream() const;
    std::shared_ptr<quic::QuicStream> FileStream() const;
    std::shared_ptr<quic::QuicStream> TimeoutStream() const;
    void SetConnection(std::shared_ptr<quic::QuicConnection> connection);
    void SetControlStream(std::shared_ptr<quic::QuicStream> stream);
    void SetFileStream(std::shared_ptr<quic::QuicStream> stream);
    void SetTimeoutStream(std::shared_ptr<quic::QuicStream> stream);
    void SetControlReady();
    void SetFileReady();

    void SetLifetimeSource(CancellationSource source);
    std::optional<CancellationSource> LifetimeSource() const;
    // The lifetime source's token; None() without one.
    CancellationToken LifetimeToken() const;

    // Completes when both the control stream and the current file stream are in place.
    Task<void> FileStreamReady() const;
    void CompleteIfBothStreamsReady();
    // The file stream is gone: a completed readiness signal is renewed, an incomplete one keeps its waiters.
    void ResetFileStreamState();
    // Makes `stream` the file stream, ready at once when the control stream is; returns the one it replaces.
    std::shared_ptr<quic::QuicStream> AdoptFileStream(std::shared_ptr<quic::QuicStream> stream);

    // The handles to release at the end of the session. The lifetime source is dropped (not cancelled) and, with
    // `dropCertificate`, the certificate.
    struct Handles {
        std::shared_ptr<quic::QuicStream> Control;
        std::shared_ptr<quic::QuicStream> File;
        std::shared_ptr<quic::QuicStream> Timeout;
        std::shared_ptr<quic::QuicConnection> Connection;
    };
    Handles Release(bool dropCertificate);

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<const quic::SessionCertificate> m_certificate;
    std::shared_ptr<quic::QuicConnection> m_connection;
    std::shared_ptr<quic::QuicStream> m_controlStream;
    std::shared_ptr<quic::QuicStream> m_fileStream;
    std::shared_ptr<quic::QuicStream> m_timeoutStream;
    std::optional<CancellationSource> m_lifetime;
    bool m_controlReady = false;
    bool m_fileReady = false;
    TaskCompletionSource<void> m_fileStreamReady{"file stream ready"};
};

}  // namespace brevantix
