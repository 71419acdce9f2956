/*
 * Runs one QUIC connection with ngtcp2 for the protocol and GnuTLS for the handshake, on the
 * strand shared with its endpoint. Datagrams enter through OnDatagram; the stream callbacks store
 * bytes and mark streams as woken, and AfterBatch later completes their pending operations and
 * calls Write. Writes are queued per stream, packed into packets in a shared transmit buffer and
 * handed to the endpoint, and acknowledgements free the queue and release held-back writers.
 * Failures, local closes and timeouts meet in Terminate, which changes the state before it fails
 * the waiters, and Finish then detaches the connection from the endpoint. Apart from CancelOp,
 * which posts itself, the operations expect to be called on the strand.
 */
#include "engine/quic/detail/connection_impl.hpp"

#include <fmt/format.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <boost/asio/bind_executor.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <iterator>
#include <netinet/in.h>

#include "engine/quic/detail/certificate_access.hpp"
#include "engine/quic/detail/endpoint.hpp"

namespace brevantix::quic::detail {

namespace {

// QUIC version 1 allows connection ids of up to 20 bytes. This length is used for the ids chosen
// at creation; for later ones OnNewConnectionId takes the length ngtcp2 passes in.
constexpr size_t kCidLen = 18;
// WriteRound keeps 2048 bytes of this in reserve when it limits its packets: 65536 / 1200 gives at
// most 54 packets of 1200 bytes, and a payload of 65527 still gives one. Keep the two figures in
// step if either changes.
constexpr size_t kTxBufSize = 64 * 1024 + 2048;
// Upper bound on the pieces of queued data offered for one packet. When a stream's data needs more
// pieces, WriteRound sees that not everything was gathered and holds back the FIN.
constexpr size_t kMaxGather = 8;
constexpr int kMaxRounds = 8;  // send quanta per Write before yielding the strand
// TLS 1.3 only, the AEADs QUIC allows, P-521 among the groups (the session certificate's curve), no
// middlebox compatibility mode (QUIC forbids it).
constexpr const char* kPriorityStart = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:";
// Used when the settings name no cipher suites. A configured value takes this exact place between
// the two other parts, so it must be in GnuTLS priority syntax, without a colon at either end.
constexpr const char* kCiphers = "+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM";
constexpr const char* kPriorityEnd =
    ":-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

// A failure throws rather than leaving the buffer as it was, because the bytes become connection
// ids and reset tokens that have to be unpredictable.
void RandomBytes(uint8_t* p, size_t n) {
    if (RAND_bytes(p, static_cast<int>(n)) != 1) throw SecurityException("Random number generator failed.");
}

// The explicit length keeps zero bytes inside an id. Register, Unregister and m_cids have to use
// this same form, or an id could not be found again.
std::string CidKey(const uint8_t* data, size_t len) {
    return std::string(reinterpret_cast<const char*>(data), len);
}

// Converts to host byte order and unwraps IPv4-mapped IPv6 addresses, so that a peer reached
// through a dual-stack socket shows up as plain IPv4. Any other address family yields a default
// endpoint.
IpEndpoint ToEndPoint(const sockaddr* sa) {
    IpEndpoint ep;
    if (sa->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        ep.Address = boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
        ep.Port = ntohs(in->sin_port);
    } else if (sa->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        boost::asio::ip::address_v6::bytes_type bytes;
        // The IPv6 bytes are copied as they are, since address_v6 takes them in network order; the
        // IPv4 branch needs ntohl because address_v4 takes a host-order integer.
        std::memcpy(bytes.data(), &in6->sin6_addr, 16);
        auto v6 = boost::asio::ip::address_v6(bytes, in6->sin6_scope_id);
        ep.Address = v6.is_v4_mapped() ? boost::asio::ip::address(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6))
                                       : boost::asio::ip::address(v6);
        ep.Port = ntohs(in6->sin6_port);
    }
    return ep;
}

}  // namespace

// Static functions that turn ngtcp2's C callbacks into method calls. The user data is the raw
// connection pointer given when the ngtcp2 object was created, which the destructor deletes before
// the connection goes. They run inside an ngtcp2 call, so they must not write or read packets
// themselves; returning a non-zero error makes the surrounding call fail.
struct ConnectionImpl::Callbacks {
    static ConnectionImpl* Self(void* ud) { return static_cast<ConnectionImpl*>(ud); }

    static int RecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                              void* ud, void*) {
        return Self(ud)->OnRecvStreamData(flags, id, data, len);
    }
    static int Acked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
        return Self(ud)->OnAcked(id, offset, len);
    }
    static int StreamOpen(ngtcp2_conn*, int64_t id, void* ud) { return Self(ud)->OnStreamOpen(id); }
    static int StreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
        return Self(ud)->OnStreamClose(flags, id, code);
    }
    static int StreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
        return Self(ud)->OnStreamReset(id, code);
    }
    static int HandshakeCompleted(ngtcp2_conn*, void* ud) { return Self(ud)->OnHandshakeCompleted(); }
    static int HandshakeConfirmed(ngtcp2_conn*, void* ud) { return Self(ud)->OnHandshakeConfirmed(); }
    static void Rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { RAND_bytes(dest, static_cast<int>(len)); }
    static int NewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* ud) {
        return Self(ud)->OnNewConnectionId(cid, token, len);
    }
    static int RemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) { return Self(ud)->OnRemoveConnectionId(cid); }
    static int ExtendMaxLocalBidi(ngtcp2_conn*, uint64_t, void* ud) {
        auto* self = Self(ud);
        // Posted because ngtcp2 is still processing a packet here, while TryOpenStreams calls back
        // into it and completes waiters. The shared pointer keeps the connection alive until then.
        asio::post(self->GetStrand(), [p = self->shared_from_this()] { p->TryOpenStreams(); });
        return 0;
    }
    // Counterpart of the blocked case in WriteRound. Clearing DataBlocked has to come first,
    // because EnqueueSend passes over blocked streams and the stream would otherwise stay out of
    // the send queue.
    static int ExtendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
        auto* self = Self(ud);
        if (auto s = self->FindStream(id)) {
            s->DataBlocked = false;
            self->EnqueueSend(s);
        }
        return 0;
    }
    static int StatelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
        // Only noted here. The read call then returns with the draining error, and HandlePeerClose
        // checks this flag to tell a reset from an ordinary close.
        Self(ud)->m_statelessReset = true;
        return 0;
    }
    // Looks up m_conn at call time, which is why the constructor can set up the reference before
    // the ngtcp2 connection exists.
    static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) { return Self(ref->user_data)->m_conn; }

    // The two roles differ in how the Initial keys are set up, and only a client handles Retry.
    // Packet protection and handshake data go to the ngtcp2 crypto helpers, the rest to this
    // class. Entries left null by the initialiser count as not provided.
    static ngtcp2_callbacks Make(bool server) {
        ngtcp2_callbacks cb{};
        if (server) {
            cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
        } else {
            cb.client_initial = ngtcp2_crypto_client_initial_cb;
            cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
        }
        cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        cb.encrypt = ngtcp2_crypto_encrypt_cb;
        cb.decrypt = ngtcp2_crypto_decrypt_cb;
        cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
        cb.update_key = ngtcp2_crypto_update_key_cb;
        cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        cb.handshake_completed = HandshakeCompleted;
        cb.handshake_confirmed = HandshakeConfirmed;
        cb.recv_stream_data = RecvStreamData;
        cb.acked_stream_data_offset = Acked;
        cb.stream_open = StreamOpen;
        cb.stream_close = StreamClose;
        cb.stream_reset = StreamReset;
        cb.rand = Rand;
        cb.get_new_connection_id = NewCid;
        cb.remove_connection_id = RemoveCid;
        cb.extend_max_local_streams_bidi = ExtendMaxLocalBidi;
        cb.extend_max_stream_data = ExtendMaxStreamData;
        cb.recv_stateless_reset = StatelessReset;
        return cb;
    }
};

// ---- construction ---------------------------------------------------------------------------------------------

ConnectionImpl::ConnectionImpl(std::shared_ptr<Endpoint> endpoint, const QuicConnectionSettings& settings, bool server)
    : m_endpoint(std::move(endpoint)), m_settings(settings), m_server(server), m_timer(m_endpoint->GetStrand()),
      m_txBuf(new uint8_t[kTxBufSize]), m_txBufSize(kTxBufSize),
      // Enough free blocks to refill the connection's send buffer without fresh pages.
      m_blocks(std::make_shared<BlockPool>(
          std::max(settings.ConnectionSendBufferLimit, 2 * settings.StreamSendBufferLimit) / ByteQueue::kBlockSize +
          16)) {
    // The TLS glue and VerifyPeer both get back to this object through m_connRef. It holds a raw
    // pointer to the object, so the connection must stay at one address; the factories create it
    // on the heap for that.
    m_connRef.get_conn = Callbacks::GetConn;
    m_connRef.user_data = this;
}

