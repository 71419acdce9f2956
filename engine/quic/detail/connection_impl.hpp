#pragma once
// ConnectionImpl: one QUIC connection over ngtcp2 + GnuTLS. The driver is three moves: feed every datagram
// with a timestamp (OnDatagram), write until empty one send quantum at a time (Write), re-arm one timer from
// ngtcp2's expiry (ArmTimer). Everything runs on the endpoint's strand; API calls reach it through Initiate.
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <map>
#include <memory>
#include <optional>

#include "engine/quic/detail/op.hpp"
#include "engine/quic/detail/stream_state.hpp"
#include "engine/quic/quic_options.hpp"
#include "engine/quic/quic_stream.hpp"

namespace brevantix::quic::detail {

class Endpoint;

class ConnectionImpl : public std::enable_shared_from_this<ConnectionImpl> {
public:
    using StreamPtr = std::shared_ptr<StreamState>;

    // Strand only. The client connection starts its handshake with the first Write.
    static std::shared_ptr<ConnectionImpl> CreateClient(std::shared_ptr<Endpoint> endpoint,
                                                        const QuicClientOptions& options, const sockaddr* remote,
                                                        socklen_t remoteLen);
    static std::shared_ptr<ConnectionImpl> CreateServer(std::shared_ptr<Endpoint> endpoint,
                                                        const QuicListenerOptions& options, const ngtcp2_pkt_hd& hd,
                                                        const sockaddr* remote, socklen_t remoteLen);
    ~ConnectionImpl();
    ConnectionImpl(const ConnectionImpl&) = delete;
    ConnectionImpl& operator=(const ConnectionImpl&) = delete;

    Strand& GetStrand() noexcept;
    void CancelOp(uint64_t id);

    // Set before the connection is handed out; read-only afterwards.
    const IpEndpoint& RemoteEndPoint() const noexcept { return m_remoteEndPoint; }
    const IpEndpoint& LocalEndPoint() const noexcept { return m_localEndPoint; }
    const std::string& NegotiatedProtocol() const noexcept { return m_alpn; }
    const std::vector<uint8_t>& PeerCertificate() const noexcept { return m_peerCertificate; }
    const QuicConnectionSettings& Settings() const noexcept { return m_settings; }

    // Strand only: the driver.
    void OnDatagram(const uint8_t* data, size_t len, uint64_t now);
    void AfterBatch();  // completes the waiters woken by a batch of datagrams and writes
    void Write();
    void OnWritable();

    // Strand only: API operations.
    void StartConnect(Waiter<std::shared_ptr<ConnectionImpl>> waiter);
    void OpenStream(Waiter<StreamPtr> waiter);
    void AcceptStream(Waiter<StreamPtr> waiter);
    void Close(uint64_t code, Waiter<int> waiter);
    void Dispose() noexcept;
    void Read(const StreamPtr& s, uint8_t* data, size_t size, Waiter<size_t> waiter);
    // With an owner the bytes are queued in place and the owner is held until they leave the send queue.
    void WriteStream(const StreamPtr& s, const uint8_t* data, size_t size, bool fin, std::shared_ptr<const void> owner,
                     Waiter<size_t> waiter);
    void Flush(const StreamPtr& s, Waiter<size_t> waiter, bool acknowledged);
    void CompleteWrites(const StreamPtr& s);
    void Abort(const StreamPtr& s, QuicAbortDirection direction, uint64_t code);
    void DisposeStream(const StreamPtr& s);
    // Listener closing before this connection was accepted.
    void AbandonUnaccepted();
    // Called when the execution context shuts down, only while no thread runs it: the pending calls can never
    // complete, and their handlers may own whatever owns this connection (a session waiting on its streams), so
    // they are destroyed unrun.
    void DropWaitersAtShutdown() noexcept;

private:
    struct Callbacks;
    enum class State { Handshaking, Established, Closing, Draining, Closed };
    // RoundResult: Idle = nothing more may go now (empty, or congestion / pacing limited); Full = a whole send
    // quantum left; Stopped = the socket is full or the connection ended.
    enum class RoundResult { Idle, Full, Stopped };

    ConnectionImpl(std::shared_ptr<Endpoint> endpoint, const QuicConnectionSettings& settings, bool server);
    void InitTls(const std::shared_ptr<const SessionCertificate>& certificate, const std::vector<std::string>& alpn,
                 const std::string& serverName, bool requireClientCertificate);
    void FillSettings(ngtcp2_settings& settings, ngtcp2_transport_params& params, uint64_t now) const;
    void SetPaths(const sockaddr* remote, socklen_t remoteLen);

    void HandleReadError(int rv);
    void HandlePeerClose();
    // Ends the connection: records the failure, fails every waiter, optionally sends CONNECTION_CLOSE and keeps
    // the connection for a closing period before it leaves the endpoint.
    void Terminate(const QuicFailure& failure, const ngtcp2_connection_close_error* sendClose, bool peerClosed = false);
    void CancelOnStrand(uint64_t id);
    void Advance(const StreamPtr& s, ngtcp2_ssize written, bool finIncluded);
    void ExtendWindow(const StreamPtr& s, size_t consumed);
    void FailAll(const QuicFailure& failure);
    void Finish();
    void ArmTimer();
    void OnTimer();
    void ScheduleWrite();
    RoundResult WriteRound(uint64_t now);
    bool SendPackets(const uint8_t* data, size_t len, size_t segment);

