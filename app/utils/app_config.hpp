#pragma once
// AppConfig: the user's settings, stored as one JSON document (GuiJsonContext, PascalCase member names in the
// order declared here) under the key "AppConfig" of the KeyValueStore table. A new AppConfig holds the factory
// values. Reading a stored document fills absent or null members as the converter below describes.
// Not thread-safe: a mutable value that one caller owns.
#include <cstdint>
#include <optional>
#include <string>

#include "app/utils/gui_json_context.hpp"
#include "engine/batch/receive_storage_policy.hpp"
#include "engine/net/udp_port_pool.hpp"

namespace brevantix {

struct DiagnosticsProbeSettings;

// Where the listener-port members came from.
enum class PortPreferenceSource : std::int32_t { Legacy = 0, WorkspaceDefault = 1, LocalOverride = 2 };

class AppConfig {
public:
    static constexpr std::int32_t FactoryPort = 39805;
    static constexpr const char* DefaultLimitUnit = "MB/s";

    AppConfig();

    std::int32_t PortV4 = FactoryPort;
    bool UseFixedPort = false;
    std::optional<std::string> ListenerPortRanges;
    PortPreferenceSource ListenerPortPreferenceSource = PortPreferenceSource::Legacy;
    std::optional<std::int32_t> ListenerPortWorkspaceId;
    bool IsUploadLimitEnabled = false;
    double UploadLimitValue = 0;
    std::string UploadLimitUnit = DefaultLimitUnit;  // "MB/s" or "Mbps"
    bool IsDownloadLimitEnabled = false;
    double DownloadLimitValue = 0;
    std::string DownloadLimitUnit = DefaultLimitUnit;
    std::optional<std::string> StunServer;  // "host:port"
    std::string DiagnosticsNatServer;
    std::string DiagnosticsIpv6Server;
    std::optional<std::string> SenderPath = std::string();
    std::string ReceiverPath;
    std::string AcceptedEulaHash;  // lower-case hex SHA-256 of the accepted agreement text
    std::optional<std::int32_t> WindowWidth;
    std::optional<std::int32_t> WindowHeight;
    std::optional<std::int32_t> WindowX;
    std::optional<std::int32_t> WindowY;
    bool AutoAcceptTransfers = false;
    std::optional<bool> WebhookEnabled = true;
    std::optional<bool> StartOnLogin;  // none: the user never chose
    ReceiveStoragePolicy QuickReceivePolicy = ReceiveStoragePolicy::Rename;
    ReceiveStoragePolicy HubClientReceivePolicy = ReceiveStoragePolicy::Rename;
    ReceiveStoragePolicy HubServerReceivePolicy = ReceiveStoragePolicy::Rename;

    bool operator==(const AppConfig&) const = default;

    // The signaling service's base URL (ServiceEndpoints); never stored.
    static std::string SignalingServer();

    // The effective origin of the port members; never stored. A stored Legacy document follows the workspace
    // only while its port members still hold the factory values.
    PortPreferenceSource ResolvedPortPreferenceSource() const;

    // The preferred listener ports: the empty pool unless UseFixedPort; ListenerPortRanges (or PortV4) parsed,
    // or the empty pool with a warning when that text is invalid.
    UdpPortPool GetListenerPortPool() const;

    DiagnosticsProbeSettings GetDiagnosticsProbeSettings() const;
};

// Reading a stored document: member names without regard to case; absent (or null) members read as 0, false or
// null, except: ListenerPortRanges gives the text of PortV4; ListenerPortPreferenceSource Legacy; WebhookEnabled
// true; the limit units "MB/s"; AcceptedEulaHash ""; a blank ReceiverPath the profile's default folder (any other
// goes through AppRuntime::ResolvePickerFolder); the diagnostics servers and receive policies their defaults.
// SignalingServer and ResolvedPortPreferenceSource are never written, and ignored when read.
template <>
struct JsonConverter<AppConfig> {
    static constexpr bool kNullable = true;  // a null document reads as no settings
    static void Write(JsonWriter& w, const AppConfig& config);
    static AppConfig Read(const JsonValue& v, JsonReadContext& ctx);
};

BREVANTIX_JSON_CONTEXT_TYPE(GuiJsonContext, AppConfig)
BREVANTIX_JSON_CONTEXT_TYPE(GuiJsonContext, PortPreferenceSource)

}  // namespace brevantix
