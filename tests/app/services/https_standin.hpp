#pragma once
// The stand-in behind its TLS front, for the tests of the HTTP services: routes on the plain side, HTTPS on
// 127.0.0.1 with a certificate made for the test (also valid for the names kTestApiHost and kTestLogoHost), and a
// worker pool to run the clients on.
#include <memory>
#include <string>
#include <vector>

#include "app/services/http/http_client.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "tests/standin/standin.hpp"
#include "tests/testkit/async_run.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::testing {

inline constexpr const char* kTestApiHost = "api.brevantix.test";
inline constexpr const char* kTestLogoHost = "logos.brevantix.test";

class HttpsStandIn {
public:
    explicit HttpsStandIn(std::vector<std::shared_ptr<standin::IHttpRoute>> routes = {})
        : m_standIn(MakeOptions(std::move(routes))),
          m_certificate(standin::MakeTestCertificate({kTestApiHost, kTestLogoHost}, {"127.0.0.1"})),
          m_front(m_certificate.CertificatePem, m_certificate.PrivateKeyPem, m_standIn.Port()),
          m_caFile(m_dir / "ca.pem") {
        testkit::WriteFile(m_caFile, m_certificate.CertificatePem);
    }

    standin::StandIn& StandIn() { return m_standIn; }
    // "https://127.0.0.1:<port>"
    std::string Origin() const { return "https://127.0.0.1:" + std::to_string(m_front.Port()); }
    uint16_t TlsPort() const { return m_front.Port(); }
    std::string CaFile() const { return m_caFile.string(); }

    // Client options that trust the test certificate, with `base` as base address.
    HttpClientOptions ClientOptions(std::string base = {}) const {
        HttpClientOptions options;
        options.BaseAddress = std::move(base);
        options.CaFile = CaFile();
        options.ConnectTimeout = std::chrono::seconds(10);
        return options;
    }

    // Runs a coroutine on the worker pool and waits for it.
    template <class T>
    T Run(boost::asio::awaitable<T> operation, std::chrono::seconds timeout = std::chrono::seconds(60)) {
        return testkit::RunAwaitable(m_pool.GetExecutor(), std::move(operation), timeout);
    }
    boost::asio::any_io_executor Executor() { return m_pool.GetExecutor(); }

private:
    static standin::Options MakeOptions(std::vector<std::shared_ptr<standin::IHttpRoute>> routes) {
        standin::Options options;
        options.Routes = std::move(routes);
        return options;
    }

    testkit::TempDir m_dir;
    WorkerPool m_pool{2};
    standin::StandIn m_standIn;
    standin::TestCertificate m_certificate;
    standin::TlsFront m_front;
    std::filesystem::path m_caFile;
};

}  // namespace brevantix::testing
