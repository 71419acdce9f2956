#pragma once
// UpdateService: checks the update feed, downloads a newer release in the background and applies it on request by
// restarting the program. It keeps the manager of the last check and the staged release in memory only.
//
// Thread-safety: the main view model runs one check at a time; the stored values are guarded by one mutex.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/services/http/http_client.hpp"
#include "app/services/update/update_manager.hpp"

namespace brevantix {

struct UpdateOptions {
    // The feed's base address, ending in "/" (ServiceEndpoints::UpdateFeedBase).
    std::string FeedBase;
    // Base64 of the raw Ed25519 public key that signs the feed (the build setting BREVANTIX_UPDATE_PUBLIC_KEY).
    std::string PublicKey;
    // The running program; empty: /proc/self/exe.
    std::string Executable;
    HttpClientOptions Http;

    // The feed of ServiceEndpoints::Current() and the build's key.
    static UpdateOptions Defaults();
};

class UpdateService {
public:
    explicit UpdateService(UpdateOptions options);

    // "linux-" and the build's processor ("x64", "arm64").
    static std::string Channel();
    // The progress callback of a download: a Debug line for 25, 50, 75 and 100 percent only.
    static void LogDownloadProgress(int percent);
    // The first statement of the process: switches to a verified staged release, see UpdateManager. The log is not
    // open yet: the hook's lines are held until WriteStartupHookLines.
    static void RunStartupHook(const std::string& executable = {});
    // Writes the held lines of the start-up hook to the log (once the log is open); later calls write nothing.
    static void WriteStartupHookLines();

    // True when a newer release was downloaded and staged by this call. Never throws. The staged
    // release is published only once its download is complete; once one is staged, later calls
    // check nothing (and so never rewrite the package the user may be applying). A build without an update key
    // never contacts the feed (one Warning per service). The first check of an installed copy also removes the
    // version folders that are no longer needed.
    boost::asio::awaitable<bool> PrepareUpdateSilentlyAsync();
    // Applies the staged release and restarts the program; only logs when nothing is staged. The package is hashed
    // and the program started on the blocking pool; the wait ends only when that failed (logged).
    boost::asio::awaitable<void> ApplyNowAndRestartAsync();

    std::optional<UpdateRelease> Staged() const;

private:
    UpdateOptions m_options;
    mutable std::mutex m_mutex;  // guards the two below: the check runs off the UI thread
    std::shared_ptr<UpdateManager> m_manager;
    std::optional<UpdateRelease> m_staged;
    bool m_keyMissingLogged = false;
    bool m_oldVersionsRemoved = false;
};

}  // namespace brevantix
