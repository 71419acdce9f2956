#include "engine/connect/signaling_records.hpp"

#include "engine/connect/json_fields.hpp"
#include "engine/core/errors.hpp"

#include <chrono>
#include <fmt/format.h>

namespace brevantix {

using json_fields::Find;
using json_fields::OrNull;
using json_fields::Parse;
using json_fields::RecordObject;
using nlohmann::ordered_json;

namespace {

// Ticks of 1970-01-01T00:00:00Z.
constexpr int64_t kUnixEpochTicks = 621355968000000000LL;
constexpr int64_t kTicksPerSecond = 10000000LL;
constexpr int64_t kTicksPerDay = 86400LL * kTicksPerSecond;

bool Flag(const nlohmann::json& obj, std::string_view name) {
    return json_fields::OptionalFlag(obj, name).value_or(false);
}

}  // namespace

SwapRolesRequest SwapRolesRequest::Create(std::string requestedBy, std::string reason) {
    auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    int64_t ticks = kUnixEpochTicks + sinceEpoch.count() / 100;
    return SwapRolesRequest{std::move(requestedBy), std::move(reason), DateTimeOffset{ticks, 0}};
}

std::string FormatDateTimeOffset(const DateTimeOffset& value) {
    using namespace std::chrono;
    int64_t local = value.Ticks + static_cast<int64_t>(value.OffsetMinutes) * 60 * kTicksPerSecond;
    int64_t days = local / kTicksPerDay;
    int64_t inDay = local % kTicksPerDay;
    if (inDay < 0) {
        inDay += kTicksPerDay;
        --days;
    }
    // Day 0 of the tick scale is 0001-01-01.
    year_month_day date{sys_days{year{1} / January / 1} + ::std::chrono::days{days}};
    int64_t seconds = inDay / kTicksPerSecond;
    int64_t fraction = inDay % kTicksPerSecond;
    int offset = value.OffsetMinutes;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:07}{}{:02}:{:02}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), seconds / 3600,
                       (seconds / 60) % 60, seconds % 60, fraction, sign, offset / 60, offset % 60);
}

