// TLS termination in front of the stand-in, and the test certificates it serves.
#include "tests/standin/standin.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdexcept>
#include <thread>

namespace brevantix::standin {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using net::use_awaitable;

namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// The BIO only lends a pointer into its own buffer, so the text is copied out before the BIO is
// freed.
std::string BioText(BIO* bio) {
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(size));
}

void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

}  // namespace

// Builds a self-signed certificate around a fresh key and returns both as PEM text. Every field
// and extension has to be in place before X509_sign, because the signature covers them. When a
// Check throws, the owning pointers free what was built so far.
TestCertificate MakeTestCertificate(const std::vector<std::string>& dnsNames,
                                    const std::vector<std::string>& ipAddresses) {
    KeyPtr key(EVP_EC_gen("P-256"));
    Check(key != nullptr, "key");
    CertPtr cert(X509_new());
    // The field counts from zero: 2 means X.509 version 3, which is what allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from an hour ago to a day ahead, 25 hours in all, so a peer whose clock runs slightly
    // behind still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("stand-in test"), -1,
                               -1, 0);
    X509_set_issuer_name(cert.get(), name);
    std::string san;
    for (const auto& dns : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
    for (const auto& ip : ipAddresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair<int, std::string>{NID_subject_alt_name, san},
                              std::pair<int, std::string>{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        Check(ext != nullptr, "extension");
        // X509_add_ext stores a copy, so `ext` still has to be freed here.
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    // X509_sign returns the signature's length, hence the test for more than 0.
    Check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");
    BioPtr certBio(BIO_new(BIO_s_mem()));
    BioPtr keyBio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(certBio.get(), cert.get());
    PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return TestCertificate{BioText(certBio.get()), BioText(keyBio.get())};
}

class TlsFront::Impl {
public:
    // Port 0 lets the system pick a free port. It is read back before the thread starts, so Port()
    // needs no lock. Accept is spawned before run(), which would otherwise return at once for want
    // of work.
    Impl(const std::string& certificatePem, const std::string& keyPem, uint16_t backendPort)
        : m_context(ssl::context::tls_server),
          m_acceptor(m_io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)),
          m_backendPort(backendPort) {
        m_context.use_certificate_chain(net::buffer(certificatePem));
        m_context.use_private_key(net::buffer(keyPem), ssl::context::pem);
        m_port = m_acceptor.local_endpoint().port();
        net::co_spawn(m_io, Accept(this), net::detached);
        m_thread = std::thread([this] { m_io.run(); });
    }

    // stop() makes run() return even while connections are open; the join must come before the
    // members the thread uses are destroyed.
    ~Impl() {
        m_io.stop();
        if (m_thread.joinable()) m_thread.join();
    }

    static net::awaitable<void> Accept(Impl* self) {
        while (true) {
            auto [ec, socket] = co_await self->m_acceptor.async_accept(net::as_tuple(use_awaitable));
            if (ec) co_return;
            net::co_spawn(self->m_io, Serve(self, std::move(socket)), net::detached);
        }
    }

    // Copies one direction until a read or a write fails, end of stream included. Closing both
    // sockets then makes the opposite Pump's pending read fail, so the two directions end
    // together. The second Pump closes sockets that are already closed, so errors go to `ignored`.
    template <typename From, typename To>
    static net::awaitable<void> Pump(From& from, To& to) {
        std::vector<char> buffer(16384);
        while (true) {
            auto [ec, n] = co_await from.async_read_some(net::buffer(buffer), net::as_tuple(use_awaitable));
            if (ec) break;
            auto [wec, wn] = co_await net::async_write(to, net::buffer(buffer.data(), n), net::as_tuple(use_awaitable));
            (void)wn;
            if (wec) break;
        }
        boost::system::error_code ignored;
        to.lowest_layer().close(ignored);
        from.lowest_layer().close(ignored);
    }

    // The backend is contacted only once the TLS handshake has succeeded. Pump takes its streams
    // by reference, so the shared pointers keep them alive until the later of the two Pumps ends.
    static net::awaitable<void> Serve(Impl* self, tcp::socket socket) {
        auto tls = std::make_shared<ssl::stream<tcp::socket>>(std::move(socket), self->m_context);
        auto [ec] = co_await tls->async_handshake(ssl::stream_base::server, net::as_tuple(use_awaitable));
        if (ec) co_return;
        auto backend = std::make_shared<tcp::socket>(self->m_io);
        auto [cec] = co_await backend->async_connect(
            tcp::endpoint(net::ip::make_address("127.0.0.1"), self->m_backendPort), net::as_tuple(use_awaitable));
        if (cec) co_return;
        net::co_spawn(self->m_io, [tls, backend]() -> net::awaitable<void> { co_await Pump(*backend, *tls); },
                      net::detached);
        co_await Pump(*tls, *backend);
    }

    net::io_context m_io;
    ssl::context m_context;
    tcp::acceptor m_acceptor;
    uint16_t m_backendPort;
    uint16_t m_port = 0;
    std::thread m_thread;
};

TlsFront::TlsFront(std::string certificatePem, std::string privateKeyPem, uint16_t backendPort)
    : m_impl(std::make_shared<Impl>(certificatePem, privateKeyPem, backendPort)) {}

TlsFront::~TlsFront() = default;

uint16_t TlsFront::Port() const { return m_impl->m_port; }

}  // namespace brevantix::standin