// The ngtcp2 connection goes first because it holds the TLS session as its native handle. The
// checks cover a factory that threw before both were created.
ConnectionImpl::~ConnectionImpl() {
    if (m_conn) ngtcp2_conn_del(m_conn);
    if (m_tls) gnutls_deinit(m_tls);
}

// Connections of one endpoint share this strand, so long work in one delays the others. That is
// why Write limits its rounds.
Strand& ConnectionImpl::GetStrand() noexcept {
    return m_endpoint->GetStrand();
}

// Has to run before the ngtcp2 connection is created, which takes m_path. The path points at
// address storage inside this object rather than at the caller's, so the remote address may be
// temporary; its length must fit m_remote.
void ConnectionImpl::SetPaths(const sockaddr* remote, socklen_t remoteLen) {
    std::memcpy(&m_remote, remote, remoteLen);
    m_remoteLen = remoteLen;
    socklen_t localLen = 0;
    const sockaddr_storage& local = m_endpoint->LocalAddress(localLen);
    std::memcpy(&m_localAddr, &local, localLen);
    m_localLen = localLen;
    m_path.local.addr = reinterpret_cast<sockaddr*>(&m_localAddr);
    m_path.local.addrlen = m_localLen;
    m_path.remote.addr = reinterpret_cast<sockaddr*>(&m_remote);
    m_path.remote.addrlen = m_remoteLen;
    m_remoteEndPoint = ToEndPoint(remote);
    m_localEndPoint = m_endpoint->LocalEndPoint();
}

// Translates the public settings into local behaviour (s) and the limits announced to the peer
// (p). Durations are counted in milliseconds and multiplied up to nanoseconds, so an idle timeout
// of 30000 becomes 30 seconds.
void ConnectionImpl::FillSettings(ngtcp2_settings& s, ngtcp2_transport_params& p, uint64_t now) const {
    ngtcp2_settings_default(&s);
    s.initial_ts = now;
    s.cc_algo = m_settings.UseBbr ? NGTCP2_CC_ALGO_BBR : NGTCP2_CC_ALGO_CUBIC;
    s.initial_rtt = 30 * NGTCP2_MILLISECONDS;  // 333 ms delays the last handshake flight even on loopback
    // QUIC needs paths that carry 1200-byte payloads, and 65527 is the UDP maximum of 65535 less
    // the 8-byte header. A setting of 900 becomes 1200 and one of 70000 becomes 65527.
    s.max_tx_udp_payload_size = std::clamp<size_t>(m_settings.MaxUdpPayload, 1200, 65527);
    // When set, packets use the configured size from the start instead of starting small and
    // growing through path MTU discovery, so the path must really carry that size.
    s.no_tx_udp_payload_size_shaping = m_settings.SendFullPayloadAtOnce ? 1 : 0;
    // Ceilings for ngtcp2's automatic window growth. A stream window of 1 MiB is announced at
    // first and may grow to 4 MiB if the reader keeps up.
    s.max_window = m_settings.ConnectionReceiveWindow * 4;
    s.max_stream_window = m_settings.StreamReceiveWindow * 4;
    // Zero or a negative duration means no handshake limit, expressed as the largest timestamp
    // distance; converting a negative count directly would wrap to a meaningless value.
    s.handshake_timeout = m_settings.HandshakeTimeout.count() > 0
                              ? static_cast<uint64_t>(m_settings.HandshakeTimeout.count()) * NGTCP2_MILLISECONDS
                              : UINT64_MAX;
    ngtcp2_transport_params_default(&p);
    // These are starting credits. OnStreamClose gives one back for each peer stream that closes,
    // so the figures limit streams open at a time rather than the total over the connection's
    // life.
    p.initial_max_streams_bidi = m_settings.MaxInboundBidirectionalStreams;
    p.initial_max_streams_uni = m_settings.MaxInboundUnidirectionalStreams;
    p.initial_max_stream_data_bidi_local = m_settings.StreamReceiveWindow;
    p.initial_max_stream_data_bidi_remote = m_settings.StreamReceiveWindow;
    p.initial_max_stream_data_uni = m_settings.StreamReceiveWindow;
    p.initial_max_data = m_settings.ConnectionReceiveWindow;
    p.max_idle_timeout = static_cast<uint64_t>(m_settings.IdleTimeout.count()) * NGTCP2_MILLISECONDS;
    // Asks the peer to stay on its address, as this side keeps the single path from SetPaths and
    // sends to m_remote throughout.
    p.disable_active_migration = 1;
}

