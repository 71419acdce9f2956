#pragma once
// The stand-in with its webhook endpoint for the webhook tests: plain HTTP at Url(path), HTTPS (trusting the
// test certificate) at HttpsUrl(path), answers scripted through the endpoint's control path.
#include <memory>
#include <stdexcept>
#include <string>

#include "app/services/webhooks/webhook_notifier.hpp"
#include "tests/app/services/https_standin.hpp"
#include "tests/standin/webhook_endpoint.hpp"

namespace brevantix::testing {

class WebhookStandIn {
public:
    WebhookStandIn() : m_endpoint(std::make_shared<standin::WebhookEndpoint>()), m_server({m_endpoint}) {}

    standin::WebhookEndpoint& Endpoint() { return *m_endpoint; }
    HttpsStandIn& Server() { return m_server; }

    std::string Url(const std::string& path) { return m_server.StandIn().HttpBase() + path; }
    std::string HttpsUrl(const std::string& path) const { return m_server.Origin() + path; }

    // The notifier's client options, trusting the test certificate.
    HttpClientOptions ClientOptions() const {
        auto options = WebhookNotifier::HttpClientDefaults();
        options.CaFile = m_server.CaFile();
        return options;
    }
    WebhookNotifier Notifier() const { return WebhookNotifier(std::make_shared<HttpClient>(ClientOptions())); }

    // Posts an answer (see standin::WebhookAnswerFromJson) to the control path.
    void Script(const std::string& json) {
        HttpClient client;
        HttpRequestMessage request;
        request.Method = "POST";
        request.Url = Url(standin::WebhookEndpoint::kControlPath);
        request.Body = json;
        request.ContentType = "application/json";
        const auto response = m_server.Run(client.SendAsync(std::move(request)));
        if (response.StatusCode != 200) throw std::runtime_error("scripting failed: " + response.Content);
    }

    template <class T>
    T Run(boost::asio::awaitable<T> operation) {
        return m_server.Run(std::move(operation));
    }

private:
    std::shared_ptr<standin::WebhookEndpoint> m_endpoint;
    HttpsStandIn m_server;
};

}  // namespace brevantix::testing
