#pragma once
// The timings of linked storage and the facts of one path on disk, as the owner's catalog reads them.
// Immutable values.
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

#include "engine/core/time.hpp"

namespace brevantix {

// How long one storage read may take before its caller treats the storage as unavailable, and how often
// unavailable storage is tried again in the background.
struct HubStorageOptions {
    std::chrono::steady_clock::duration ReadTimeout = std::chrono::seconds(15);
    std::chrono::steady_clock::duration RetryInterval = std::chrono::minutes(3);

    bool operator==(const HubStorageOptions&) const = default;
};

// One file or folder. Length is 0 for a folder; LastWriteTimeUtc has offset zero. HasChildren: for a folder
// read on its own, whether it holds any entry; for a folder found in a listing, always true (not looked at).
struct HubStorageEntry {
    std::string Name;
    std::string FullPath;
    bool IsDirectory = false;
    std::int64_t Length = 0;
    DateTimeOffset LastWriteTimeUtc;
    bool HasChildren = false;

    bool operator==(const HubStorageEntry&) const = default;
};

// "[-][d.]hh:mm:ss[.fffffff]".
std::string FormatTimeSpan(std::chrono::steady_clock::duration span);

// "HubStorageOptions { ReadTimeout = 00:00:15, RetryInterval = 00:03:00 }".
std::string ToString(const HubStorageOptions& value);
std::string ToString(const HubStorageEntry& value);
std::ostream& operator<<(std::ostream& out, const HubStorageOptions& value);
std::ostream& operator<<(std::ostream& out, const HubStorageEntry& value);

}  // namespace brevantix