// Needs m_conn to exist, because the last step attaches the TLS session to it. A GnuTLS error on a
// checked step becomes an exception carrying the step's name; a session already created is then
// released by the destructor.
void ConnectionImpl::InitTls(const std::shared_ptr<const SessionCertificate>& certificate,
                             const std::vector<std::string>& alpn, const std::string& serverName,
                             bool requireClientCertificate) {
    auto check = [](int rv, const char* what) {
        if (rv < 0) throw QuicProtocolException(fmt::format("TLS set-up failed at {}: {}", what, gnutls_strerror(rv)),
                                                QuicErrc::ProtocolError, QuicStep::Handshake, std::nullopt);
    };
    // QUIC has no EndOfEarlyData message, so GnuTLS is told to leave it out of the handshake.
    check(gnutls_init(&m_tls, (m_server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA), "init");
    check(m_server ? ngtcp2_crypto_gnutls_configure_server_session(m_tls)
                   : ngtcp2_crypto_gnutls_configure_client_session(m_tls),
          "configure");
    const std::string priority = std::string(kPriorityStart) +
                                 (m_settings.CipherSuites.empty() ? kCiphers : m_settings.CipherSuites.c_str()) +
                                 kPriorityEnd;
    check(gnutls_priority_set_direct(m_tls, priority.c_str(), nullptr), "priority");
    // The whole list is stored before the datums are taken, as they point into these strings.
    // OnHandshakeCompleted also compares the negotiated name with this list, so it has to stay
    // unchanged after set-up.
    m_alpnStore = alpn;
    m_alpnDatums.clear();
    for (auto& a : m_alpnStore)
        m_alpnDatums.push_back({reinterpret_cast<unsigned char*>(a.data()), static_cast<unsigned>(a.size())});
    // Mandatory means the handshake fails when the two sides share no protocol, instead of
    // carrying on without one.
    check(gnutls_alpn_set_protocols(m_tls, m_alpnDatums.data(), static_cast<unsigned>(m_alpnDatums.size()),
                                    GNUTLS_ALPN_MANDATORY),
          "ALPN");
    auto credentials =
        certificate ? CertificateAccess::Credentials(*certificate) : CertificateAccess::EmptyCredentials();
    // GnuTLS keeps the credentials pointer rather than a copy, so the credentials have to outlive
    // m_tls.
    check(gnutls_credentials_set(m_tls, GNUTLS_CRD_CERTIFICATE, credentials), "credentials");
    // A required certificate makes GnuTLS fail a client that sends none. A merely requested one
    // leaves the decision to the validator, which is given an empty span when there is no
    // certificate.
    if (m_server)
        gnutls_certificate_server_set_request(m_tls, requireClientCertificate ? GNUTLS_CERT_REQUIRE : GNUTLS_CERT_REQUEST);
    else if (!serverName.empty())
        check(gnutls_server_name_set(m_tls, GNUTLS_NAME_DNS, serverName.data(), serverName.size()), "server name");
    gnutls_session_set_verify_function(m_tls, &ConnectionImpl::VerifyPeer);
    // The pointer must be the ngtcp2_crypto_conn_ref and not the connection itself, because the
    // ngtcp2 helpers read it in that form. VerifyPeer follows the same route.
    gnutls_session_set_ptr(m_tls, &m_connRef);
    ngtcp2_conn_set_tls_native_handle(m_conn, m_tls);
}

// Builds the client without sending anything; StartConnect triggers the first packet. Paths come
// before the ngtcp2 object and TLS after it. Registration with the endpoint is last, so a set-up
// step that throws leaves no half-built connection there.
std::shared_ptr<ConnectionImpl> ConnectionImpl::CreateClient(std::shared_ptr<Endpoint> endpoint,
                                                             const QuicClientOptions& options, const sockaddr* remote,
                                                             socklen_t remoteLen) {
    std::shared_ptr<ConnectionImpl> c(new ConnectionImpl(std::move(endpoint), options.Settings, false));
    c->m_validator = options.ValidateServerCertificate;
    c->SetPaths(remote, remoteLen);
    // The client invents the server's first id, from which both sides derive the Initial keys,
    // until the server answers with its own. The source id is the one the server will address, so
    // only that one is registered below.
    ngtcp2_cid dcid{}, scid{};
    dcid.datalen = kCidLen;
    scid.datalen = kCidLen;
    RandomBytes(dcid.data, kCidLen);
    RandomBytes(scid.data, kCidLen);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    c->FillSettings(settings, params, NowNs());
    const ngtcp2_callbacks callbacks = Callbacks::Make(false);
    int rv = ngtcp2_conn_client_new(&c->m_conn, &dcid, &scid, &c->m_path, NGTCP2_PROTO_VER_V1, &callbacks,
                                    &settings, &params, nullptr, c.get());
    if (rv != 0)
        throw QuicProtocolException(fmt::format("QUIC connection set-up failed: {}", ngtcp2_strerror(rv)),
                                    QuicErrc::ProtocolError, QuicStep::Connect, std::nullopt);
    c->InitTls(options.ClientCertificate, options.ApplicationProtocols, options.ServerName, false);
    // Zero or a negative interval leaves keep-alive off. To be of use the interval should be
    // shorter than the idle timeout.
    if (options.Settings.KeepAliveInterval.count() > 0)
        ngtcp2_conn_set_keep_alive_timeout(
            c->m_conn, static_cast<uint64_t>(options.Settings.KeepAliveInterval.count()) * NGTCP2_MILLISECONDS);
    c->m_cids.push_back(CidKey(scid.data, scid.datalen));
    c->m_endpoint->Register(c->m_cids.back(), c);
    c->m_endpoint->Add(c);
    return c;
}

// Creates the server side from the header of a client's first packet. The client's source id
// becomes the address of everything sent back, and the version is taken from the same header. As
// with the client, registration comes after the steps that can fail in ngtcp2 or TLS.
std::shared_ptr<ConnectionImpl> ConnectionImpl::CreateServer(std::shared_ptr<Endpoint> endpoint,
                                                             const QuicListenerOptions& options,
                                                             const ngtcp2_pkt_hd& hd, const sockaddr* remote,
                                                             socklen_t remoteLen) {
    std::shared_ptr<ConnectionImpl> c(new ConnectionImpl(std::move(endpoint), options.Settings, true));
    c->m_validator = options.ValidateClientCertificate;
    c->SetPaths(remote, remoteLen);
    ngtcp2_cid scid{};
    scid.datalen = kCidLen;
    RandomBytes(scid.data, kCidLen);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    c->FillSettings(settings, params, NowNs());
    // The client compares this transport parameter with the id it first chose and gives up on a
    // mismatch, so it has to be the id exactly as received.
    params.original_dcid = hd.dcid;
    params.stateless_reset_token_present = 1;
    RandomBytes(params.stateless_reset_token, sizeof params.stateless_reset_token);
    const ngtcp2_callbacks callbacks = Callbacks::Make(true);
    int rv = ngtcp2_conn_server_new(&c->m_conn, &hd.scid, &scid, &c->m_path, hd.version, &callbacks, &settings,
                                    &params, nullptr, c.get());
    if (rv != 0)
        throw QuicProtocolException(fmt::format("QUIC connection set-up failed: {}", ngtcp2_strerror(rv)),
                                    QuicErrc::ProtocolError, QuicStep::Accept, std::nullopt);
    c->InitTls(options.ServerCertificate, options.ApplicationProtocols, {}, options.RequireClientCertificate);
    if (options.Settings.KeepAliveInterval.count() > 0)
        ngtcp2_conn_set_keep_alive_timeout(
            c->m_conn, static_cast<uint64_t>(options.Settings.KeepAliveInterval.count()) * NGTCP2_MILLISECONDS);
    // The client keeps addressing its first Initial packets to the id it chose.
    c->m_cids.push_back(CidKey(hd.dcid.data, hd.dcid.datalen));
    c->m_endpoint->Register(c->m_cids.back(), c);
    // Both ids are kept in m_cids as well as registered, because Finish unregisters what it finds
    // there. A key registered without an entry would stay behind in the endpoint.
    c->m_cids.push_back(CidKey(scid.data, scid.datalen));
    c->m_endpoint->Register(c->m_cids.back(), c);
    c->m_endpoint->Add(c);
    return c;
}

// ---- TLS ------------------------------------------------------------------------------------------------------

int ConnectionImpl::VerifyPeer(gnutls_session_t session) {
    // The session pointer is the connection reference set in InitTls, so the way back to the
    // object goes through its user_data.
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* self = static_cast<ConnectionImpl*>(ref->user_data);
    unsigned count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
    // Only the first certificate, the peer's own, goes to the validator; the rest of the chain is
    // not passed on. The span points into GnuTLS memory and is valid for this call, which is why
    // the accepted bytes are copied below.
    std::span<const uint8_t> der;
    if (certs && count > 0) der = std::span<const uint8_t>(certs[0].data, certs[0].size);
    bool accepted = false;
    // An exception must not travel through GnuTLS's C frames, so a throwing validator counts as a
    // refusal. A connection without a validator also refuses, because the condition is then false.
    try {
        accepted = self->m_validator && self->m_validator(der);
    } catch (const std::exception& e) {
        spdlog::error("[Quic] Certificate validation failed: {}", e.what());
    }
    if (!accepted) {
        // Remembered so that HandleReadError can name the rejected certificate as the cause; the
        // alert number alone would not say that this side refused it.
        self->m_certificateRejected = true;
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    self->m_peerCertificate.assign(der.begin(), der.end());
    return 0;
}

// Stores the negotiated protocol and makes a server connection usable. A client is not established
// yet and waits for OnHandshakeConfirmed. Returning the callback error makes the running ngtcp2
// call fail, and the connection ends through its error path.
int ConnectionImpl::OnHandshakeCompleted() {
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(m_tls, &selected) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    m_alpn.assign(reinterpret_cast<const char*>(selected.data), selected.size);
    if (std::find(m_alpnStore.begin(), m_alpnStore.end(), m_alpn) == m_alpnStore.end())
        return NGTCP2_ERR_CALLBACK_FAILURE;
    if (m_server) {
        // The client's Finished (and its certificate) has been verified: the connection can be accepted.
        m_state = State::Established;
        // Set before the listener is told, so that AbandonUnaccepted and Terminate stop treating
        // this connection as a pending attempt.
        m_accepted = true;
        m_endpoint->OnServerHandshakeDone(shared_from_this());
    }
    return 0;
}

int ConnectionImpl::OnHandshakeConfirmed() {
    // The client reports the connection only once the server confirmed the handshake, so that a server which
    // refuses the client's certificate fails ConnectAsync instead of a connection that dies right after.
    if (!m_server && m_state == State::Handshaking) {
        m_state = State::Established;
        if (m_connectWaiter) {
            m_connectWaiter->Complete({}, shared_from_this());
            m_connectWaiter.reset();
        }
    }
    return 0;
}

// Supplies an extra id that the peer may switch to, with its reset token. It is registered at
// once, since datagrams addressed to it could not be routed here otherwise.
int ConnectionImpl::OnNewConnectionId(ngtcp2_cid* cid, uint8_t* token, size_t len) {
    RandomBytes(cid->data, len);
    cid->datalen = len;
    RandomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    m_cids.push_back(CidKey(cid->data, len));
    m_endpoint->Register(m_cids.back(), shared_from_this());
    return 0;
}

// The key is built as a separate string first, because it is needed both for the endpoint and for
// the erase. The two lists have to stay equal for Finish.
int ConnectionImpl::OnRemoveConnectionId(const ngtcp2_cid* cid) {
    auto key = CidKey(cid->data, cid->datalen);
    m_endpoint->Unregister(key);
    std::erase(m_cids, key);
    return 0;
}

// ---- receive --------------------------------------------------------------------------------------------------

void ConnectionImpl::OnDatagram(const uint8_t* data, size_t len, uint64_t now) {
    // After a local close ngtcp2 is no longer asked. Each further datagram is answered with the
    // stored close packet, in case the peer missed the first one. The packet is empty when none
    // could be written, and then nothing is sent.
    if (m_state == State::Closing) {
        if (!m_closePacket.empty())
            m_endpoint->Send(reinterpret_cast<const sockaddr*>(&m_remote), m_remoteLen, m_closePacket.data(),
                             m_closePacket.size(), 0);
        return;
    }
    if (!Alive()) return;
    if (m_settings.DropIncomingDatagram && m_settings.DropIncomingDatagram()) return;
    // Declared outside the block because data may point into it until the packet has been read.
    // The flip works on a copy, as the caller's buffer is const; with 1200 bytes it hits index
    // 1183, just ahead of the tag at 1184 to 1199.
    std::vector<uint8_t> corrupted;
    if (m_settings.CorruptIncomingDatagram && len >= 64 && m_settings.CorruptIncomingDatagram()) {
        corrupted.assign(data, data + len);
        corrupted[len - 17] ^= 0x01;  // last byte before the 16-byte tag of the datagram's last packet
        data = corrupted.data();
    }
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(m_conn, &m_path, &pi, data, len, now);
    // Success needs nothing more here: completing reads and sending replies is left to AfterBatch,
    // so that several datagrams can share one pass.
    if (rv != 0) HandleReadError(rv);
}

// Decides how a failed read ends the connection. A peer that already closed, or a connection
// ngtcp2 wants dropped, gets no close packet; the other errors are reported to the peer through
// the close error passed to Terminate.
void ConnectionImpl::HandleReadError(int rv) {
    ngtcp2_connection_close_error e{};
    switch (rv) {
    case NGTCP2_ERR_DRAINING:
        HandlePeerClose();
        return;
    case NGTCP2_ERR_DROP_CONN:
        Terminate(Fail(QuicErrc::ProtocolError, QuicStep::None, std::nullopt, ngtcp2_strerror(rv)), nullptr);
        return;
    // The alert is carried in the transport error range that starts at 0x100: alert 42 goes out as
    // 0x12a. HandlePeerClose on the other side undoes this.
    case NGTCP2_ERR_CRYPTO: {
        const uint8_t alert = ngtcp2_conn_get_tls_alert(m_conn);
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&e, alert, nullptr, 0);
        std::string detail = m_certificateRejected ? "the peer's certificate was rejected"
                                                   : fmt::format("TLS alert {}", alert);
        Terminate(Fail(QuicErrc::HandshakeFailed, QuicStep::Handshake, std::nullopt, detail), &e);
        return;
    }
    default: {
        ngtcp2_connection_close_error_set_transport_error_liberr(&e, rv, nullptr, 0);
        const bool handshaking = m_state == State::Handshaking;
        Terminate(Fail(handshaking ? QuicErrc::HandshakeFailed : QuicErrc::ProtocolError,
                       handshaking ? QuicStep::Handshake : QuicStep::None, std::nullopt, ngtcp2_strerror(rv)),
                  &e);
        return;
    }
    }
}

// Turns the peer's close into a local failure. The order matters: a stateless reset has no close
// frame whose fields could be used, and the type has to be known before the code, since
// application and transport codes are separate number spaces that overlap.
void ConnectionImpl::HandlePeerClose() {
    ngtcp2_connection_close_error e{};
    ngtcp2_conn_get_connection_close_error(m_conn, &e);
    QuicFailure f;
    if (m_statelessReset) {
        f = Fail(QuicErrc::ConnectionReset, QuicStep::None);
    } else if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
        f = Fail(m_state == State::Handshaking ? QuicErrc::HandshakeFailed : QuicErrc::ConnectionAborted,
                 QuicStep::None, e.error_code);
    } else if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE) {
        f = Fail(QuicErrc::ConnectionIdle, QuicStep::None);
    } else if ((e.error_code & ~uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
        // Codes 0x100 to 0x1ff carry a TLS alert in the low byte. For 0x12a the mask leaves 0x100,
        // which selects this branch, and the low byte gives alert 42.
        f = Fail(QuicErrc::HandshakeFailed, QuicStep::Handshake, std::nullopt,
                 fmt::format("the peer refused the handshake (TLS alert {})", e.error_code & 0xff));
    } else if (m_state == State::Handshaking) {
        f = Fail(QuicErrc::HandshakeFailed, QuicStep::Handshake, std::nullopt,
                 fmt::format("the peer closed during the handshake (error 0x{:x})", e.error_code));
    } else if (e.error_code == NGTCP2_NO_ERROR) {
        f = Fail(QuicErrc::ConnectionAborted, QuicStep::None);
    } else {
        f = Fail(QuicErrc::PeerTransportError, QuicStep::None, e.error_code);
    }
    Terminate(f, nullptr, true);
}

