#pragma once
// The updater behind UpdateService: a signed feed, verified downloads and an install layout with an atomic switch.
//
//   feed     <base>linux-<arch>/index.json       {"channel":"linux-<arch>","expires":<Unix seconds>,
//                                                 "versions":[{"version","url","size","sha256"}, ...]}
//            <base>linux-<arch>/index.json.sig   Base64 Ed25519 signature over the index's exact bytes
//   install  <root>/versions/<version>/brevantix, and the symlink <root>/current -> versions/<version>
//            <root>/staged.json                  {"version","sha256"} of a release staged but not yet applied
//
// Nothing downloaded runs unverified: the index must carry a valid signature by the configured public key and name
// this channel and an expiry still ahead (so an index of another processor, or an old one replayed, is refused), the
// feed must be HTTPS, only versions newer than the running one count, and a package is staged only when its size
// and SHA-256 match the signed index (again checked right before switching to it). A release that cannot be
// started leaves current pointing where it pointed before.
//
// Thread-safety: one operation at a time per manager.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/services/http/http_client.hpp"

namespace brevantix {

struct UpdateRelease {
    std::string Version;
    std::string Url;  // absolute
    std::uint64_t Size = 0;
    std::string Sha256;  // 64 hexadecimal digits, upper case

    bool operator==(const UpdateRelease&) const = default;
};

// Dotted numeric versions ("1.10.2"); none for anything else.
std::optional<std::vector<std::uint64_t>> ParseUpdateVersion(const std::string& text);

class UpdateManager {
public:
    static constexpr const char* ProgramName = "brevantix";

    // `feedUrl`: the channel's address, ending in "/"; `channel`: the name the index must carry. `publicKey`:
    // Base64 of the raw 32-byte Ed25519 key. `executable`: the running program (empty: /proc/self/exe).
    UpdateManager(std::string feedUrl, std::string channel, std::string publicKey, HttpClientOptions http,
                  std::string executable = {});

    // <root>/current/brevantix when `executable` (empty: /proc/self/exe) is a version of an installed layout with a
    // current link: the path that keeps naming the installed program after an update. None otherwise.
    static std::optional<std::filesystem::path> StableProgramPath(const std::string& executable = {});

    // Whether the running program is <root>/versions/<version>/brevantix.
    bool IsInstalled() const { return m_root.has_value(); }
    const std::optional<std::filesystem::path>& Root() const { return m_root; }
    const std::string& CurrentVersion() const { return m_currentVersion; }

    // The newest signed release above the running version, or none. Throws on a bad signature, a malformed index
    // or an HTTP failure.
    boost::asio::awaitable<std::optional<UpdateRelease>> CheckForUpdatesAsync();
    // Streams the package into versions/<version>.partial while hashing it, checks size and hash, then renames it
    // into place and records it as staged. `progress` gets whole percents, from the transfer's thread.
    boost::asio::awaitable<void> DownloadUpdateAsync(UpdateRelease release, std::function<void(int)> progress);
    // Switches current to the staged release and replaces this process with it (same arguments). Returns only when
    // that failed (thrown), with current switched back. Blocks while it hashes the package.
    [[noreturn]] void ApplyUpdatesAndRestart(const UpdateRelease& release);
    // When this version runs through current: removes the version folders below the previous version (the newest
    // one below this); newer folders (a staged release) stay. Blocks; never throws.
    void RemoveOldVersions() const;

    // At the start of the process: a staged release newer than the running one whose hash still matches is switched
    // to and started instead of this process. Anything else leaves the process running (a bad staged release is
    // dropped). Never throws.
    static void RunStartupHook(const std::string& executable = {});

private:
    std::string m_feedUrl;
    std::string m_channel;
    std::string m_publicKey;
    HttpClientOptions m_http;
    std::optional<std::filesystem::path> m_root;
    std::string m_currentVersion;
};

}  // namespace brevantix
