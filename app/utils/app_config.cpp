/*
 * Turns the settings object into its JSON document and back, and derives the effective listener
 * ports from its raw members. Both directions pass through one record of optional members whose
 * name table fixes the stored keys: writing fills that record from the settings, while reading
 * starts from factory settings and overwrites them with stored values or fallbacks. Factory
 * servers come from ServiceEndpoints and the default folder from AppRuntime, so the same document
 * can read differently under another environment.
 */
#include "app/utils/app_config.hpp"

#include <spdlog/spdlog.h>

#include "app/utils/app_runtime.hpp"
#include "app/utils/service_endpoints.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/net/connection_diagnostics_probe.hpp"

namespace brevantix {

namespace {

// The stored form: every member optional, so that reading can tell absent and null members from values.
struct StoredAppConfig {
    // Write below fills this struct by position, so the declaration order here and the list there
    // must change together. Two neighbours of the same type, such as WindowX and WindowY, would
    // swap without a compile error.
    std::optional<std::int32_t> PortV4;
    std::optional<bool> UseFixedPort;
    std::optional<std::string> ListenerPortRanges;
    std::optional<PortPreferenceSource> ListenerPortPreferenceSource;
    std::optional<std::int32_t> ListenerPortWorkspaceId;
    std::optional<bool> IsUploadLimitEnabled;
    std::optional<double> UploadLimitValue;
    std::optional<std::string> UploadLimitUnit;
    std::optional<bool> IsDownloadLimitEnabled;
    std::optional<double> DownloadLimitValue;
    std::optional<std::string> DownloadLimitUnit;
    std::optional<std::string> StunServer;
    std::optional<std::string> DiagnosticsNatServer;
    std::optional<std::string> DiagnosticsIpv6Server;
    std::optional<std::string> SenderPath;
    std::optional<std::string> ReceiverPath;
    std::optional<std::string> AcceptedEulaHash;
    std::optional<std::int32_t> WindowWidth;
    std::optional<std::int32_t> WindowHeight;
    std::optional<std::int32_t> WindowX;
    std::optional<std::int32_t> WindowY;
    std::optional<bool> AutoAcceptTransfers;
    std::optional<bool> WebhookEnabled;
    std::optional<bool> StartOnLogin;
    std::optional<ReceiveStoragePolicy> QuickReceivePolicy;
    std::optional<ReceiveStoragePolicy> HubClientReceivePolicy;
    std::optional<ReceiveStoragePolicy> HubServerReceivePolicy;
};

constexpr auto JsonRecordTableOf(std::type_identity<StoredAppConfig>) {
    using R = StoredAppConfig;
    // The quoted names are the keys of documents already stored, and the SQL of DataStore
    // addresses several of them by path, such as '$.PortV4'. After a rename, reading would treat
    // the old value as absent.
    return JsonRecordTable<R>(
        "AppConfig", JsonField("PortV4", &R::PortV4), JsonField("UseFixedPort", &R::UseFixedPort),
        JsonField("ListenerPortRanges", &R::ListenerPortRanges),
        JsonField("ListenerPortPreferenceSource", &R::ListenerPortPreferenceSource),
        JsonField("ListenerPortWorkspaceId", &R::ListenerPortWorkspaceId),
        JsonField("IsUploadLimitEnabled", &R::IsUploadLimitEnabled),
        JsonField("UploadLimitValue", &R::UploadLimitValue), JsonField("UploadLimitUnit", &R::UploadLimitUnit),
        JsonField("IsDownloadLimitEnabled", &R::IsDownloadLimitEnabled),
        JsonField("DownloadLimitValue", &R::DownloadLimitValue),
        JsonField("DownloadLimitUnit", &R::DownloadLimitUnit), JsonField("StunServer", &R::StunServer),
        JsonField("DiagnosticsNatServer", &R::DiagnosticsNatServer),
        JsonField("DiagnosticsIpv6Server", &R::DiagnosticsIpv6Server), JsonField("SenderPath", &R::SenderPath),
        JsonField("ReceiverPath", &R::ReceiverPath), JsonField("AcceptedEulaHash", &R::AcceptedEulaHash),
        JsonField("WindowWidth", &R::WindowWidth), JsonField("WindowHeight", &R::WindowHeight),
        JsonField("WindowX", &R::WindowX), JsonField("WindowY", &R::WindowY),
        JsonField("AutoAcceptTransfers", &R::AutoAcceptTransfers), JsonField("WebhookEnabled", &R::WebhookEnabled),
        JsonField("StartOnLogin", &R::StartOnLogin), JsonField("QuickReceivePolicy", &R::QuickReceivePolicy),
        JsonField("HubClientReceivePolicy", &R::HubClientReceivePolicy),
        JsonField("HubServerReceivePolicy", &R::HubServerReceivePolicy));
}

}  // namespace

// These members depend on the running process, so they are set here and not by initializers in the
// class. The JSON reader also builds its result with this constructor, which is how the
// diagnostics servers get their fallback.
AppConfig::AppConfig()
    : StunServer(ServiceEndpoints::Current().StunServer),
      DiagnosticsNatServer(ServiceEndpoints::Current().DiagnosticsNatServer),
      DiagnosticsIpv6Server(ServiceEndpoints::Current().DiagnosticsIpv6Server),
      ReceiverPath(AppRuntime::Current().DefaultFolder()) {}

std::string AppConfig::SignalingServer() { return ServiceEndpoints::Current().SignalingBaseUrl; }

// Legacy is settled by comparing the port members with the factory values. With UseFixedPort
// false, PortV4 39805 and ranges unset or "39805", the answer is WorkspaceDefault; ranges
// "39805-39810" make it LocalOverride.
PortPreferenceSource AppConfig::ResolvedPortPreferenceSource() const {
    switch (ListenerPortPreferenceSource) {
        case PortPreferenceSource::WorkspaceDefault:
            return PortPreferenceSource::WorkspaceDefault;
        case PortPreferenceSource::Legacy: {
            const bool departed = UseFixedPort || PortV4 != FactoryPort ||
                                  (ListenerPortRanges && *ListenerPortRanges != std::to_string(FactoryPort));
            return departed ? PortPreferenceSource::LocalOverride : PortPreferenceSource::WorkspaceDefault;
        }
        // Covers LocalOverride and any value outside the named three, which then counts as the
        // user's own choice.
        default:
            return PortPreferenceSource::LocalOverride;
    }
}

UdpPortPool AppConfig::GetListenerPortPool() const {
    if (!UseFixedPort) {
        return UdpPortPool::Empty();
    }
    // Ranges win over PortV4 whenever they are present, even as an empty string. Reading a
    // document fills them in, so PortV4 is the source only for settings whose ranges were left
    // unset in memory.
    const std::string text = ListenerPortRanges ? *ListenerPortRanges : std::to_string(PortV4);
    UdpPortPool pool;
    std::string error;
    // Invalid text costs the preference but not the call: the caller gets the same empty pool as
    // with UseFixedPort off.
    if (!UdpPortPool::TryParse(text, pool, error)) {
        spdlog::warn("[Settings] Ignoring invalid preferred UDP ports: {}", error);
        return UdpPortPool::Empty();
    }
    return pool;
}

DiagnosticsProbeSettings AppConfig::GetDiagnosticsProbeSettings() const {
    return DiagnosticsProbeSettings{.NatServer = DiagnosticsNatServer, .Ipv6Server = DiagnosticsIpv6Server};
}

void JsonConverter<AppConfig>::Write(JsonWriter& w, const AppConfig& c) {
    const StoredAppConfig stored{
        c.PortV4,
        c.UseFixedPort,
        c.ListenerPortRanges,
        c.ListenerPortPreferenceSource,
        c.ListenerPortWorkspaceId,
        c.IsUploadLimitEnabled,
        c.UploadLimitValue,
        c.UploadLimitUnit,
        c.IsDownloadLimitEnabled,
        c.DownloadLimitValue,
        c.DownloadLimitUnit,
        c.StunServer,
        c.DiagnosticsNatServer,
        c.DiagnosticsIpv6Server,
        c.SenderPath,
        c.ReceiverPath,
        c.AcceptedEulaHash,
        c.WindowWidth,
        c.WindowHeight,
        c.WindowX,
        c.WindowY,
        c.AutoAcceptTransfers,
        c.WebhookEnabled,
        c.StartOnLogin,
        c.QuickReceivePolicy,
        c.HubClientReceivePolicy,
        c.HubServerReceivePolicy,
    };
    JsonConverter<StoredAppConfig>::Write(w, stored);
}

AppConfig JsonConverter<AppConfig>::Read(const JsonValue& v, JsonReadContext& ctx) {
    const StoredAppConfig s = JsonConverter<StoredAppConfig>::Read(v, ctx);
    // The factory values matter only for the two diagnostics servers, which the lines below leave
    // alone when absent; the other members are overwritten each time.
    AppConfig c;
    // An absent port reads as 0, not as FactoryPort. Under a Legacy source that 0 counts as a
    // departure, so the result resolves to LocalOverride.
    c.PortV4 = s.PortV4.value_or(0);
    c.UseFixedPort = s.UseFixedPort.value_or(false);
    // Needs PortV4 set above: a document with PortV4 41000 and no ranges gets "41000".
    c.ListenerPortRanges = s.ListenerPortRanges ? *s.ListenerPortRanges : std::to_string(c.PortV4);
    c.ListenerPortPreferenceSource = s.ListenerPortPreferenceSource.value_or(PortPreferenceSource::Legacy);
    c.ListenerPortWorkspaceId = s.ListenerPortWorkspaceId;
    c.IsUploadLimitEnabled = s.IsUploadLimitEnabled.value_or(false);
    c.UploadLimitValue = s.UploadLimitValue.value_or(0);
    c.UploadLimitUnit = s.UploadLimitUnit.value_or(AppConfig::DefaultLimitUnit);
    c.IsDownloadLimitEnabled = s.IsDownloadLimitEnabled.value_or(false);
    c.DownloadLimitValue = s.DownloadLimitValue.value_or(0);
    c.DownloadLimitUnit = s.DownloadLimitUnit.value_or(AppConfig::DefaultLimitUnit);
    // Copied even when empty, so a stored null removes the factory server that the constructor put
    // in.
    c.StunServer = s.StunServer;
    if (s.DiagnosticsNatServer) {
        c.DiagnosticsNatServer = *s.DiagnosticsNatServer;
    }
    if (s.DiagnosticsIpv6Server) {
        c.DiagnosticsIpv6Server = *s.DiagnosticsIpv6Server;
    }
    c.SenderPath = s.SenderPath;
    const AppRuntime& runtime = AppRuntime::Current();
    // A stored folder passes through the runtime's rules on each read. In the container
    // presentation a legacy root therefore turns into the default folder in memory, and a later
    // save stores the replacement.
    c.ReceiverPath = s.ReceiverPath && !IsBlank(*s.ReceiverPath) ? runtime.ResolvePickerFolder(*s.ReceiverPath)
                                                                  : runtime.DefaultFolder();
    c.AcceptedEulaHash = s.AcceptedEulaHash.value_or("");
    c.WindowWidth = s.WindowWidth;
    c.WindowHeight = s.WindowHeight;
    c.WindowX = s.WindowX;
    c.WindowY = s.WindowY;
    c.AutoAcceptTransfers = s.AutoAcceptTransfers.value_or(false);
    c.WebhookEnabled = s.WebhookEnabled.value_or(true);
    c.StartOnLogin = s.StartOnLogin;
    c.QuickReceivePolicy = s.QuickReceivePolicy.value_or(ReceiveStoragePolicy::Rename);
    c.HubClientReceivePolicy = s.HubClientReceivePolicy.value_or(ReceiveStoragePolicy::Rename);
    c.HubServerReceivePolicy = s.HubServerReceivePolicy.value_or(ReceiveStoragePolicy::Rename);
    return c;
}

}  // namespace brevantix
