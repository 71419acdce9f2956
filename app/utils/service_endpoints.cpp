/*
 * Builds the set of outside addresses in two layers: the values compiled in through build macros,
 * then any environment variable that replaces one. Current() keeps the result of the first
 * successful build for the rest of the process.
 */
#include "app/utils/service_endpoints.hpp"

#include "engine/core/text/white_space.hpp"

namespace brevantix {

ServiceEndpoints ServiceEndpoints::BuildDefaults() {
    return ServiceEndpoints{
        .SignalingBaseUrl = BREVANTIX_SIGNALING_URL,
        .AccountApiBase = BREVANTIX_API_URL,
        .UpdateFeedBase = BREVANTIX_UPDATE_FEED_URL,
        .LogoHost = BREVANTIX_LOGO_HOST,
        .StunServer = BREVANTIX_STUN_SERVER,
        .DiagnosticsNatServer = BREVANTIX_NAT_SERVER,
        .DiagnosticsIpv6Server = BREVANTIX_IPV6_SERVER,
        .SupportPageUrl = BREVANTIX_SUPPORT_URL,
        .WebSiteUrl = BREVANTIX_WEBSITE_URL,
        .AccountDashboardUrl = BREVANTIX_DASHBOARD_URL,
    };
}

ServiceEndpoints ServiceEndpoints::FromEnvironment(const EnvironmentLookup& environment) {
    ServiceEndpoints endpoints = BuildDefaults();
    // Writes straight into the field passed in. A variable set to spaces counts as blank, so the
    // built-in value stays; otherwise the text replaces it without its outer white space.
    const auto override = [&](const char* variable, std::string& value) {
        if (auto set = environment(variable); set && !IsBlank(*set)) {
            value = std::string(TrimWhiteSpace(*set));
        }
    };
    override("BREVANTIX_SIGNALING_URL", endpoints.SignalingBaseUrl);
    override("BREVANTIX_API_URL", endpoints.AccountApiBase);
    override("BREVANTIX_UPDATE_FEED_URL", endpoints.UpdateFeedBase);
    override("BREVANTIX_LOGO_HOST", endpoints.LogoHost);
    override("BREVANTIX_STUN_SERVER", endpoints.StunServer);
    override("BREVANTIX_NAT_SERVER", endpoints.DiagnosticsNatServer);
    override("BREVANTIX_IPV6_SERVER", endpoints.DiagnosticsIpv6Server);
    override("BREVANTIX_SUPPORT_URL", endpoints.SupportPageUrl);
    override("BREVANTIX_WEBSITE_URL", endpoints.WebSiteUrl);
    override("BREVANTIX_DASHBOARD_URL", endpoints.AccountDashboardUrl);
    return endpoints;
}

const ServiceEndpoints& ServiceEndpoints::Current() {
    // Initialised once, even when several threads make the first call together; a variable changed
    // later has no effect in this process.
    static const ServiceEndpoints current = FromEnvironment(ProcessEnvironment());
    return current;
}

}  // namespace brevantix
