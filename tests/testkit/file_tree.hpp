#pragma once
// Trees of test files and migrated databases for the two-session fixtures: seeded file contents, a snapshot of a
// tree to compare sender and receiver, and copies of one migrated database so each store starts from a fresh file.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/store/migration_runner.hpp"
#include "engine/store/sqlite.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::testkit {

// `size` pseudo-random bytes; the same seed gives the same bytes.
inline std::string RandomBytes(size_t size, unsigned seed) {
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i += 8) {
        const auto value = random();
        std::memcpy(bytes.data() + i, &value, std::min<size_t>(8, size - i));
    }
    return bytes;
}

// Relative path -> content ("<dir>" for folders) of every entry below root.
inline std::map<std::string, std::string> Snapshot(const std::filesystem::path& root) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string rel = std::filesystem::relative(entry.path(), root).generic_string();
        if (entry.is_directory()) {
            entries[rel] = "<dir>";
        } else {
            // In bulk: unoptimised and sanitized, a character-wise read costs seconds per megabyte.
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream content;
            content << in.rdbuf();
            entries[rel] = std::move(content).str();
        }
    }
    return entries;
}

// A database with every embedded migration applied, made on first use and kept for the whole test program.
inline const std::filesystem::path& TemplateDatabase() {
    static TempDir folder;
    static const std::filesystem::path path = [] {
        const std::filesystem::path file = folder / "template.db";
        MigrationRunner::Run(FormatConnectionString(file.string()), EmbeddedMigrationScripts());
        return file;
    }();
    return path;
}

// Copies the template database to `file` (creating its folder) and returns the copy's connection string.
inline std::string CopyTemplateDatabase(const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    std::filesystem::copy_file(TemplateDatabase(), file);
    return FormatConnectionString(file.string());
}

}  // namespace brevantix::testkit
