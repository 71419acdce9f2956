// Points HOME and the XDG folders of the whole application test program at a temporary folder, and clears the
// variables that select the presentation and the service hosts, before any test runs: AppRuntime and
// ServiceEndpoints fix their values from the environment on first use.
#include "tests/testkit/temporary_home.hpp"

namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new brevantix::testkit::TemporaryHome(
    {"BREVANTIX_PRESENTATION", "BREVANTIX_DEFAULT_FOLDER", "BREVANTIX_SIGNALING_URL", "BREVANTIX_API_URL",
     "BREVANTIX_UPDATE_FEED_URL", "BREVANTIX_LOGO_HOST", "BREVANTIX_STUN_SERVER", "BREVANTIX_NAT_SERVER",
     "BREVANTIX_IPV6_SERVER", "BREVANTIX_SUPPORT_URL", "BREVANTIX_WEBSITE_URL", "BREVANTIX_DASHBOARD_URL"}));

}  // namespace