int ConnectionImpl::OnRecvStreamData(uint32_t flags, int64_t id, const uint8_t* data, size_t len) {
    // The reference points into the stream map, or at a shared empty pointer. That is fine here
    // because nothing below adds or removes streams.
    const auto& s = FindStream(id);
    if (!s || s->Disposed || s->ReadAbortedLocally || s->PeerResetCode) {
        // Nobody will read this: give the flow-control credit back at once.
        ngtcp2_conn_extend_max_stream_offset(m_conn, id, len);
        ngtcp2_conn_extend_max_offset(m_conn, len);
        return 0;
    }
    // The shortcut is allowed only while Recv is empty, or new bytes would overtake older ones.
    // With a 4096-byte buffer holding 1000 bytes, 5000 arriving bytes put 3096 into the buffer and
    // leave 1904 for Recv.
    if (len > 0 && s->Read && s->Recv.Empty()) {
        // One copy: straight into the waiting reader's buffer. It completes after the batch of datagrams.
        auto& r = *s->Read;
        const size_t n = std::min(len, r.size - r.filled);
        std::memcpy(r.data + r.filled, data, n);
        r.filled += n;
        data += n;
        len -= n;
    }
    if (len > 0) s->Recv.Append(data, len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->RecvFin = true;
    // The reader is only marked here, not completed, because ngtcp2 is in the middle of a packet
    // and more data may follow in the same batch.
    Wake(s);
    return 0;
}

int ConnectionImpl::OnAcked(int64_t id, uint64_t offset, uint64_t len) {
    const auto& s = FindStream(id);
    if (!s) return 0;
    // Called in offset order: the acknowledged bytes are the front of the send queue.
    if (offset + len > s->SendBase) {
        // Only the part beyond SendBase is new. With SendBase at 3000, an acknowledgement of 1500
        // bytes from 2000 ends at 3500 and removes 500 bytes.
        const uint64_t n = offset + len - s->SendBase;
        const size_t before = s->Send.Size();
        s->Send.Pop(n);
        s->SendBase += n;
        // Counts what actually left the queue, and only while the stream takes part in the
        // connection total; StopCountingSend has already subtracted the rest.
        if (s->SendCounted) SendQueueShrank(before - s->Send.Size());
    }
    if (!s->Writes.empty() || !s->Flushes.empty()) Wake(s);
    return 0;
}

int ConnectionImpl::OnStreamOpen(int64_t id) {
    if (!ngtcp2_is_bidi_stream(id)) return 0;  // unidirectional streams are not used: their data is dropped
    auto s = NewStream(id);
    m_streams[id] = s;
    // Kept here until AfterBatch pairs it with a waiting accept, or a later AcceptStream collects
    // it.
    m_inbound.push_back(s);
    return 0;
}

// Last word from ngtcp2 about a stream. Transport calls on its id stop from here on, guarded by
// ClosedInTransport. The state itself stays while the application has not disposed the stream, so
// that buffered data can still be read.
int ConnectionImpl::OnStreamClose(uint32_t flags, int64_t id, uint64_t code) {
    if (!ngtcp2_conn_is_local_stream(m_conn, id)) {
        // Replenish the peer's stream credit so that replacement streams never stall.
        if (ngtcp2_is_bidi_stream(id))
            ngtcp2_conn_extend_max_streams_bidi(m_conn, 1);
        else
            ngtcp2_conn_extend_max_streams_uni(m_conn, 1);
    }
    // A copy of the pointer, not a reference: the erase at the end would otherwise destroy the
    // stream while it is in use.
    auto s = FindStream(id);
    if (!s) return 0;
    s->ClosedInTransport = true;
    // The peer stopped our sending (STOP_SENDING) before our side finished: remember its code for later writes.
    if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && !s->WriteAbortedLocally && !s->FinSent &&
        !s->PeerStopCode)
        s->PeerStopCode = code;
    // The same code also ends the receiving side when neither a FIN nor a reset was seen, so that
    // a pending read fails instead of waiting for data that cannot come.
    if (!s->RecvFin && !s->PeerResetCode && !s->ReadAbortedLocally &&
        (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET))
        s->PeerResetCode = code;
    // Has to precede Clear, because it subtracts the current queue size from the connection total.
    // Moving SendBase up to SentOffset then treats what was sent as settled, so flushes waiting
    // for its acknowledgement can complete.
    StopCountingSend(s);
    s->Send.Clear();
    s->SendBase = s->SentOffset;
    Wake(s);
    if (s->Disposed) m_streams.erase(id);
    return 0;
}

int ConnectionImpl::OnStreamReset(int64_t id, uint64_t code) {
    auto s = FindStream(id);
    if (!s) return 0;
    s->PeerResetCode = code;
    // Unread bytes will not reach the application, so their connection credit is returned here.
    // Bytes already placed in a pending read are not part of Recv; ServiceStream returns those
    // when it fails the read.
    const size_t discarded = s->Recv.Size();
    s->Recv.Clear();
    if (discarded) ngtcp2_conn_extend_max_offset(m_conn, discarded);
    Wake(s);
    return 0;
}

// ---- streams --------------------------------------------------------------------------------------------------

ConnectionImpl::StreamPtr ConnectionImpl::NewStream(int64_t id) {
    auto s = std::make_shared<StreamState>(m_blocks);
    s->Id = id;
    return s;
}

// Lowers the connection total and wakes writers once it is under the limit: with a limit of 1000,
// a drop from 1200 to 900 wakes them all, and ServiceStream puts back any that meet the limit
// again. With a limit of zero the function returns early, which is harmless because no stream
// waits in that case.
void ConnectionImpl::SendQueueShrank(size_t bytes) {
    m_sendQueued -= std::min(bytes, m_sendQueued);
    if (m_waitingForBuffer.empty() || m_sendQueued >= m_settings.ConnectionSendBufferLimit) return;
    for (auto& s : m_waitingForBuffer) {
        s->WaitsForConnectionBuffer = false;
        Wake(s);
    }
    m_waitingForBuffer.clear();
}

