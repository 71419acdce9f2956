#pragma once
// The stand-in of the account API (served under /api/, normally behind the TLS front) and of the storage that
// takes the presigned manifest uploads (/s3/audit-manifests/<hash>.csv):
//   POST app-login, GET generate-token, POST app-logout, POST send-invite, GET account,
//   POST audit-log, POST audit-log/upload-url, and the presigned PUT.
// Accounts are configured at start. Every endpoint can be switched to a fault (status, body, HTML page, delay,
// stalled body). Faults can also be posted as JSON to /control/account-faults (see FaultsFromJson).
//
// Thread-safety: every member may be called from any thread.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/standin/http_route.hpp"

namespace brevantix::standin {

struct StandInAccount {
    std::string Email;     // matched ignoring letter case
    std::string Password;
    std::string OtpCode;   // empty: no two-factor code asked
    std::string ApiKey;    // empty: a random key is made
    std::string RecordJson;  // the account record sent as "subscription"; empty: DefaultAccountRecordJson
};

// A record with workspace 1 "Stand-in Studio" and audit logging switched on.
std::string DefaultAccountRecordJson();

// One endpoint's fault. Endpoint names: "app-login", "generate-token", "app-logout", "send-invite", "account",
// "audit-log", "audit-log/upload-url" and "upload" (the presigned PUT).
struct EndpointFault {
    std::optional<int> Status;       // answer with this status (and Body, or an error body)
    std::optional<std::string> Body;  // answer with this body (with Status, or 200)
    bool HtmlBody = false;            // answer with an HTML page (text/html) instead of JSON
    std::chrono::milliseconds Delay{0};
    bool StallBody = false;
    int Times = -1;  // requests it applies to; -1: every one
    bool LateAnswer = false;  // the endpoint's usual answer, after Delay (everything else above ignored)
};

struct RecordedRequest {
    std::string Method;
    std::string Endpoint;  // as in EndpointFault, or the path for anything else
    std::map<std::string, std::string> Headers;
    std::string Body;
};

struct ReceivedEnvelope {
    std::string EnvelopeJson;
    std::string SenderSig;
    std::string ReceiverSig;
};

class AccountApi final : public IHttpRoute {
public:
    explicit AccountApi(std::vector<StandInAccount> accounts);

    std::optional<HttpExchangeResponse> Handle(const HttpExchangeRequest& request) override;

    void SetFault(const std::string& endpoint, EndpointFault fault);
    void ClearFaults();
    // Replaces an account's record (by e-mail).
    void SetAccountRecord(const std::string& email, std::string recordJson);
    // What generate-token answers for an account (by e-mail) instead of a fresh token: the token of a signaling
    // identity, so that a signed-in client reaches the signaling service.
    void SetSignalingToken(const std::string& email, std::string token);
    // The key of an account (by e-mail), or empty.
    std::string ApiKeyOf(const std::string& email) const;
    // Whether a key is accepted; a revoked key gets 401 everywhere.
    void RevokeKey(const std::string& apiKey);

    std::vector<RecordedRequest> Requests() const;
    size_t CountRequests(const std::string& endpoint) const;
    std::vector<ReceivedEnvelope> Envelopes() const;
    // Manifests stored through presigned PUTs, by lower-case hex SHA-256.
    std::map<std::string, std::string> Manifests() const;
    // Marks a manifest as stored, so that upload-url answers "already_exists".
    void AddManifest(const std::string& csvHash, std::string bytes);

private:
    // The fault's answer, or none: no fault, or a late answer (its delay in `late`).
    std::optional<HttpExchangeResponse> TakeFault(const std::string& endpoint, std::chrono::milliseconds& late);
    HttpExchangeResponse Answer(const HttpExchangeRequest& request, const std::string& endpoint,
                                const std::string& uploadHash);
    const StandInAccount* AccountByKey(const HttpExchangeRequest& request) const;
    HttpExchangeResponse Login(const HttpExchangeRequest& request);
    HttpExchangeResponse AuditLog(const HttpExchangeRequest& request);
    HttpExchangeResponse UploadUrl(const HttpExchangeRequest& request);
    HttpExchangeResponse Upload(const HttpExchangeRequest& request, const std::string& hash);
    HttpExchangeResponse ControlFaults(const HttpExchangeRequest& request);

    mutable std::mutex m_mutex;  // guards everything below
    std::vector<StandInAccount> m_accounts;
    std::vector<std::string> m_revoked;
    std::map<std::string, EndpointFault> m_faults;
    std::map<std::string, std::string> m_signalingTokens;  // lower-case e-mail -> token
    std::vector<RecordedRequest> m_requests;
    std::vector<ReceivedEnvelope> m_envelopes;
    std::map<std::string, std::string> m_manifests;
    std::map<std::string, std::string> m_uploadSignatures;  // hash -> the signature its presigned URL carries
};

// Endpoint faults from JSON: {"<endpoint>": {"Status": 500, "Body": "...", "HtmlBody": true, "DelayMs": 100,
// "StallBody": true, "Times": 1, "LateAnswer": true}, ...}; unknown members ignored. Throws on malformed JSON.
std::map<std::string, EndpointFault> AccountFaultsFromJson(const std::string& text);

}  // namespace brevantix::standin
