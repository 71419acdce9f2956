#pragma once
// Read-only view of destination entries for collision inspection and publication. Links are reported,
// never entered: "is a link" comes from lstat, the kind, length and time from the link's target.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brevantix {

// One existing destination entry.
struct ReceivePathInfo {
    std::string Name;
    bool IsDirectory = false;
    std::int64_t Length = 0;          // 0 for folders
    std::int64_t LastWriteTicks = 0;  // UTC ticks, floored to 100 ns
    bool IsLink = false;

    bool operator==(const ReceivePathInfo&) const = default;
};

class IReceiveFileSystem {
public:
    virtual ~IReceiveFileSystem() = default;
    // The entry at the full form of `path`, or none when nothing exists there (a missing file or folder, or a
    // missing parent, reads as absent). Other failures (access denied, lost drive) throw their errno kind.
    virtual std::optional<ReceivePathInfo> Read(const std::string& path) const = 0;
    // The entries of `directory` whose names `contains` accepts, in enumeration order.
    virtual std::vector<ReceivePathInfo> List(const std::string& directory,
                                              const std::function<bool(const std::string&)>& contains) const = 0;
};

class ReceiveFileSystem final : public IReceiveFileSystem {
public:
    // The shared instance used whenever a caller passes none.
    static const ReceiveFileSystem& Default();

    std::optional<ReceivePathInfo> Read(const std::string& path) const override;
    std::vector<ReceivePathInfo> List(const std::string& directory,
                                      const std::function<bool(const std::string&)>& contains) const override;
};

}  // namespace brevantix
