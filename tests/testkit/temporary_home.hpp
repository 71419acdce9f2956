#pragma once
// A test-program environment that points HOME and the XDG folders at a fresh temporary folder before any test
// runs (code that fixes its paths on first use then never reaches the user's real folders), unsets the listed
// variables, and removes the folder at the end. Register it once per program:
//   const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new testkit::TemporaryHome);
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brevantix::testkit {

class TemporaryHome : public ::testing::Environment {
public:
    explicit TemporaryHome(std::initializer_list<const char*> unset = {}) : m_unset(unset.begin(), unset.end()) {}

    void SetUp() override {
        char pattern[] = "/tmp/brevantix-home-XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        m_root = pattern;
        setenv("HOME", m_root.c_str(), 1);
        setenv("XDG_DATA_HOME", (m_root / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_root / "config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (m_root / "cache").c_str(), 1);
        for (const std::string& name : m_unset) {
            unsetenv(name.c_str());
        }
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }

private:
    std::vector<std::string> m_unset;
    std::filesystem::path m_root;
};

}  // namespace brevantix::testkit
