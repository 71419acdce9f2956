#pragma once
// The account API's bodies and the cached account record, with their JSON members (snake_case names, in the
// order written). Texts, lists and nested records that may be absent are optional and written as null.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/utils/gui_json_context.hpp"

namespace brevantix {

struct WorkspaceSettings {
    // forwarded_port_ranges: the workspace's listener-port default as sent: JSON null (the default pool), a
    // pool text, or anything else (no default). Absent stays absent when the record is written back.
    std::optional<JsonValue> ForwardedPortRanges;
    std::optional<bool> InternalOnly;
    std::optional<bool> BlockUnknown;
    std::optional<bool> AuditLogging;
    std::optional<bool> TwoFactorMandated;
    std::optional<std::vector<std::string>> BlockList;
    std::optional<std::string> WebhookUrl;

    bool operator==(const WorkspaceSettings&) const = default;
};

struct WorkspaceInfo {
    std::optional<std::int32_t> Id;
    std::optional<std::string> Name;
    std::optional<std::string> PublicName;
    std::optional<std::string> LogoUrl;
    std::optional<bool> IsActive;
    std::optional<WorkspaceSettings> Settings;
    std::optional<std::vector<std::string>> Members;  // member e-mail addresses

    bool operator==(const WorkspaceInfo&) const = default;
};

// The stored account and workspace record. A default record means signed out: no workspace, no e-mail.
struct AccountRecord {
    std::optional<WorkspaceInfo> Workspace;
    std::optional<std::string> CachedEmail;  // the signed-in e-mail, trimmed and in lower case

    bool operator==(const AccountRecord&) const = default;
};

struct LoginRequest {
    std::optional<std::string> Email;
    std::optional<std::string> Password;
    std::optional<std::string> OtpCode;

    bool operator==(const LoginRequest&) const = default;
};

struct LoginResponse {
    std::optional<std::string> ApiKey;
    std::optional<AccountRecord> Subscription;
    std::optional<std::string> Error;
    std::optional<bool> Requires2fa;

    bool operator==(const LoginResponse&) const = default;
};

struct LogoutResponse {
    std::optional<std::string> Message;
    std::optional<std::string> Error;

    bool operator==(const LogoutResponse&) const = default;
};

struct SendInviteRequest {
    std::optional<std::string> Email;
    std::optional<std::string> Code;
    std::int32_t Minutes = 0;

    bool operator==(const SendInviteRequest&) const = default;
};

struct SendInviteResponse {
    std::optional<std::string> Message;
    std::optional<std::string> Error;

    // The invite counts as sent when the service reported no error. Never in JSON.
    bool IsSuccess() const { return !Error || Error->empty(); }

    bool operator==(const SendInviteResponse&) const = default;
};

enum class TokenRequestFailure : std::int32_t { None = 0, AuthenticationRequired = 1, Unavailable = 2 };

struct TokenResponse {
    std::optional<std::string> Token;
    std::optional<std::string> Error;
    // Set by the client that made the request; never in JSON.
    TokenRequestFailure Failure = TokenRequestFailure::None;

    bool operator==(const TokenResponse&) const = default;
};

constexpr auto JsonRecordTableOf(std::type_identity<WorkspaceSettings>) {
    using R = WorkspaceSettings;
    return JsonRecordTable<R>(
        "WorkspaceSettings",
        JsonFieldWith<RawJsonConverter>("forwarded_port_ranges", &R::ForwardedPortRanges, JsonRule::OmitWhenNull),
        JsonField("internal_only", &R::InternalOnly), JsonField("block_unknown", &R::BlockUnknown),
        JsonField("audit_logging", &R::AuditLogging), JsonField("two_factor_mandated", &R::TwoFactorMandated),
        JsonField("block_list", &R::BlockList), JsonField("webhook_url", &R::WebhookUrl));
}

constexpr auto JsonRecordTableOf(std::type_identity<WorkspaceInfo>) {
    using R = WorkspaceInfo;
    return JsonRecordTable<R>("WorkspaceInfo", JsonField("id", &R::Id), JsonField("name", &R::Name),
                              JsonField("public_name", &R::PublicName), JsonField("logo_url", &R::LogoUrl),
                              JsonField("is_active", &R::IsActive), JsonField("settings", &R::Settings),
                              JsonField("members", &R::Members));
}

constexpr auto JsonRecordTableOf(std::type_identity<AccountRecord>) {
    using R = AccountRecord;
    return JsonRecordTable<R>("AccountRecord", JsonField("workspace", &R::Workspace),
                              JsonField("cached_email", &R::CachedEmail));
}

constexpr auto JsonRecordTableOf(std::type_identity<LoginRequest>) {
    using R = LoginRequest;
    return JsonRecordTable<R>("LoginRequest", JsonField("email", &R::Email), JsonField("password", &R::Password),
                              JsonField("otp_code", &R::OtpCode));
}

constexpr auto JsonRecordTableOf(std::type_identity<LoginResponse>) {
    using R = LoginResponse;
    return JsonRecordTable<R>("LoginResponse", JsonField("api_key", &R::ApiKey),
                              JsonField("subscription", &R::Subscription), JsonField("error", &R::Error),
                              JsonField("requires_2fa", &R::Requires2fa));
}

constexpr auto JsonRecordTableOf(std::type_identity<LogoutResponse>) {
    using R = LogoutResponse;
    return JsonRecordTable<R>("LogoutResponse", JsonField("message", &R::Message), JsonField("error", &R::Error));
}

constexpr auto JsonRecordTableOf(std::type_identity<SendInviteRequest>) {
    using R = SendInviteRequest;
    return JsonRecordTable<R>("SendInviteRequest", JsonField("email", &R::Email), JsonField("code", &R::Code),
                              JsonField("minutes", &R::Minutes));
}

constexpr auto JsonRecordTableOf(std::type_identity<SendInviteResponse>) {
    using R = SendInviteResponse;
    return JsonRecordTable<R>("SendInviteResponse", JsonField("message", &R::Message), JsonField("error", &R::Error));
}

constexpr auto JsonRecordTableOf(std::type_identity<TokenResponse>) {
    using R = TokenResponse;
    return JsonRecordTable<R>("TokenResponse", JsonField("token", &R::Token), JsonField("error", &R::Error));
}

BREVANTIX_JSON_CONTEXT_TYPE(GuiJsonContext, WorkspaceSettings)
BREVANTIX_JSON_CONTEXT_TYPE(GuiJsonContext, WorkspaceInfo)
BREVANTIX_JSON_CONTEXT_TYPE(GuiJsonContext, AccountRecord)
BREVANTIX_JSON_CONTEXT_TYPE(GuiJsonContext, LoginRequest)
BREVANTIX_JSON_CONTEXT_TYPE(GuiJsonContext, LoginResponse)
BREVANTIX_JSON_CONTEXT_TYPE(GuiJsonContext, LogoutResponse)
BREVANTIX_JSON_CONTEXT_TYPE(GuiJsonContext, SendInviteRequest)
BREVANTIX_JSON_CONTEXT_TYPE(GuiJsonContext, SendInviteResponse)
BREVANTIX_JSON_CONTEXT_TYPE(GuiJsonContext, TokenResponse)

}  // namespace brevantix
