#include "app/services/http/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "engine/core/async/cancellation.hpp"
#include "engine/core/errors.hpp"
#include "tests/app/services/https_standin.hpp"
#include "tests/testkit/log_capture.hpp"

namespace brevantix::http_client_test {
namespace {

using standin::HttpExchangeRequest;
using standin::HttpExchangeResponse;

// Answers every request under /t/ with a fixed response and keeps what it was asked.
class FixedRoute final : public standin::IHttpRoute {
public:
    explicit FixedRoute(HttpExchangeResponse response) : m_response(std::move(response)) {}

    std::optional<HttpExchangeResponse> Handle(const HttpExchangeRequest& request) override {
        if (!request.Path.starts_with("/t/")) return std::nullopt;
        std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
        m_seen.notify_all();
        return m_response;
    }

    std::vector<HttpExchangeRequest> Requests() {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

    bool WaitForRequest(std::chrono::seconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(m_mutex);
        return m_seen.wait_for(lock, timeout, [&] { return !m_requests.empty(); });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_seen;
    HttpExchangeResponse m_response;
    std::vector<HttpExchangeRequest> m_requests;
};

struct Served {
    std::shared_ptr<FixedRoute> Route;
    std::unique_ptr<testing::HttpsStandIn> Server;
};

Served Serve(HttpExchangeResponse response) {
    auto route = std::make_shared<FixedRoute>(std::move(response));
    return {route, std::make_unique<testing::HttpsStandIn>(std::vector<std::shared_ptr<standin::IHttpRoute>>{route})};
}

HttpExchangeResponse Answer(int status, std::string body, std::string contentType = "application/json") {
    HttpExchangeResponse response;
    response.Status = status;
    response.Body = std::move(body);
    response.ContentType = std::move(contentType);
    return response;
}

TEST(HttpClient, SendsTheRequestAndReadsTheWholeResponseWhateverItsStatus) {
    struct Case {
        int Status;
        std::string Body;
        std::string ContentType;
        std::string ExpectedText;
        std::string ExpectedReason;
    };
    const std::vector<Case> cases = {
        {200, "{\"ok\":true}", "application/json", "{\"ok\":true}", "OK"},
        {500, "{\"error\":\"boom\"}", "application/json; charset=utf-8", "{\"error\":\"boom\"}",
         "Internal Server Error"},
        {401, "<html>denied</html>", "text/html", "<html>denied</html>", "Unauthorized"},
        // Latin-1 bytes decoded to UTF-8 by the declared charset.
        {200, "caf\xe9", "text/plain; charset=\"ISO-8859-1\"", "caf\xc3\xa9", "OK"},
        // An unknown charset reads as UTF-8.
        {200, "caf\xc3\xa9", "text/plain; charset=no-such-charset", "caf\xc3\xa9", "OK"},
        // A redirect is returned, not followed.
        {302, "", "", "", "Found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Status);
        auto answer = Answer(c.Status, c.Body, c.ContentType);
        answer.Headers = {{"Location", "https://elsewhere.invalid/"}, {"X-Extra", "one"}};
        auto served = Serve(answer);
        HttpClient client(served.Server->ClientOptions(served.Server->Origin() + "/t/api/"));
        HttpRequestMessage request;
        request.Method = "POST";
        request.Url = "call?x=1";  // relative to the base address
        request.Body = "{\"a\":1}";
        request.ContentType = "application/json; charset=utf-8";
        request.BearerToken = "key-1";
        request.Headers = {{"X-Custom", "v"}};
        const HttpResponseMessage response = served.Server->Run(client.SendAsync(request));

        EXPECT_EQ(response.StatusCode, c.Status);
        EXPECT_EQ(response.ReasonPhrase, c.ExpectedReason);
        EXPECT_EQ(response.ReadAsString(), c.ExpectedText);
        EXPECT_EQ(response.Header("x-extra"), "one");
        EXPECT_EQ(response.IsSuccessStatusCode(), c.Status / 100 == 2);
        const auto requests = served.Route->Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].Method, "POST");
        EXPECT_EQ(requests[0].Target, "/t/api/call?x=1");
        EXPECT_EQ(requests[0].Body, "{\"a\":1}");
        EXPECT_EQ(requests[0].Header("authorization"), "Bearer key-1");
        EXPECT_EQ(requests[0].Header("content-type"), "application/json; charset=utf-8");
        EXPECT_EQ(requests[0].Header("x-custom"), "v");
        EXPECT_FALSE(requests[0].Header("expect"));
    }
}

TEST(HttpClient, PostWithoutBodyAndPutWithExactBytes) {
    auto served = Serve(Answer(200, "{}"));
    HttpClient client(served.Server->ClientOptions());
    HttpRequestMessage post;
    post.Method = "POST";
    post.Url = served.Server->Origin() + "/t/logout";
    served.Server->Run(client.SendAsync(post));
    HttpRequestMessage put;
    put.Method = "PUT";
    put.Url = served.Server->Origin() + "/t/object.csv";
    put.Body = std::string("a,b\r\n\0x", 7);
    put.ContentType = "text/csv";
    served.Server->Run(client.SendAsync(put));

    const auto requests = served.Route->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Header("content-length"), "0");
    EXPECT_FALSE(requests[0].Header("content-type"));
    EXPECT_FALSE(requests[0].Header("authorization"));
    EXPECT_EQ(requests[1].Method, "PUT");
    EXPECT_EQ(requests[1].Body, std::string("a,b\r\n\0x", 7));
    EXPECT_EQ(requests[1].Header("content-type"), "text/csv");
}

TEST(HttpClient, ConnectToSendsANamedHostToTheTestServer) {
    auto served = Serve(Answer(200, "named"));
    auto options = served.Server->ClientOptions(std::string("https://") + testing::kTestApiHost + "/t/");
    options.ConnectTo = {std::string(testing::kTestApiHost) +
                         ":443:127.0.0.1:" + std::to_string(served.Server->TlsPort())};
    HttpClient client(options);
    HttpRequestMessage request;
    request.Url = "x";
    EXPECT_EQ(served.Server->Run(client.SendAsync(request)).ReadAsString(), "named");
}

TEST(HttpClient, FailuresSurfaceAsTheirKinds) {
    // An untrusted certificate, a closed port and a body over the cap are request failures.
    {
        auto served = Serve(Answer(200, "x"));
        auto options = served.Server->ClientOptions();
        options.CaFile = "/nonexistent-ca.pem";
        HttpClient client(options);
        HttpRequestMessage request;
        request.Url = served.Server->Origin() + "/t/";
        EXPECT_THROW(served.Server->Run(client.SendAsync(request)), HttpRequestException);
    }
    {
        auto served = Serve(Answer(200, std::string(2000, 'x')));
        auto options = served.Server->ClientOptions();
        options.MaxResponseBytes = 1000;
        HttpClient client(options);
        HttpRequestMessage request;
        request.Url = served.Server->Origin() + "/t/";
        try {
            served.Server->Run(client.SendAsync(request));
            FAIL() << "no failure";
        } catch (const HttpRequestException& e) {
            EXPECT_NE(std::string(e.what()).find("larger than 1000 bytes"), std::string::npos) << e.what();
        }
        // The client stays usable after an aborted transfer.
        request.Url = served.Server->Origin() + "/t/again";
        options.MaxResponseBytes = 4000;
        HttpClient larger(options);
        EXPECT_EQ(served.Server->Run(larger.SendAsync(request)).Content.size(), 2000u);
    }
    {
        testing::HttpsStandIn server;
        HttpClient client(server.ClientOptions());
        HttpRequestMessage request;
        request.Url = "https://127.0.0.1:1/t/";  // nothing listens there
        EXPECT_THROW(server.Run(client.SendAsync(request)), HttpRequestException);
        request.Url = "not a url";
        EXPECT_THROW(server.Run(client.SendAsync(request)), HttpRequestException);
        request.Url = "ftp://127.0.0.1/x";
        EXPECT_THROW(server.Run(client.SendAsync(request)), HttpRequestException);
    }
}

TEST(HttpClient, TimeOutsAndTheLowSpeedLimitAreTheTimeoutKind) {
    auto slow = Answer(200, "late");
    slow.Delay = std::chrono::seconds(5);
    auto served = Serve(slow);
    auto options = served.Server->ClientOptions();
    options.Timeout = std::chrono::milliseconds(200);
    HttpClient client(options);
    HttpRequestMessage request;
    request.Url = served.Server->Origin() + "/t/";
    EXPECT_THROW(served.Server->Run(client.SendAsync(request)), TimeoutException);

    auto stalled = Answer(200, std::string(4000, 'x'));
    stalled.StallBody = true;
    auto stalledServed = Serve(stalled);
    auto lowSpeed = stalledServed.Server->ClientOptions();
    lowSpeed.LowSpeedBytesPerSecond = 1024;
    lowSpeed.LowSpeedTime = std::chrono::seconds(1);
    HttpClient lowSpeedClient(lowSpeed);
    request.Url = stalledServed.Server->Origin() + "/t/";
    EXPECT_THROW(stalledServed.Server->Run(lowSpeedClient.SendAsync(request)), TimeoutException);
}

TEST(HttpClient, CancellationEndsAStalledTransferPromptly) {
    auto stalled = Answer(200, std::string(4000, 'x'));
    stalled.StallBody = true;
    auto served = Serve(stalled);
    HttpClient client(served.Server->ClientOptions());
    HttpRequestMessage request;
    request.Url = served.Server->Origin() + "/t/";
    CancellationSource source;
    std::thread canceller([&] {
        served.Route->WaitForRequest();
        source.Cancel("test");
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(served.Server->Run(client.SendAsync(request, source.Token())), OperationCanceledException);
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

    CancellationSource already;
    already.Cancel();
    EXPECT_THROW(served.Server->Run(client.SendAsync(request, already.Token())), OperationCanceledException);
}

TEST(HttpClient, NeverLogsBearerKeysOrUrlQueries) {
    testkit::LogCapture log;
    auto served = Serve(Answer(403, "no"));
    HttpClient client(served.Server->ClientOptions());
    HttpRequestMessage request;
    request.Method = "PUT";
    request.Url = "https://user:pw@127.0.0.1:" + std::to_string(served.Server->TlsPort()) +
                  "/t/object?X-Amz-Signature=sig-secret#frag";
    request.BearerToken = "key-secret";
    served.Server->Run(client.SendAsync(request));
    request.Url = "https://127.0.0.1:1/t/object?X-Amz-Signature=sig-secret";
    EXPECT_THROW(served.Server->Run(client.SendAsync(request)), HttpRequestException);
    const auto entries = log.Entries();
    EXPECT_FALSE(entries.empty());
    for (const auto& entry : entries) {
        EXPECT_EQ(entry.Text.find("secret"), std::string::npos) << entry.Text;
        EXPECT_EQ(entry.Text.find("pw@"), std::string::npos) << entry.Text;
    }
}

TEST(HttpClient, LoggableUrlKeepsSchemeHostPortAndPathOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://h:8443/a/b?token=t#f", "https://h:8443/a/b"},
        {"https://u:p@h/a", "https://h/a"},
        {"http://h", "http://h"},
        {"relative/path?q=1", "relative/path"},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(LoggableUrl(url), expected) << url;
}

}  // namespace
}  // namespace brevantix::http_client_test
