#pragma once
// Instances of the multi-process hub tests (hub_instance_main.cpp): copies that share one temporary HOME, data
// folder and runtime folder, as the application instances of one user do.
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/testkit/child_program.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::testing {

class HubInstanceWorld {
public:
    HubInstanceWorld() {
        std::filesystem::create_directories(Runtime());
        std::filesystem::permissions(Runtime(), std::filesystem::perms::owner_all);
        std::filesystem::create_directories(Data());
    }
    std::filesystem::path Runtime() const { return m_home / "run"; }
    std::filesystem::path Data() const { return m_home / "data"; }
    std::filesystem::path Home() const { return m_home.Path(); }
    std::map<std::string, std::string> Environment() const {
        return {{"HOME", Home().string()}, {"XDG_RUNTIME_DIR", Runtime().string()}, {"XDG_DATA_HOME", Data().string()}};
    }
    std::unique_ptr<testkit::ChildProgram> Start(const std::vector<std::string>& arguments = {}) const {
        std::vector<std::string> command{BREVANTIX_HUB_INSTANCE};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return std::make_unique<testkit::ChildProgram>(command, Environment());
    }

private:
    testkit::TempDir m_home;
};

// The lines up to and including the first that starts with `prefix`; empty when it never came.
inline std::vector<std::string> ReadUntil(testkit::ChildProgram& child, const std::string& prefix) {
    std::vector<std::string> lines;
    while (auto line = child.ReadLine()) {
        lines.push_back(*line);
        if (line->starts_with(prefix)) {
            return lines;
        }
    }
    return {};
}

// Whether lines starting with each of `prefixes` came, in any order (events and answers of one instance come from
// different threads).
inline bool ReadEach(testkit::ChildProgram& child, std::set<std::string> prefixes) {
    while (!prefixes.empty()) {
        const auto line = child.ReadLine();
        if (!line) return false;
        std::erase_if(prefixes, [&](const std::string& prefix) { return line->starts_with(prefix); });
    }
    return true;
}

}  // namespace brevantix::testing
