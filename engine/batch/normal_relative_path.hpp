#pragma once
// IsNormalRelativePath: whether a '/'-separated relative path is already in normal form: not empty, no leading or
// trailing '/', no empty, "." or ".." segment. Appended to a normal full folder path ending in '/', such a path gives
// the same text that normalising the joined path would, so callers may skip the normalisation. Pure; any thread.
#include <string_view>

namespace brevantix::batchfs {

inline bool IsNormalRelativePath(std::string_view path) {
    if (path.empty()) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view segment =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// IsNormalFullPath: whether a full path is "/" or "/" followed by a normal relative path, the form full-path
// normalisation gives.
inline bool IsNormalFullPath(std::string_view path) {
    return path == "/" || (!path.empty() && path.front() == '/' && IsNormalRelativePath(path.substr(1)));
}

}  // namespace brevantix::batchfs