std::optional<DateTimeOffset> ParseDateTimeOffset(std::string_view text) {
    using namespace std::chrono;
    // yyyy-MM-ddTHH:mm:ss[.fffffff](Z|+hh:mm|-hh:mm)
    auto digits = [&](size_t pos, size_t count, int& out) {
        if (pos + count > text.size()) return false;
        out = 0;
        for (size_t i = pos; i < pos + count; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            out = out * 10 + (text[i] - '0');
        }
        return true;
    };
    int y, mo, d, h, mi, s;
    if (!digits(0, 4, y) || text.size() < 20 || text[4] != '-' || !digits(5, 2, mo) || text[7] != '-' ||
        !digits(8, 2, d) || (text[10] != 'T' && text[10] != 't') || !digits(11, 2, h) || text[13] != ':' ||
        !digits(14, 2, mi) || text[16] != ':' || !digits(17, 2, s)) {
        return std::nullopt;
    }
    size_t pos = 19;
    int64_t fraction = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        int count = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            if (count < 7) fraction = fraction * 10 + (text[pos] - '0');
            ++count;
            ++pos;
        }
        if (count == 0) return std::nullopt;
        for (; count < 7; ++count) fraction *= 10;
    }
    int offset = 0;
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        int oh, om;
        if (!digits(pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' || !digits(pos + 4, 2, om) ||
            oh > 14 || om > 59) {
            return std::nullopt;
        }
        offset = (oh * 60 + om) * (text[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;
    year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!date.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
    int64_t days = (sys_days{date} - sys_days{year{1} / January / 1}).count();
    int64_t local = days * kTicksPerDay + ((h * 60LL + mi) * 60 + s) * kTicksPerSecond + fraction;
    return DateTimeOffset{local - static_cast<int64_t>(offset) * 60 * kTicksPerSecond, offset};
}

std::optional<SignalingMessage> ReadSignalingMessage(std::string_view json) {
    auto doc = Parse(json);
    const auto* obj = RecordObject(doc, "SignalingMessage");
    if (!obj) return std::nullopt;
    return SignalingMessage{json_fields::RequiredString(*obj, "type"), json_fields::RequiredString(*obj, "data")};
}

std::optional<Offer> ReadOffer(std::string_view json) {
    auto doc = Parse(json);
    const auto* obj = RecordObject(doc, "Offer");
    if (!obj) return std::nullopt;
    return Offer{json_fields::RequiredStringList(*obj, "client_ips"), json_fields::RequiredInt32List(*obj, "client_ports"),
                 json_fields::RequiredString(*obj, "client_thumbprint"),
                 json_fields::OptionalString(*obj, "reconnect_code")};
}

std::optional<Answer> ReadAnswer(std::string_view json) {
    auto doc = Parse(json);
    const auto* obj = RecordObject(doc, "Answer");
    if (!obj) return std::nullopt;
    return Answer{json_fields::RequiredStringList(*obj, "candidates"),
                  json_fields::RequiredString(*obj, "server_thumbprint")};
}

std::optional<RoomInfo> ReadRoomInfo(std::string_view json) {
    auto doc = Parse(json);
    const auto* obj = RecordObject(doc, "RoomInfo");
    if (!obj) return std::nullopt;
    return RoomInfo{json_fields::RequiredString(*obj, "id"), json_fields::RequiredInt32(*obj, "ex")};
}

std::optional<RelayInfo> ReadRelayInfo(std::string_view json) {
    auto doc = Parse(json);
    const auto* obj = RecordObject(doc, "RelayInfo");
    if (!obj) return std::nullopt;
    RelayInfo info;
    info.relay_available = json_fields::OptionalFlag(*obj, "relay_available");
    info.relay_host = json_fields::OptionalString(*obj, "relay_host");
    info.port = json_fields::OptionalInt32(*obj, "port");
    info.token = json_fields::OptionalString(*obj, "token");
    info.role = json_fields::OptionalString(*obj, "role");
    info.relay_url_base = json_fields::OptionalString(*obj, "relay_url_base");
    info.session_id = json_fields::OptionalString(*obj, "session_id");
    return info;
}

std::optional<PeerInfo> ReadPeerInfo(std::string_view json) {
    auto doc = Parse(json);
    const auto* obj = RecordObject(doc, "PeerInfo");
    if (!obj) return std::nullopt;
    PeerInfo info;
    info.remote_user_id = json_fields::OptionalInt32(*obj, "remote_user_id", true);
    info.local_user_id = json_fields::OptionalInt32(*obj, "local_user_id", true);
    info.local_email = json_fields::OptionalString(*obj, "local_email");
    info.remote_email = json_fields::OptionalString(*obj, "remote_email");
    info.workspace_name = json_fields::OptionalString(*obj, "workspace_name");
    info.logo_url = json_fields::OptionalString(*obj, "logo_url");
    info.same_workspace = Flag(*obj, "same_workspace");
    info.session_id = json_fields::OptionalString(*obj, "session_id");
    info.remote_pub_key = json_fields::OptionalString(*obj, "remote_pub_key");
    info.remote_audit_enabled = Flag(*obj, "remote_audit_enabled");
    info.local_audit_enabled = Flag(*obj, "local_audit_enabled");
    info.local_workspace_id = json_fields::OptionalInt32(*obj, "local_workspace_id", true);
    info.remote_workspace_id = json_fields::OptionalInt32(*obj, "remote_workspace_id", true);
    return info;
}

std::optional<SwapRolesRequest> ReadSwapRolesRequest(std::string_view json) {
    auto doc = Parse(json);
    const auto* obj = RecordObject(doc, "SwapRolesRequest");
    if (!obj) return std::nullopt;
    SwapRolesRequest request{json_fields::RequiredString(*obj, "requested_by"),
                             json_fields::RequiredString(*obj, "reason"), std::nullopt};
    if (auto text = json_fields::OptionalString(*obj, "requested_at_utc")) {
        request.RequestedAtUtc = ParseDateTimeOffset(*text);
        if (!request.RequestedAtUtc) throw FormatException("JSON member 'requested_at_utc' is not a date and time");
    }
    return request;
}

std::string WriteJson(const SignalingMessage& value) {
    ordered_json doc;
    doc["type"] = value.Type;
    doc["data"] = value.Data;
    return json_fields::Dump(doc);
}

std::string WriteJson(const Offer& value) {
    ordered_json doc;
    doc["client_ips"] = value.ClientIps;
    doc["client_ports"] = value.ClientPorts;
    doc["client_thumbprint"] = value.ClientThumbprint;
    doc["reconnect_code"] = OrNull(value.ReconnectCode);
    return json_fields::Dump(doc);
}

std::string WriteJson(const Answer& value) {
    ordered_json doc;
    doc["candidates"] = value.Candidates;
    doc["server_thumbprint"] = value.ServerThumbprint;
    return json_fields::Dump(doc);
}

std::string WriteJson(const RoomInfo& value) {
    ordered_json doc;
    doc["id"] = value.id;
    doc["ex"] = value.ex;
    return json_fields::Dump(doc);
}

std::string WriteJson(const RelayInfo& value) {
    ordered_json doc;
    doc["relay_available"] = OrNull(value.relay_available);
    doc["relay_host"] = OrNull(value.relay_host);
    doc["port"] = OrNull(value.port);
    doc["token"] = OrNull(value.token);
    doc["role"] = OrNull(value.role);
    doc["relay_url_base"] = OrNull(value.relay_url_base);
    doc["session_id"] = OrNull(value.session_id);
    return json_fields::Dump(doc);
}

std::string WriteJson(const PeerInfo& value) {
    ordered_json doc;
    doc["remote_user_id"] = OrNull(value.remote_user_id);
    doc["local_user_id"] = OrNull(value.local_user_id);
    doc["local_email"] = OrNull(value.local_email);
    doc["remote_email"] = OrNull(value.remote_email);
    doc["workspace_name"] = OrNull(value.workspace_name);
    doc["logo_url"] = OrNull(value.logo_url);
    doc["same_workspace"] = value.same_workspace;
    doc["session_id"] = OrNull(value.session_id);
    doc["remote_pub_key"] = OrNull(value.remote_pub_key);
    doc["remote_audit_enabled"] = value.remote_audit_enabled;
    doc["local_audit_enabled"] = value.local_audit_enabled;
    doc["local_workspace_id"] = OrNull(value.local_workspace_id);
    doc["remote_workspace_id"] = OrNull(value.remote_workspace_id);
    return json_fields::Dump(doc);
}

std::string WriteJson(const SwapRolesRequest& value) {
    ordered_json doc;
    doc["requested_by"] = value.RequestedBy;
    doc["reason"] = value.Reason;
    doc["requested_at_utc"] = value.RequestedAtUtc ? ordered_json(FormatDateTimeOffset(*value.RequestedAtUtc))
                                                   : ordered_json(nullptr);
    return json_fields::Dump(doc);
}

}  // namespace brevantix
