#pragma once
// Content digests of files and trees, for comparing trees too large to hold in memory.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/receive/sha256_hex.hpp"

namespace brevantix::testkit {

// The SHA-256 of a file's content, read a MiB at a time.
inline std::string FileDigest(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    Sha256Hex digest;
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        digest.Update(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    return digest.Final();
}

// Relative path -> content digest ("<dir>" for folders) of every entry below root, for trees too large to hold.
inline std::map<std::string, std::string> Digests(const std::filesystem::path& root) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string relative = std::filesystem::relative(entry.path(), root).generic_string();
        entries[relative] = entry.is_directory() ? "<dir>" : FileDigest(entry.path());
    }
    return entries;
}

}  // namespace brevantix::testkit