    // The stream's entry, or an empty pointer; the reference is valid until the map changes.
    const StreamPtr& FindStream(int64_t id) const;
    void Wake(const StreamPtr& s);
    void ServiceWoken();
    void ServiceStream(const StreamPtr& s);
    void EnqueueSend(const StreamPtr& s);
    StreamPtr NewStream(int64_t id);
    // The bytes of a stream's send queue left it (acknowledged or dropped): writers waiting for the connection's
    // buffer may go on.
    void SendQueueShrank(size_t bytes);
    // The stream will send nothing more (reset locally, or its sending side found shut by the peer's STOP_SENDING):
    // its queued bytes, which stay until ngtcp2 lets go of them, no longer hold back the writes of other streams.
    void StopCountingSend(const StreamPtr& s);
    void TryOpenStreams();
    bool Alive() const noexcept { return m_state == State::Handshaking || m_state == State::Established; }
    std::optional<QuicFailure> StreamReadFailure(const StreamState& s) const;
    std::optional<QuicFailure> StreamWriteFailure(const StreamState& s) const;
    QuicFailure WithStep(QuicFailure f, QuicStep step) const {
        f.Step = step;
        return f;
    }

    // ngtcp2 callbacks.
    int OnRecvStreamData(uint32_t flags, int64_t id, const uint8_t* data, size_t len);
    int OnAcked(int64_t id, uint64_t offset, uint64_t len);
    int OnStreamOpen(int64_t id);
    int OnStreamClose(uint32_t flags, int64_t id, uint64_t code);
    int OnStreamReset(int64_t id, uint64_t code);
    int OnStopSending(int64_t id, uint64_t code);
    int OnHandshakeCompleted();
    int OnHandshakeConfirmed();
    int OnNewConnectionId(ngtcp2_cid* cid, uint8_t* token, size_t len);
    int OnRemoveConnectionId(const ngtcp2_cid* cid);
    static int VerifyPeer(gnutls_session_t session);

    std::shared_ptr<Endpoint> m_endpoint;
    QuicConnectionSettings m_settings;
    bool m_server;
    ngtcp2_conn* m_conn = nullptr;
    gnutls_session_t m_tls = nullptr;
    ngtcp2_crypto_conn_ref m_connRef{};
    CertificateValidator m_validator;
    std::vector<gnutls_datum_t> m_alpnDatums;
    std::vector<std::string> m_alpnStore;

    sockaddr_storage m_remote{};
    socklen_t m_remoteLen = 0;
    sockaddr_storage m_localAddr{};
    socklen_t m_localLen = 0;
    ngtcp2_path m_path{};
    IpEndpoint m_remoteEndPoint;
    IpEndpoint m_localEndPoint;
    std::string m_alpn;
    std::vector<uint8_t> m_peerCertificate;
    std::vector<std::string> m_cids;  // registered with the endpoint

    State m_state = State::Handshaking;
    std::optional<QuicFailure> m_terminal;
    bool m_certificateRejected = false;
    bool m_statelessReset = false;
    bool m_accepted = false;        // server: handed to AcceptConnectionAsync (or failed to it)
    bool m_writeScheduled = false;
    bool m_txBlocked = false;
    bool m_inCallback = false;

    asio::steady_timer m_timer;
    uint64_t m_timerExpiry = UINT64_MAX;  // of the armed wait; UINT64_MAX: none armed
    uint64_t m_closeDeadline = 0;   // closing/draining period end
    std::vector<uint8_t> m_closePacket;

    std::unique_ptr<uint8_t[]> m_txBuf;
    size_t m_txBufSize = 0;
    size_t m_txPendingOffset = 0;
    size_t m_txPendingLen = 0;
    size_t m_txPendingSegment = 0;

    std::shared_ptr<BlockPool> m_blocks;  // shared by the streams' byte queues
    size_t m_sendQueued = 0;              // bytes in all streams' send queues
    std::vector<StreamPtr> m_waitingForBuffer;  // streams with a write held back by ConnectionSendBufferLimit
    std::map<int64_t, StreamPtr> m_streams;
    std::deque<StreamPtr> m_sendQueue;
    std::vector<StreamPtr> m_woken;  // streams whose waiters may complete (StreamState::Woken set)
    std::deque<StreamPtr> m_inbound;
    std::deque<Waiter<StreamPtr>> m_acceptWaiters;
    std::deque<Waiter<StreamPtr>> m_openWaiters;
    std::optional<Waiter<std::shared_ptr<ConnectionImpl>>> m_connectWaiter;
    bool m_finished = false;
};

}  // namespace brevantix::quic::detail