// Takes a stream's remaining queue out of the connection total once it can no longer be sent, so
// it does not hold up other streams. The flag makes a second call harmless and stops later
// acknowledgements from being subtracted twice.
void ConnectionImpl::StopCountingSend(const StreamPtr& s) {
    if (!s->SendCounted) return;
    s->SendCounted = false;
    SendQueueShrank(s->Send.Size());
}

// Returns a reference to avoid touching the reference count for each packet. A miss gives an empty
// pointer. Callers that may erase the stream have to copy the result.
const ConnectionImpl::StreamPtr& ConnectionImpl::FindStream(int64_t id) const {
    static const StreamPtr none;
    auto it = m_streams.find(id);
    return it == m_streams.end() ? none : it->second;
}

// The flag keeps a stream in the list once, however many callbacks touch it in a batch.
void ConnectionImpl::Wake(const StreamPtr& s) {
    if (s->Woken) return;
    s->Woken = true;
    m_woken.push_back(s);
}

// Works on a list taken out of the member, so that a Wake during servicing adds to m_woken instead
// of altering the vector being walked. The flag is cleared before each stream is serviced for the
// same reason; streams woken meanwhile wait for the next call.
void ConnectionImpl::ServiceWoken() {
    if (m_woken.empty()) return;
    auto woken = std::move(m_woken);
    m_woken.clear();
    for (auto& s : woken) {
        s->Woken = false;
        ServiceStream(s);
    }
    if (m_woken.empty()) {
        woken.clear();
        m_woken.swap(woken);  // keeps the capacity
    }
}

// Tells the peer it may send as many bytes again as the application consumed. A stream closed in
// the transport has no window left, but its bytes still count against the connection. The update
// travels in a packet, hence the scheduled write.
void ConnectionImpl::ExtendWindow(const StreamPtr& s, size_t consumed) {
    if (consumed == 0 || !Alive()) return;
    if (!s->ClosedInTransport) ngtcp2_conn_extend_max_stream_offset(m_conn, s->Id, consumed);
    ngtcp2_conn_extend_max_offset(m_conn, consumed);
    ScheduleWrite();
}

// Leaves out the end of the connection on purpose: ServiceStream checks that last, so bytes
// received before the end can still be read. A local abort takes precedence over a peer reset.
std::optional<QuicFailure> ConnectionImpl::StreamReadFailure(const StreamState& s) const {
    if (s.ReadAbortedLocally) return Fail(QuicErrc::OperationAborted, QuicStep::Read, std::nullopt, "reading was aborted");
    if (s.PeerResetCode) return Fail(QuicErrc::StreamAborted, QuicStep::Read, s.PeerResetCode);
    return std::nullopt;
}

// Unlike reading, writing fails as soon as the connection has ended, because queued bytes could
// not go anywhere. The stored cause is reported with its step changed to the write.
std::optional<QuicFailure> ConnectionImpl::StreamWriteFailure(const StreamState& s) const {
    if (s.WriteAbortedLocally) return Fail(QuicErrc::OperationAborted, QuicStep::Write, std::nullopt, "writing was aborted");
    if (s.PeerStopCode) return Fail(QuicErrc::StreamAborted, QuicStep::Write, s.PeerStopCode);
    if (!Alive()) {
        if (m_terminal) return WithStep(*m_terminal, QuicStep::Write);
        return Fail(QuicErrc::OperationAborted, QuicStep::Write);
    }
    return std::nullopt;
}

// Settles whatever can be settled for one stream: the read, then waiting writes in order, then
// flushes. It is safe to call without a change, since operations whose condition is not met stay
// where they are.
void ConnectionImpl::ServiceStream(const StreamPtr& s) {
    if (s->Read) {
        auto& r = *s->Read;
        if (auto f = StreamReadFailure(*s)) {
            // Bytes already delivered into the buffer are dropped with the read: give their credit back.
            if (r.filled && Alive()) ngtcp2_conn_extend_max_offset(m_conn, r.filled);
            r.waiter.Complete(*f, 0);
            s->Read.reset();
        } else if (r.filled > 0 || !s->Recv.Empty()) {
            // Bytes placed directly in the buffer come first, then as much of Recv as fits. In the
            // case of 4096 filled and 1904 left over, the read completes with 4096, the same
            // amount of credit is returned, and the 1904 wait for the next read.
            const size_t n = r.filled + s->Recv.Read(r.data + r.filled, r.size - r.filled);
            r.waiter.Complete({}, n);
            s->Read.reset();
            ExtendWindow(s, n);
        } else if (s->RecvFin) {
            r.waiter.Complete({}, 0);
            s->Read.reset();
        } else if (!Alive()) {
            r.waiter.Complete(m_terminal ? WithStep(*m_terminal, QuicStep::Read) : Fail(QuicErrc::OperationAborted, QuicStep::Read), 0);
            s->Read.reset();
        }
    }
    while (!s->Writes.empty()) {
        auto& front = s->Writes.front();
        const auto failure = StreamWriteFailure(*s);
        // The limits are tested before a write is taken, not against its size: with a limit of
        // 1000 and 900 queued, a write of 5000 still goes in and the next one waits. Empty writes
        // that only carry a FIN skip the test because they take no room.
        if (!failure && !s->FinRequested && front.size > 0) {
            // Back-pressure: wait for acknowledgements of this stream, or of any while the connection holds enough.
            if (s->Send.Size() >= m_settings.StreamSendBufferLimit) break;
            if (m_settings.ConnectionSendBufferLimit != 0 && m_sendQueued >= m_settings.ConnectionSendBufferLimit) {
                if (!s->WaitsForConnectionBuffer) {
                    s->WaitsForConnectionBuffer = true;
                    m_waitingForBuffer.push_back(s);
                }
                break;
            }
        }
        // Taken out before the pop, which would leave the reference dangling.
        auto w = std::move(front);
        s->Writes.pop_front();
        if (failure) {
            w.waiter.Complete(*failure, 0);
        } else if (s->FinRequested) {
            w.waiter.Complete(Fail(QuicErrc::WritesCompleted, QuicStep::Write), 0);
        } else {
            if (w.owner)
                s->Send.AppendBorrowed(w.data, w.size, std::move(w.owner));
            else
                s->Send.Append(w.data, w.size);
            if (s->SendCounted) m_sendQueued += w.size;
            // Set only when the write carrying the FIN is taken, so earlier writes in the queue
            // are still accepted. Writes behind it then fail as coming after the end.
            if (w.fin) s->FinRequested = true;
            // A write completes when its bytes are queued, not when they are sent or acknowledged;
            // Flush exists for those.
            w.waiter.Complete({}, w.size);
            EnqueueSend(s);
        }
    }
    if (!s->Flushes.empty()) {
        auto failure = StreamWriteFailure(*s);
        std::erase_if(s->Flushes, [&](StreamState::PendingFlush& f) {
            if (failure) {
                f.waiter.Complete(WithStep(*failure, QuicStep::Flush), 0);
                return true;
            }
            // An ordinary flush waits for sending, an acknowledged one for the peer's
            // confirmation. For offset 5000 with SentOffset 5000 and SendBase 3000, the first
            // completes and the second stays.
            if ((f.acknowledged ? s->SendBase : s->SentOffset) >= f.offset) {
                f.waiter.Complete({}, 0);
                return true;
            }
            return false;
        });
    }
}

// Puts a stream in the send queue at most once and only if it has something that may go. The write
// is scheduled in either case, as ngtcp2 may have control frames of its own.
void ConnectionImpl::EnqueueSend(const StreamPtr& s) {
    if (!s->InSendQueue && s->HasUnsent() && !s->DataBlocked && !s->ClosedInTransport) {
        s->InSendQueue = true;
        m_sendQueue.push_back(s);
    }
    ScheduleWrite();
}

void ConnectionImpl::TryOpenStreams() {
    // Serves waiters in order of arrival. On an ended connection the loop fails each of them,
    // which FailAll relies on; when stream credit runs out they stay queued. Other errors fail
    // just the first waiter and the loop goes on.
    while (!m_openWaiters.empty()) {
        if (!Alive()) {
            auto f = m_terminal ? WithStep(*m_terminal, QuicStep::OpenStream) : Fail(QuicErrc::OperationAborted, QuicStep::OpenStream);
            m_openWaiters.front().Complete(f, nullptr);
            m_openWaiters.pop_front();
            continue;
        }
        int64_t id = -1;
        int rv = ngtcp2_conn_open_bidi_stream(m_conn, &id, nullptr);
        if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;  // ExtendMaxLocalBidi retries
        if (rv != 0) {
            m_openWaiters.front().Complete(Fail(QuicErrc::ProtocolError, QuicStep::OpenStream, std::nullopt, ngtcp2_strerror(rv)), nullptr);
        } else {
            auto s = NewStream(id);
            s->LocallyOpened = true;
            m_streams[id] = s;
            m_openWaiters.front().Complete({}, s);
        }
        m_openWaiters.pop_front();
    }
}

// ---- API operations (strand) ----------------------------------------------------------------------------------

