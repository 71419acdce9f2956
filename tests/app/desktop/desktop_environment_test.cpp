// Points HOME and the XDG folders of the desktop test program at a temporary folder and clears the logo host
// override before any test runs: the shared logo cache fixes its folder and host on first use.
#include "tests/testkit/temporary_home.hpp"

namespace {

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new brevantix::testkit::TemporaryHome({"BREVANTIX_LOGO_HOST"}));

}  // namespace
