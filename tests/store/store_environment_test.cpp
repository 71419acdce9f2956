// Points HOME and the XDG folders of the whole store test program at a temporary folder before any test runs, so
// nothing reaches the user's real data folder (DatabaseManager fixes its paths on first use).
#include "tests/testkit/temporary_home.hpp"

namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new brevantix::testkit::TemporaryHome);

}  // namespace