void ConnectionImpl::StartConnect(Waiter<std::shared_ptr<ConnectionImpl>> waiter) {
    if (!Alive()) {
        waiter.Complete(m_terminal ? WithStep(*m_terminal, QuicStep::Connect) : Fail(QuicErrc::OperationAborted, QuicStep::Connect), nullptr);
        return;
    }
    // Stored before the first packet is written, because Write can end in Terminate, and FailAll
    // has to find the waiter to report that.
    m_connectWaiter = std::move(waiter);
    Write();
}

void ConnectionImpl::OpenStream(Waiter<StreamPtr> waiter) {
    // Joins the end of the queue even if a stream could be opened at once, so that earlier callers
    // are not overtaken.
    m_openWaiters.push_back(std::move(waiter));
    TryOpenStreams();
    ScheduleWrite();
}

void ConnectionImpl::AcceptStream(Waiter<StreamPtr> waiter) {
    // Streams that arrived are handed out before the connection's state is looked at, so they can
    // still be accepted after it ended, until Finish clears the list.
    if (!m_inbound.empty()) {
        waiter.Complete({}, m_inbound.front());
        m_inbound.pop_front();
    } else if (!Alive()) {
        waiter.Complete(m_terminal ? WithStep(*m_terminal, QuicStep::AcceptStream) : Fail(QuicErrc::OperationAborted, QuicStep::AcceptStream), nullptr);
    } else {
        m_acceptWaiters.push_back(std::move(waiter));
    }
}

// Completes successfully even if the connection had already ended for another reason. The close
// packet has been handed to the endpoint by then, but the closing period still runs in the
// background.
void ConnectionImpl::Close(uint64_t code, Waiter<int> waiter) {
    if (Alive()) {
        ngtcp2_connection_close_error e{};
        ngtcp2_connection_close_error_set_application_error(&e, code, nullptr, 0);
        Terminate(Fail(QuicErrc::OperationAborted, QuicStep::Close, std::nullopt, "the connection was closed locally"), &e);
    }
    waiter.Complete({}, 0);
}

void ConnectionImpl::Dispose() noexcept {
    if (!Alive()) return;
    ngtcp2_connection_close_error e{};
    ngtcp2_connection_close_error_set_application_error(&e, m_settings.DefaultCloseErrorCode, nullptr, 0);
    Terminate(Fail(QuicErrc::OperationAborted, QuicStep::Close, std::nullopt, "the connection was disposed"), &e);
}

void ConnectionImpl::AbandonUnaccepted() {
    if (m_server && !m_accepted) Dispose();
}

void ConnectionImpl::DropWaitersAtShutdown() noexcept {
    // Moved out first, so that this connection's members are settled while the handlers are destroyed.
    auto connect = std::move(m_connectWaiter);
    m_connectWaiter.reset();
    auto accepts = std::move(m_acceptWaiters);
    m_acceptWaiters.clear();
    auto opens = std::move(m_openWaiters);
    m_openWaiters.clear();
    // The waiters collected here are destroyed at the end of the function without being completed,
    // unlike in FailAll.
    std::vector<StreamState::PendingRead> reads;
    std::vector<StreamState::PendingWrite> writes;
    std::vector<StreamState::PendingFlush> flushes;
    for (auto& [id, s] : m_streams) {
        if (s->Read) reads.push_back(std::move(*s->Read));
        s->Read.reset();
        std::move(s->Writes.begin(), s->Writes.end(), std::back_inserter(writes));
        s->Writes.clear();
        std::move(s->Flushes.begin(), s->Flushes.end(), std::back_inserter(flushes));
        s->Flushes.clear();
    }
}

// One read may be pending per stream. OnRecvStreamData writes straight into the buffer, so it has
// to stay valid until the waiter completes. An empty read succeeds at once, whatever the stream's
// state.
void ConnectionImpl::Read(const StreamPtr& s, uint8_t* data, size_t size, Waiter<size_t> waiter) {
    if (s->Read) {
        waiter.Complete(Fail(QuicErrc::OperationAborted, QuicStep::Read, std::nullopt, "another read is pending"), 0);
        return;
    }
    if (size == 0) {
        waiter.Complete({}, 0);
        return;
    }
    s->Read = StreamState::PendingRead{std::move(waiter), data, size};
    ServiceStream(s);
}

// Refuses early what ServiceStream would refuse later, then queues the write even if there is
// room, which keeps the order. The data has to remain valid while the write waits for buffer
// space.
void ConnectionImpl::WriteStream(const StreamPtr& s, const uint8_t* data, size_t size, bool fin,
                                 std::shared_ptr<const void> owner, Waiter<size_t> waiter) {
    if (auto f = StreamWriteFailure(*s)) {
        waiter.Complete(*f, 0);
        return;
    }
    if (s->FinRequested) {
        waiter.Complete(Fail(QuicErrc::WritesCompleted, QuicStep::Write), 0);
        return;
    }
    // A zero-length write is the liveness probe: it succeeds exactly while the stream and connection can send.
    if (size == 0 && !fin) {
        waiter.Complete({}, 0);
        return;
    }
    s->Writes.push_back(StreamState::PendingWrite{std::move(waiter), data, size, fin, std::move(owner)});
    ServiceStream(s);
}

void ConnectionImpl::Flush(const StreamPtr& s, Waiter<size_t> waiter, bool acknowledged) {
    if (auto f = StreamWriteFailure(*s)) {
        waiter.Complete(WithStep(*f, QuicStep::Flush), 0);
        return;
    }
    uint64_t target = s->SendEnd();
    // Writes still held back count too: with 3000 as the end of the queue and writes of 500 and
    // 200 pending, the target is 3700.
    for (auto& w : s->Writes) target += w.size;
    // The empty check matters for a pending write of zero length with a FIN, which adds nothing to
    // the target.
    if ((acknowledged ? s->SendBase : s->SentOffset) >= target && s->Writes.empty()) {
        waiter.Complete({}, 0);
        return;
    }
    s->Flushes.push_back(StreamState::PendingFlush{std::move(waiter), target, acknowledged});
}

void ConnectionImpl::CompleteWrites(const StreamPtr& s) {
    if (s->WriteAbortedLocally || s->FinRequested) return;
    // With writes still waiting, the FIN goes on the last of them. Setting FinRequested now would
    // make ServiceStream fail those writes as coming after the end.
    if (!s->Writes.empty())
        s->Writes.back().fin = true;
    else
        s->FinRequested = true;
    if (Alive()) EnqueueSend(s);
}

// Bit 1 of the direction stands for reading and bit 2 for writing, and both may be set. Each side
// is aborted once. The final ServiceStream call is what fails the operations waiting on it.
void ConnectionImpl::Abort(const StreamPtr& s, QuicAbortDirection direction, uint64_t code) {
    const bool transport = Alive() && !s->ClosedInTransport;
    if ((static_cast<int>(direction) & 1) && !s->ReadAbortedLocally) {
        s->ReadAbortedLocally = true;
        const size_t discarded = s->Recv.Size();
        s->Recv.Clear();
        // The peer is asked to stop only if its side is still open; after a FIN or a reset there
        // is nothing to stop. The discarded bytes return their connection credit in either case.
        if (transport && !s->RecvFin && !s->PeerResetCode) ngtcp2_conn_shutdown_stream_read(m_conn, s->Id, code);
        if (Alive() && discarded) ngtcp2_conn_extend_max_offset(m_conn, discarded);
    }
    if ((static_cast<int>(direction) & 2) && !s->WriteAbortedLocally) {
        s->WriteAbortedLocally = true;
        if (transport) ngtcp2_conn_shutdown_stream_write(m_conn, s->Id, code);
        StopCountingSend(s);
    }
    ServiceStream(s);
    ScheduleWrite();
}

// Releases the application's hold: the sending side ends normally with a FIN, while the receiving
// side is stopped with the default code. The state remains in the map while the transport still
// needs it to send the rest, and OnStreamClose removes it. If the transport is done, it goes at
// once.
void ConnectionImpl::DisposeStream(const StreamPtr& s) {
    if (s->Disposed) return;
    s->Disposed = true;
    if (Alive() && !s->ClosedInTransport) {
        if (!s->FinRequested && !s->WriteAbortedLocally && !s->PeerStopCode) CompleteWrites(s);
        if (!s->RecvFin && !s->PeerResetCode && !s->ReadAbortedLocally) {
            s->ReadAbortedLocally = true;
            ngtcp2_conn_shutdown_stream_read(m_conn, s->Id, m_settings.DefaultStreamErrorCode);
        }
        const size_t unread = s->Recv.Size();
        s->Recv.Clear();
        if (unread) ngtcp2_conn_extend_max_offset(m_conn, unread);
        ScheduleWrite();
    } else {
        m_streams.erase(s->Id);
    }
}

// ---- cancellation ---------------------------------------------------------------------------------------------

void ConnectionImpl::CancelOp(uint64_t id) {
    // Identifies the operation by number because it may complete before the posted call runs. An
    // id that is no longer found has no effect.
    asio::post(GetStrand(), [self = shared_from_this(), id] { self->CancelOnStrand(id); });
}

