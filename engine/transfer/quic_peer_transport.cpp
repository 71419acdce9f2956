/*
 * Holds the certificate, connection, streams and lifetime source of a peer session behind one
 * mutex, so that threads can read and replace them independently. Getters return shared copies,
 * which keep a stream alive for its user even after it has been replaced here. The
 * file-stream-ready task completes once both the control and the file side are marked ready, and
 * ResetFileStreamState prepares it for the next transfer. Release hands the handles to the caller
 * and closes nothing itself.
 */
#include "engine/transfer/quic_peer_transport.hpp"

#include <utility>

#include "engine/quic/quic_connection.hpp"
#include "engine/quic/quic_stream.hpp"
#include "engine/quic/session_certificate.hpp"

namespace brevantix {

PeerTransport::PeerTransport(std::shared_ptr<const quic::SessionCertificate> certificate)
    : m_certificate(std::move(certificate)) {}

std::shared_ptr<const quic::SessionCertificate> PeerTransport::Certificate() const {
    std::lock_guard lock(m_mutex);
    return m_certificate;
}

std::shared_ptr<quic::QuicConnection> PeerTransport::Connection() const {
    std::lock_guard lock(m_mutex);
    return m_connection;
}

std::shared_ptr<quic::QuicStream> PeerTransport::ControlStream() const {
    std::lock_guard lock(m_mutex);
    return m_controlStream;
}

std::shared_ptr<quic::QuicStream> PeerTransport::FileStream() const {
    std::lock_guard lock(m_mutex);
    return m_fileStream;
}

std::shared_ptr<quic::QuicStream> PeerTransport::TimeoutStream() const {
    std::lock_guard lock(m_mutex);
    return m_timeoutStream;
}

void PeerTransport::SetConnection(std::shared_ptr<quic::QuicConnection> connection) {
    std::lock_guard lock(m_mutex);
    m_connection = std::move(connection);
}

void PeerTransport::SetControlStream(std::shared_ptr<quic::QuicStream> stream) {
    std::lock_guard lock(m_mutex);
    m_controlStream = std::move(stream);
}

void PeerTransport::SetFileStream(std::shared_ptr<quic::QuicStream> stream) {
    std::lock_guard lock(m_mutex);
    m_fileStream = std::move(stream);
}

void PeerTransport::SetTimeoutStream(std::shared_ptr<quic::QuicStream> stream) {
    std::lock_guard lock(m_mutex);
    m_timeoutStream = std::move(stream);
}

// Only records the flag. Waiters are released by CompleteIfBothStreamsReady or by AdoptFileStream,
// whichever runs once both flags are set.
void PeerTransport::SetControlReady() {
    std::lock_guard lock(m_mutex);
    m_controlReady = true;
}

void PeerTransport::SetFileReady() {
    std::lock_guard lock(m_mutex);
    m_fileReady = true;
}

void PeerTransport::SetLifetimeSource(CancellationSource source) {
    std::lock_guard lock(m_mutex);
    m_lifetime = std::move(source);
}

std::optional<CancellationSource> PeerTransport::LifetimeSource() const {
    std::lock_guard lock(m_mutex);
    return m_lifetime;
}

// After Release, or before a source is set, this gives a token that cannot be cancelled.
CancellationToken PeerTransport::LifetimeToken() const {
    std::lock_guard lock(m_mutex);
    return m_lifetime ? m_lifetime->Token() : CancellationToken::None();
}

Task<void> PeerTransport::FileStreamReady() const {
    std::lock_guard lock(m_mutex);
    return m_fileStreamReady.GetTask();
}

void PeerTransport::CompleteIfBothStreamsReady() {
    std::lock_guard lock(m_mutex);
    if (m_controlReady && m_fileReady) {
        m_fileStreamReady.TrySetResult();  // waiters resume on their own executors, never inline here
    }
}

// Asks for a new file stream while the control stream stays ready. A completed task is replaced,
// since it would let the next sender through at once. One still pending is kept, so those already
// waiting on it are not left behind.
void PeerTransport::ResetFileStreamState() {
    std::lock_guard lock(m_mutex);
    m_fileReady = false;
    if (m_fileStreamReady.GetTask().IsCompleted()) {
        m_fileStreamReady = TaskCompletionSource<void>("file stream ready");
    }
}

// Installs the stream and marks it ready in one locked step, so a woken waiter finds the new
// stream. The previous one, possibly null, goes back to the caller, who decides what to do with
// it.
std::shared_ptr<quic::QuicStream> PeerTransport::AdoptFileStream(std::shared_ptr<quic::QuicStream> stream) {
    std::lock_guard lock(m_mutex);
    std::shared_ptr<quic::QuicStream> previous = std::exchange(m_fileStream, std::move(stream));
    m_fileReady = true;
    if (m_controlReady) {
        m_fileStreamReady.TrySetResult();
    }
    return previous;
}

// The handles are copies and the members stay set, so the getters still return the streams and the
// connection afterwards.
PeerTransport::Handles PeerTransport::Release(bool dropCertificate) {
    std::lock_guard lock(m_mutex);
    if (dropCertificate) {
        m_certificate.reset();
    }
    m_lifetime.reset();  // released, not cancelled
    return Handles{m_controlStream, m_fileStream, m_timeoutStream, m_connection};
}

}  // namespace brevantix
