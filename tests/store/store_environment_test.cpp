// Points HOME and the XDG folders of the whole store test program at a temporary folder before any
// test runs, so nothing reaches the user's real data folder (DatabaseManager fixes its paths on
// first use).
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace {

class TemporaryHome : public ::testing::Environment {
public:
    void SetUp() override {
        char pattern[] = "/tmp/brevantix-store-home-XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        m_root = pattern;
        setenv("HOME", m_root.c_str(), 1);
        setenv("XDG_DATA_HOME", (m_root / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_root / "config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (m_root / "cache").c_str(), 1);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }

private:
    std::filesystem::path m_root;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new TemporaryHome);

}  // namespace
