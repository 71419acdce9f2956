#pragma once
// The one place that names the outside hosts the application talks to. Each value is a build setting (a CMake
// cache variable of the same name) that an environment variable overrides; Current() reads the environment
// once per process. Tests and scripts/run point the application at the local stand-in this way.
//
//   value                  build setting / environment variable
//   SignalingBaseUrl       BREVANTIX_SIGNALING_URL     wss:// base of the room and hub signaling service
//   AccountApiBase         BREVANTIX_API_URL           https:// base of the account API, ending in "/api/"
//   UpdateFeedBase         BREVANTIX_UPDATE_FEED_URL   base URL of the update feed
//   LogoHost               BREVANTIX_LOGO_HOST         the only host workspace logos are fetched from
//   StunServer             BREVANTIX_STUN_SERVER       "host:port" of the STUN server for candidates
//   DiagnosticsNatServer   BREVANTIX_NAT_SERVER        "host:port" of the NAT behaviour test server
//   DiagnosticsIpv6Server  BREVANTIX_IPV6_SERVER       "host:port" of the IPv6 test server
//   SupportPageUrl         BREVANTIX_SUPPORT_URL       the product's support web page, named in the connection help
//   WebSiteUrl             BREVANTIX_WEBSITE_URL       https:// address of the maker's web site (no trailing "/"):
//                                                      the base of the sign-up, password-reset and documentation links
//   AccountDashboardUrl    BREVANTIX_DASHBOARD_URL     the account dashboard page of the maker's web site
//
// Immutable; safe to read from any thread.
#include <string>

#include "app/utils/environment.hpp"

namespace brevantix {

struct ServiceEndpoints {
    std::string SignalingBaseUrl;
    std::string AccountApiBase;
    std::string UpdateFeedBase;
    std::string LogoHost;
    std::string StunServer;
    std::string DiagnosticsNatServer;
    std::string DiagnosticsIpv6Server;
    std::string SupportPageUrl;
    std::string WebSiteUrl;
    std::string AccountDashboardUrl;

    bool operator==(const ServiceEndpoints&) const = default;

    // The build settings, without any override.
    static ServiceEndpoints BuildDefaults();
    // The build settings with every variable of `environment` that is set and not blank in their place.
    static ServiceEndpoints FromEnvironment(const EnvironmentLookup& environment);
    // FromEnvironment over the process environment, read on first use and kept.
    static const ServiceEndpoints& Current();
};

}  // namespace brevantix