void ConnectionImpl::CancelOnStrand(uint64_t id) {
    if (m_connectWaiter && m_connectWaiter->Id() == id) {
        m_connectWaiter->Complete(Canceled(QuicStep::Connect), nullptr);
        m_connectWaiter.reset();
        Dispose();  // an abandoned handshake is closed at once
        return;
    }
    // Returns straight after the erase, since the iterator is then no longer valid.
    auto cancelIn = [id](auto& list, QuicStep step) {
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (it->Id() == id) {
                it->Complete(Canceled(step), nullptr);
                list.erase(it);
                return true;
            }
        }
        return false;
    };
    if (cancelIn(m_acceptWaiters, QuicStep::AcceptStream) || cancelIn(m_openWaiters, QuicStep::OpenStream)) return;
    for (auto& [sid, s] : m_streams) {
        if (s->Read && s->Read->waiter.Id() == id) {
            if (s->Read->filled > 0) {
                // Bytes already landed in the buffer (the batch that delivered them normally completes the read
                // in the same handler): the read has in effect completed, so it returns them.
                ServiceStream(s);
            } else {
                s->Read->waiter.Complete(Canceled(QuicStep::Read), 0);
                s->Read.reset();
            }
            return;
        }
        // Finds only writes still held back by the buffer limits. Once its bytes are queued a
        // write has completed and cannot be withdrawn.
        for (auto it = s->Writes.begin(); it != s->Writes.end(); ++it) {
            if (it->waiter.Id() == id) {
                it->waiter.Complete(Canceled(QuicStep::Write), 0);
                s->Writes.erase(it);
                return;
            }
        }
        for (auto it = s->Flushes.begin(); it != s->Flushes.end(); ++it) {
            if (it->waiter.Id() == id) {
                it->waiter.Complete(Canceled(QuicStep::Flush), 0);
                s->Flushes.erase(it);
                return;
            }
        }
    }
}

// ---- end of the connection ------------------------------------------------------------------------------------

void ConnectionImpl::Terminate(const QuicFailure& failure, const ngtcp2_connection_close_error* sendClose,
                               bool peerClosed) {
    // The first cause wins; later calls change neither the stored failure nor the state. This also
    // stops the recursion when a failing operation leads back here.
    if (!Alive()) return;
    m_terminal = failure;
    const uint64_t now = NowNs();
    // Three probe timeouts, the period QUIC sets for staying reachable after a close. With a probe
    // timeout of 100 ms the ids stay registered for 300 ms.
    const uint64_t period = 3 * ngtcp2_conn_get_pto(m_conn);
    if (sendClose) {
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        auto n = ngtcp2_conn_write_connection_close(m_conn, &ps.path, &pi, m_txBuf.get(),
                                                    ngtcp2_conn_get_path_max_tx_udp_payload_size(m_conn), sendClose, now);
        if (n > 0) {
            // Copied out of the transmit buffer so that OnDatagram can send it again later.
            m_closePacket.assign(m_txBuf.get(), m_txBuf.get() + n);
            m_endpoint->Send(reinterpret_cast<const sockaddr*>(&m_remote), m_remoteLen, m_closePacket.data(),
                             m_closePacket.size(), 0);
        }
        m_state = State::Closing;
    } else {
        m_state = peerClosed ? State::Draining : State::Closed;
    }
    spdlog::debug("[Quic] Connection to {} ended: {}", m_remoteEndPoint.ToString(), DescribeQuicFailure(failure));
    // Comes after the state change, because ServiceStream and TryOpenStreams look at Alive to
    // decide whether to fail what is waiting.
    FailAll(failure);
    if (m_server && !m_accepted) {
        m_accepted = true;
        // Only a handshake that this side refused (certificate, ALPN) is reported to the listener; attempts the
        // client abandoned or that timed out are dropped.
        if (sendClose && failure.Error == make_error_code(QuicErrc::HandshakeFailed))
            m_endpoint->OnServerHandshakeFailed(shared_from_this(), failure);
    }
    if (m_state == State::Closed) {
        // Posted because the callers are still working with this connection when Terminate
        // returns, and Finish removes it from the endpoint.
        asio::post(GetStrand(), [self = shared_from_this()] { self->Finish(); });
    } else {
        m_closeDeadline = now + period;
        ArmTimer();
    }
}

// The order is queues first, then connection-level waiters, then streams. ServiceStream still
// completes a read with bytes that already arrived and fails it only when there are none.
void ConnectionImpl::FailAll(const QuicFailure& failure) {
    // Nothing is sent any more: the queued bytes (and the storage of writes handed over) go now rather than with
    // the last handle, and before any waiter learns of the end.
    for (auto& [id, s] : m_streams) {
        s->Send.Clear();
        s->SendBase = s->SentOffset;
    }
    m_sendQueued = 0;
    if (m_connectWaiter) {
        m_connectWaiter->Complete(WithStep(failure, QuicStep::Connect), nullptr);
        m_connectWaiter.reset();
    }
    for (auto& w : m_acceptWaiters) w.Complete(WithStep(failure, QuicStep::AcceptStream), nullptr);
    m_acceptWaiters.clear();
    TryOpenStreams();
    for (auto& [id, s] : m_streams) ServiceStream(s);
    m_sendQueue.clear();
    m_waitingForBuffer.clear();
    // The flags have to be cleared together with the list, or a later Wake would take the stream
    // for listed and skip it.
    for (auto& s : m_woken) s->Woken = false;
    m_woken.clear();
}

void ConnectionImpl::Finish() {
    // Guards against a second pass, as both the posted call and the close timer lead here.
    if (m_finished) return;
    m_finished = true;
    m_state = State::Closed;
    m_timer.cancel();
    for (auto& cid : m_cids) m_endpoint->Unregister(cid);
    m_cids.clear();
    m_inbound.clear();
    m_endpoint->Remove(shared_from_this());
}

// ---- send -----------------------------------------------------------------------------------------------------

void ConnectionImpl::ScheduleWrite() {
    // Many requests share one posted AfterBatch. Write clears the flag, so requests made while
    // AfterBatch services streams are covered by the write that follows.
    if (m_writeScheduled || !Alive()) return;
    m_writeScheduled = true;
    asio::post(GetStrand(), [self = shared_from_this()] { self->AfterBatch(); });
}

// Operations are settled before sending, so that bytes released by held-back writes and returned
// window credit go out in the same pass.
void ConnectionImpl::AfterBatch() {
    ServiceWoken();
    while (!m_inbound.empty() && !m_acceptWaiters.empty()) {
        m_acceptWaiters.front().Complete({}, m_inbound.front());
        m_acceptWaiters.pop_front();
        m_inbound.pop_front();
    }
    Write();
}

bool ConnectionImpl::SendPackets(const uint8_t* data, size_t len, size_t segment) {
    const size_t sent = m_endpoint->Send(reinterpret_cast<const sockaddr*>(&m_remote), m_remoteLen, data, len, segment);
    // Of three 1200-byte segments with 2400 bytes sent, offset 2400 and length 1200 are
    // remembered. The rest stays in m_txBuf, so no packet may be written there until OnWritable
    // has sent it; Write checks m_txBlocked for this.
    if (sent >= len) return true;
    // The socket is full: keep the rest (ngtcp2 already counts it as sent) and resume when writable.
    m_txPendingOffset = static_cast<size_t>(data - m_txBuf.get()) + sent;
    m_txPendingLen = len - sent;
    m_txPendingSegment = segment;
    m_txBlocked = true;
    m_endpoint->WaitWritable(shared_from_this());
    return false;
}

void ConnectionImpl::OnWritable() {
    if (!m_txBlocked) return;
    m_txBlocked = false;
    if (!Alive()) return;
    // The socket may fill up again, in which case SendPackets has recorded the new remainder and
    // another wait is under way.
    if (!SendPackets(m_txBuf.get() + m_txPendingOffset, m_txPendingLen, m_txPendingSegment)) return;
    Write();
}

void ConnectionImpl::Advance(const StreamPtr& s, ngtcp2_ssize written, bool finIncluded) {
    // A negative count means the packet took no data from the stream, so neither the offset nor
    // the FIN moves.
    if (written < 0) return;
    s->SentOffset += static_cast<uint64_t>(written);
    // ngtcp2 sends the FIN only together with the last offered byte. If 5000 bytes were offered
    // and 1100 fitted, the offset is short of the end and the FIN is offered again later.
    if (finIncluded && s->SentOffset == s->SendEnd()) s->FinSent = true;
    if (!s->Flushes.empty()) Wake(s);
}

