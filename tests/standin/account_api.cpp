// The account API of the stand-in, as plain request -> answer functions behind the route interface.
#include "tests/standin/account_api.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <nlohmann/json.hpp>

namespace brevantix::standin {

using nlohmann::ordered_json;

namespace {

constexpr std::string_view kApiPrefix = "/api/";
constexpr std::string_view kUploadPrefix = "/s3/audit-manifests/";

std::string Lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string Hex(std::string_view bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

std::string RandomHex(size_t bytes) {
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
    return Hex(raw);
}

std::string Base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string Base64Url(std::string_view bytes) {
    std::string text = Base64(bytes);
    for (auto& c : text) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

std::string Sha256(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

bool IsLowerHex64(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
           });
}

HttpExchangeResponse Json(int status, const ordered_json& body) {
    HttpExchangeResponse response;
    response.Status = status;
    response.Body = body.dump();
    return response;
}

HttpExchangeResponse Error(int status, const std::string& message, const char* errorType = nullptr) {
    ordered_json body{{"error", message}};
    if (errorType) body["error_type"] = errorType;
    return Json(status, body);
}

HttpExchangeResponse S3Error(int status, const std::string& code) {
    HttpExchangeResponse response;
    response.Status = status;
    response.ContentType = "application/xml";
    response.Body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code + "</Code></Error>";
    return response;
}

// The JSON body as an object, or none.
std::optional<ordered_json> ParseObject(const std::string& body) {
    ordered_json doc = ordered_json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    return doc;
}

std::string TextMember(const ordered_json& doc, const char* name) {
    auto it = doc.find(name);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string DefaultAccountRecordJson() {
    ordered_json settings{
        {"forwarded_port_ranges", nullptr}, {"internal_only", false}, {"block_unknown", false}, {"audit_logging", true},
        {"two_factor_mandated", false},     {"block_list", nullptr},  {"webhook_url", nullptr}};
    ordered_json workspace{{"id", 1},
                           {"name", "Stand-in Studio"},
                           {"public_name", "Stand-in Studio"},
                           {"logo_url", nullptr},
                           {"is_active", true},
                           {"settings", settings},
                           {"members", nullptr}};
    return ordered_json{{"workspace", workspace}, {"settings", settings}, {"cached_email", nullptr}}.dump();
}

AccountApi::AccountApi(std::vector<StandInAccount> accounts) : m_accounts(std::move(accounts)) {
    for (auto& account : m_accounts) {
        if (account.ApiKey.empty()) account.ApiKey = "key-" + RandomHex(16);
        if (account.RecordJson.empty()) account.RecordJson = DefaultAccountRecordJson();
    }
}

std::optional<HttpExchangeResponse> AccountApi::Handle(const HttpExchangeRequest& request) {
    std::string endpoint;
    std::string uploadHash;
    if (request.Path.starts_with(kApiPrefix)) {
        endpoint = request.Path.substr(kApiPrefix.size());
    } else if (request.Path.starts_with(kUploadPrefix) && request.Path.ends_with(".csv")) {
        endpoint = "upload";
        uploadHash = request.Path.substr(kUploadPrefix.size(),
                                         request.Path.size() - kUploadPrefix.size() - std::string_view(".csv").size());
    } else if (request.Path == "/control/account-faults" && request.Method == "POST") {
        return ControlFaults(request);
    } else {
        return std::nullopt;
    }
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(RecordedRequest{request.Method, endpoint, request.Headers, request.Body});
    }
    std::chrono::milliseconds late{0};
    if (auto fault = TakeFault(endpoint, late)) return fault;
    HttpExchangeResponse answer = Answer(request, endpoint, uploadHash);
    answer.Delay = late;
    return answer;
}

HttpExchangeResponse AccountApi::Answer(const HttpExchangeRequest& request, const std::string& endpoint,
                                        const std::string& uploadHash) {
    const auto method = request.Method;
    if (endpoint == "app-login" && method == "POST") return Login(request);
    if (endpoint == "upload" && method == "PUT") return Upload(request, uploadHash);

    const StandInAccount* account = AccountByKey(request);
    if (!account) return Error(401, "Invalid API key.");
    std::lock_guard lock(m_mutex);
    if (endpoint == "generate-token" && method == "GET") {
        if (const auto fixed = m_signalingTokens.find(Lower(account->Email)); fixed != m_signalingTokens.end()) {
            return Json(200, ordered_json{{"token", fixed->second}, {"error", nullptr}});
        }
        const ordered_json header{{"alg", "HS256"}, {"typ", "JWT"}};
        const ordered_json claims{{"sub", account->Email}, {"exp", static_cast<long long>(std::time(nullptr)) + 3600}};
        const std::string token =
            Base64Url(header.dump()) + "." + Base64Url(claims.dump()) + "." + Base64Url(RandomHex(16));
        return Json(200, ordered_json{{"token", token}, {"error", nullptr}});
    }
    if (endpoint == "app-logout" && method == "POST") return Json(200, ordered_json{{"message", "Logged out."}});
    if (endpoint == "account" && method == "GET") {
        return Json(200, ordered_json{{"subscription", ordered_json::parse(account->RecordJson)}});
    }
    if (endpoint == "send-invite" && method == "POST") {
        auto doc = ParseObject(request.Body);
        if (!doc || TextMember(*doc, "email").empty() || TextMember(*doc, "code").empty()) {
            return Error(400, "Email and code are required.");
        }
        return Json(200, ordered_json{{"message", "Invite sent."}, {"error", nullptr}});
    }
    if (endpoint == "audit-log" || endpoint == "audit-log/upload-url") {
        if (method != "POST") return Error(405, "Method not allowed.");
        return endpoint == "audit-log" ? AuditLog(request) : UploadUrl(request);
    }
    return Error(404, "Not found.");
}

std::optional<HttpExchangeResponse> AccountApi::TakeFault(const std::string& endpoint,
                                                          std::chrono::milliseconds& late) {
    std::lock_guard lock(m_mutex);
    auto it = m_faults.find(endpoint);
    if (it == m_faults.end()) return std::nullopt;
    EndpointFault fault = it->second;
    if (it->second.Times > 0 && --it->second.Times == 0) m_faults.erase(it);
    if (fault.LateAnswer) {
        late = fault.Delay;
        return std::nullopt;
    }
    HttpExchangeResponse response;
    response.Status = fault.Status.value_or(200);
    if (fault.HtmlBody) {
        response.ContentType = "text/html; charset=utf-8";
        response.Body = "<html><body><h1>" + std::to_string(response.Status) + "</h1></body></html>";
    } else if (fault.Body) {
        response.Body = *fault.Body;
    } else if (fault.Status) {
        response.Body = ordered_json{{"error", "stand-in fault " + std::to_string(*fault.Status)}}.dump();
    } else {
        // Only a delay or a stall: the endpoint's usual answer is not known here, so an empty object.
        response.Body = "{}";
    }
    response.Delay = fault.Delay;
    response.StallBody = fault.StallBody;
    if (response.StallBody && response.Body.size() < 64) response.Body.append(64 - response.Body.size(), ' ');
    return response;
}

const StandInAccount* AccountApi::AccountByKey(const HttpExchangeRequest& request) const {
    auto authorization = request.Header("authorization");
    if (!authorization || !authorization->starts_with("Bearer ")) return nullptr;
    const std::string key = authorization->substr(7);
    std::lock_guard lock(m_mutex);
    if (std::find(m_revoked.begin(), m_revoked.end(), key) != m_revoked.end()) return nullptr;
    for (const auto& account : m_accounts) {
        if (account.ApiKey == key) return &account;
    }
    return nullptr;
}

HttpExchangeResponse AccountApi::Login(const HttpExchangeRequest& request) {
    auto doc = ParseObject(request.Body);
    if (!doc) return Error(400, "Invalid request body.");
    const std::string email = Lower(Trim(TextMember(*doc, "email")));
    const std::string password = TextMember(*doc, "password");
    const std::string otp = TextMember(*doc, "otp_code");
    std::lock_guard lock(m_mutex);
    for (const auto& account : m_accounts) {
        if (Lower(account.Email) != email) continue;
        if (account.Password != password) break;
        if (!account.OtpCode.empty()) {
            if (otp.empty()) return Json(200, ordered_json{{"requires_2fa", true}});
            if (otp != account.OtpCode) {
                return Json(401, ordered_json{{"error", "Invalid two-factor code."}, {"requires_2fa", true}});
            }
        }
        return Json(200, ordered_json{{"api_key", account.ApiKey},
                                      {"subscription", ordered_json::parse(account.RecordJson)},
                                      {"error", nullptr},
                                      {"requires_2fa", false}});
    }
    return Error(401, "Invalid email or password.");
}

HttpExchangeResponse AccountApi::AuditLog(const HttpExchangeRequest& request) {
    auto doc = ParseObject(request.Body);
    if (!doc) return Error(400, "Invalid request body.", "fatal");
    ReceivedEnvelope envelope{TextMember(*doc, "envelope_json"), TextMember(*doc, "sender_sig"),
                              TextMember(*doc, "receiver_sig")};
    if (envelope.EnvelopeJson.empty() || envelope.SenderSig.empty() || envelope.ReceiverSig.empty()) {
        return Error(400, "Envelope and both signatures are required.", "fatal");
    }
    m_envelopes.push_back(std::move(envelope));
    return Json(200, ordered_json{{"status", "ok"}});
}

HttpExchangeResponse AccountApi::UploadUrl(const HttpExchangeRequest& request) {
    auto doc = ParseObject(request.Body);
    const std::string hash = doc ? TextMember(*doc, "csv_hash") : std::string();
    if (!IsLowerHex64(hash)) return Error(400, "csv_hash must be 64 lower-case hex digits.", "fatal");
    if (m_manifests.count(hash)) {
        return Json(200, ordered_json{{"status", "ok"}, {"csv_status", "already_exists"}, {"presigned_url", nullptr}});
    }
    const std::string signature = RandomHex(16);
    m_uploadSignatures[hash] = signature;
    const std::string host = request.Header("host").value_or("127.0.0.1");
    const std::string url =
        "https://" + host + std::string(kUploadPrefix) + hash + ".csv?X-Amz-Expires=900&X-Amz-Signature=" + signature;
    return Json(200, ordered_json{{"status", "ok"}, {"csv_status", "upload_required"}, {"presigned_url", url}});
}

HttpExchangeResponse AccountApi::Upload(const HttpExchangeRequest& request, const std::string& hash) {
    std::lock_guard lock(m_mutex);
    auto signature = m_uploadSignatures.find(hash);
    auto given = request.Query.find("X-Amz-Signature");
    if (signature == m_uploadSignatures.end() || given == request.Query.end() || given->second != signature->second) {
        return S3Error(403, "SignatureDoesNotMatch");
    }
    // A presigned request carries its authorisation in the URL; a second one in a header is refused.
    if (request.Header("authorization")) return S3Error(400, "InvalidArgument");
    if (request.Header("content-type").value_or("") != "text/csv") return S3Error(400, "InvalidArgument");
    const std::string digest = Sha256(request.Body);
    if (request.Header("x-amz-checksum-sha256").value_or("") != Base64(digest) || Hex(digest) != hash) {
        return S3Error(400, "BadDigest");
    }
    m_manifests[hash] = request.Body;
    m_uploadSignatures.erase(signature);
    HttpExchangeResponse response;
    response.ContentType.clear();
    return response;
}

HttpExchangeResponse AccountApi::ControlFaults(const HttpExchangeRequest& request) {
    try {
        auto faults = AccountFaultsFromJson(request.Body);
        std::lock_guard lock(m_mutex);
        m_faults = std::move(faults);
        return Json(200, ordered_json::object());
    } catch (const std::exception& e) {
        return Error(400, e.what());
    }
}

void AccountApi::SetFault(const std::string& endpoint, EndpointFault fault) {
    std::lock_guard lock(m_mutex);
    m_faults[endpoint] = std::move(fault);
}

void AccountApi::ClearFaults() {
    std::lock_guard lock(m_mutex);
    m_faults.clear();
}

void AccountApi::SetAccountRecord(const std::string& email, std::string recordJson) {
    std::lock_guard lock(m_mutex);
    for (auto& account : m_accounts) {
        if (Lower(account.Email) == Lower(email)) account.RecordJson = recordJson;
    }
}

void AccountApi::SetSignalingToken(const std::string& email, std::string token) {
    std::lock_guard lock(m_mutex);
    m_signalingTokens[Lower(email)] = std::move(token);
}

std::string AccountApi::ApiKeyOf(const std::string& email) const {
    std::lock_guard lock(m_mutex);
    for (const auto& account : m_accounts) {
        if (Lower(account.Email) == Lower(email)) return account.ApiKey;
    }
    return {};
}

void AccountApi::RevokeKey(const std::string& apiKey) {
    std::lock_guard lock(m_mutex);
    m_revoked.push_back(apiKey);
}

std::vector<RecordedRequest> AccountApi::Requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

size_t AccountApi::CountRequests(const std::string& endpoint) const {
    std::lock_guard lock(m_mutex);
    return static_cast<size_t>(std::count_if(m_requests.begin(), m_requests.end(),
                                             [&](const RecordedRequest& r) { return r.Endpoint == endpoint; }));
}

std::vector<ReceivedEnvelope> AccountApi::Envelopes() const {
    std::lock_guard lock(m_mutex);
    return m_envelopes;
}

std::map<std::string, std::string> AccountApi::Manifests() const {
    std::lock_guard lock(m_mutex);
    return m_manifests;
}

void AccountApi::AddManifest(const std::string& csvHash, std::string bytes) {
    std::lock_guard lock(m_mutex);
    m_manifests[csvHash] = std::move(bytes);
}

std::map<std::string, EndpointFault> AccountFaultsFromJson(const std::string& text) {
    const ordered_json doc = ordered_json::parse(text);
    std::map<std::string, EndpointFault> faults;
    for (const auto& [endpoint, value] : doc.items()) {
        EndpointFault fault;
        if (value.contains("Status") && !value["Status"].is_null()) fault.Status = value["Status"].get<int>();
        if (value.contains("Body") && !value["Body"].is_null()) fault.Body = value["Body"].get<std::string>();
        fault.HtmlBody = value.value("HtmlBody", false);
        fault.Delay = std::chrono::milliseconds(value.value("DelayMs", int64_t{0}));
        fault.StallBody = value.value("StallBody", false);
        fault.Times = value.value("Times", -1);
        fault.LateAnswer = value.value("LateAnswer", false);
        faults[endpoint] = fault;
    }
    return faults;
}

}  // namespace brevantix::standin