void ConnectionImpl::Write() {
    // Cleared first, so that a request made during this write leads to a new post.
    m_writeScheduled = false;
    if (!Alive() || m_txBlocked) return;
    // Rounds of one send quantum each, paced by ngtcp2: after a round the next may go as soon as the pacing time
    // allows, which on a fast path is often already the case. Looping here saves a post, a wake-up and a timer
    // per round; after kMaxRounds the strand yields to reads and other connections.
    if (m_settings.InitiateKeyUpdate && m_state == State::Established && m_settings.InitiateKeyUpdate()) {
        // Refused while the previous update is unconfirmed or before the handshake is confirmed.
        if (ngtcp2_conn_initiate_key_update(m_conn, NowNs()) == 0) spdlog::debug("[Quic] Key update initiated");
    }
    RoundResult result = RoundResult::Idle;
    for (int round = 0; round < kMaxRounds; ++round) {
        const uint64_t now = NowNs();
        result = WriteRound(now);
        // Stopped means the socket is full or the connection has ended; OnWritable or the end
        // handling in Terminate carries on from there.
        if (result == RoundResult::Stopped) return;
        // Pacing depends on this: ngtcp2 works out from it when the next packets may go.
        ngtcp2_conn_update_pkt_tx_time(m_conn, now);
        if (result == RoundResult::Idle) break;
    }
    ServiceWoken();
    // Reached with Full only when the last permitted round used its whole quantum, so more may be
    // ready to go.
    if (result == RoundResult::Full) ScheduleWrite();
    ArmTimer();
}

ConnectionImpl::RoundResult ConnectionImpl::WriteRound(uint64_t now) {
    const size_t payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(m_conn);
    // For a quantum of 12000 and a payload of 1200 this gives 10 packets, then lowered to the
    // endpoint's segment limit or the buffer's room if either is smaller. At least one packet is
    // tried even when the quantum is below the payload.
    size_t maxPackets = std::max<size_t>(1, ngtcp2_conn_get_send_quantum(m_conn) / payload);
    maxPackets = std::min({maxPackets, m_endpoint->MaxSegments(), (m_txBufSize - 2048) / payload});

    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    size_t used = 0, count = 0, segment = 0;

    for (;;) {
        // The stream whose data goes next, moved out of the queue while its packet is written (it keeps InSendQueue)
        // and put back after: no reference counting per packet.
        StreamPtr s;
        // Streams that can no longer send are dropped as they reach the front, with the flag
        // cleared so that they can be queued again.
        while (!m_sendQueue.empty()) {
            auto& front = m_sendQueue.front();
            if (front->HasUnsent() && !front->DataBlocked && !front->WriteAbortedLocally && !front->PeerStopCode &&
                !front->ClosedInTransport) {
                s = std::move(front);
                m_sendQueue.pop_front();
                break;
            }
            front->InSendQueue = false;
            m_sendQueue.pop_front();
        }
        iovec vec[kMaxGather];
        size_t nvec = 0;
        int64_t sid = -1;
        uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
        bool finIncluded = false;
        if (s) {
            sid = s->Id;
            // Lets ngtcp2 keep a packet open while there is room, so that frames of several
            // streams can share it.
            flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            const uint64_t unsent = s->SendEnd() - s->SentOffset;
            // The queue starts at SendBase and also holds sent bytes that may need retransmission.
            // With SendBase 3000 and SentOffset 5000, the first 2000 bytes are skipped.
            nvec = s->Send.Gather(static_cast<size_t>(s->SentOffset - s->SendBase), vec, kMaxGather, 256 * 1024);
            size_t gathered = 0;
            for (size_t i = 0; i < nvec; ++i) gathered += vec[i].iov_len;
            // The FIN is offered only with the very last bytes: no write is held back and the
            // limits on pieces and size cut nothing off.
            if (s->FinRequested && s->Writes.empty() && gathered == unsent) {
                flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
                finIncluded = true;
            }
        }
        ngtcp2_ssize written = -1;
        // With the stream id at -1 ngtcp2 writes acknowledgements and other control frames, and
        // finishes a packet left open by an earlier pass.
        auto n = ngtcp2_conn_writev_stream(m_conn, &ps.path, &pi, m_txBuf.get() + used, payload, &written, flags, sid,
                                           reinterpret_cast<const ngtcp2_vec*>(vec), nvec, now);
        if (n < 0) {
            if (n == NGTCP2_ERR_WRITE_MORE) {
                // The packet has room left: the same stream fills it.
                Advance(s, written, finIncluded);
                if (s && s->HasUnsent())
                    m_sendQueue.push_front(std::move(s));
                else if (s)
                    s->InSendQueue = false;
                continue;
            }
            // These concern a single stream, which leaves the queue while the loop goes on with
            // others. A blocked stream returns through ExtendMaxStreamData.
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) s->DataBlocked = true;
                // The peer's STOP_SENDING shut the sending side: nothing queued will go.
                if (n == NGTCP2_ERR_STREAM_SHUT_WR) StopCountingSend(s);
                s->InSendQueue = false;
                continue;
            }
            if (s) s->InSendQueue = false;
            ngtcp2_connection_close_error e{};
            ngtcp2_connection_close_error_set_transport_error_liberr(&e, static_cast<int>(n), nullptr, 0);
            Terminate(Fail(QuicErrc::ProtocolError, QuicStep::None, std::nullopt, ngtcp2_strerror(static_cast<int>(n))), &e);
            return RoundResult::Stopped;
        }
        if (s) {
            Advance(s, written, finIncluded);
            // Round-robin between streams, one packet at a time.
            if (s->HasUnsent())
                m_sendQueue.push_back(std::move(s));
            else
                s->InSendQueue = false;
        }
        if (n == 0) break;  // nothing more to send now, or congestion / pacing limited

        const size_t len = static_cast<size_t>(n);
        // Happens when a short packet opened the batch: after one of 900 bytes, one of 1200 does
        // not fit the segment size. The 900 bytes are sent, and the new packet moves to the front
        // of the buffer and starts a batch of its own.
        if (count > 0 && len > segment) {
            // GSO needs equal segments (the last may be shorter): send what we have, restart with this packet.
            if (!SendPackets(m_txBuf.get(), used, segment)) return RoundResult::Stopped;
            std::memmove(m_txBuf.get(), m_txBuf.get() + used, len);
            used = 0;
            count = 0;
        }
        if (count == 0) segment = len;
        used += len;
        ++count;
        // A shorter packet has to be the last one of a batch, so sizes 1200, 1200 and 700 go out
        // together as 3100 bytes.
        if (len < segment || count >= maxPackets) {
            if (!SendPackets(m_txBuf.get(), used, segment)) return RoundResult::Stopped;
            const bool full = count >= maxPackets;
            used = 0;
            count = 0;
            if (full) return RoundResult::Full;
        }
    }
    if (used > 0 && !SendPackets(m_txBuf.get(), used, segment)) return RoundResult::Stopped;
    return RoundResult::Idle;
}

// ---- timer ----------------------------------------------------------------------------------------------------

void ConnectionImpl::ArmTimer() {
    // A finished connection must not arm again, because the pending wait would keep it alive
    // through its shared pointer.
    if (m_finished) return;
    const uint64_t expiry = Alive() ? ngtcp2_conn_get_expiry(m_conn) : m_closeDeadline;
    // The armed wait only ever moves earlier. The idle, keep-alive and loss deadlines move later with nearly
    // every packet; re-arming for each would cancel a wait and reprogram the kernel timer every time. A wait that
    // fires before the current expiry finds nothing due and arms again.
    if (expiry >= m_timerExpiry) return;
    m_timerExpiry = expiry;
    m_timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
    m_timer.async_wait(asio::bind_executor(GetStrand(), [self = shared_from_this(), expiry](boost::system::error_code ec) {
        // Cancelling cannot recall a handler that was already queued. Comparing the expiry it was
        // armed for filters out such a late one.
        if (ec || self->m_timerExpiry != expiry) return;
        // Reset before OnTimer, or ArmTimer would take the wait that just fired for a pending one
        // and skip a later deadline.
        self->m_timerExpiry = UINT64_MAX;
        self->OnTimer();
    }));
}

void ConnectionImpl::OnTimer() {
    if (m_state == State::Closing || m_state == State::Draining) {
        // The wait may have been armed for an earlier ngtcp2 deadline, before the connection
        // ended, so firing does not prove that the closing period is over.
        if (NowNs() >= m_closeDeadline) Finish();
        else ArmTimer();
        return;
    }
    if (!Alive()) return;
    int rv = ngtcp2_conn_handle_expiry(m_conn, NowNs());
    // An idle connection is closed silently, without a close packet, since the peer is expected to
    // have timed out as well. Without one to repeat, the state goes straight to Closed.
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        Terminate(Fail(QuicErrc::ConnectionIdle, QuicStep::None), nullptr);
        return;
    }
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        Terminate(Fail(QuicErrc::HandshakeTimeout, QuicStep::Handshake), nullptr);
        return;
    }
    if (rv != 0) {
        ngtcp2_connection_close_error e{};
        ngtcp2_connection_close_error_set_transport_error_liberr(&e, rv, nullptr, 0);
        Terminate(Fail(QuicErrc::ProtocolError, QuicStep::None, std::nullopt, ngtcp2_strerror(rv)), &e);
        return;
    }
    // Handling the expiry only updates ngtcp2's state; the probes, retransmissions and keep-alives
    // that are due leave through the write in here.
    AfterBatch();
    // Write arms the timer itself, but not when it returns early, for instance with a full socket.
    // A second call costs nothing when the deadline is unchanged.
    ArmTimer();
}

}  // namespace brevantix::quic::detail
