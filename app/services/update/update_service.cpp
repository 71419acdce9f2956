/*
 * Runs updates in the background: a check downloads and stages a newer release through an
 * UpdateManager, and a later request hands the process over to that same manager. The manager and
 * the release are published together under m_mutex once the download is done, and the apply step
 * copies both out under the same lock. The start-up hook stands apart from any service object: its
 * log lines go into a process-wide buffer, which WriteStartupHookLines empties later.
 */
#include "app/services/update/update_service.hpp"

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <utility>
#include <vector>

#include "app/utils/service_endpoints.hpp"
#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/logging.hpp"

#ifndef BREVANTIX_UPDATE_PUBLIC_KEY
#define BREVANTIX_UPDATE_PUBLIC_KEY ""
#endif

namespace brevantix {

UpdateOptions UpdateOptions::Defaults() {
    UpdateOptions options;
    options.FeedBase = ServiceEndpoints::Current().UpdateFeedBase;
    options.PublicKey = BREVANTIX_UPDATE_PUBLIC_KEY;
    return options;
}

namespace {

// The lines of the start-up hook, held while no log is open.
std::mutex g_hookMutex;
// Guarded by g_hookMutex. The level is kept with the text so that each line can be written later
// at its own severity.
std::vector<std::pair<spdlog::level::level_enum, std::string>> g_hookLines;

}  // namespace

UpdateService::UpdateService(UpdateOptions options) : m_options(std::move(options)) {}

void UpdateService::RunStartupHook(const std::string& executable) {
    // The ring keeps the newest 64 messages: of 70 lines, the first 6 would be dropped.
    auto held = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    auto logger = std::make_shared<spdlog::logger>("startup-hook", held);
    // A new spdlog logger starts at info, so without this the hook's debug lines would be lost.
    logger->set_level(spdlog::level::trace);
    const auto previous = spdlog::default_logger();
    spdlog::set_default_logger(logger);
    UpdateManager::RunStartupHook(executable);
    spdlog::set_default_logger(previous);
    std::lock_guard lock(g_hookMutex);
    // The raw payload carries no pattern, so the real log formats each line once. It is a view
    // into the returned buffers, hence the copy into a string.
    for (const auto& message : held->last_raw()) {
        g_hookLines.emplace_back(message.level, std::string(message.payload.data(), message.payload.size()));
    }
}

void UpdateService::WriteStartupHookLines() {
    std::vector<std::pair<spdlog::level::level_enum, std::string>> lines;
    {
        // Swapping empties the shared buffer under the lock, and the writing below then runs
        // without it.
        std::lock_guard lock(g_hookMutex);
        lines.swap(g_hookLines);
    }
    for (const auto& [level, text] : lines) {
        // The text goes in as an argument, not as the format, so braces inside a held line stay as
        // they are.
        spdlog::log(level, "{}", text);
    }
}

std::string UpdateService::Channel() {
#if defined(__aarch64__)
    return "linux-arm64";
#elif defined(__x86_64__)
    return "linux-x64";
#else
#error "No update channel for this processor."
#endif
}

void UpdateService::LogDownloadProgress(int percent) {
    // Zero is also divisible by 25, so the first test keeps it out: 0 and 51 write nothing, 50
    // does.
    if (percent > 0 && percent % 25 == 0) {
        spdlog::debug("[Updater] Downloading update... {}%", percent);
    }
}

boost::asio::awaitable<bool> UpdateService::PrepareUpdateSilentlyAsync() {
    if (m_options.PublicKey.empty()) {
        std::lock_guard lock(m_mutex);
        if (!std::exchange(m_keyMissingLogged, true)) {
            spdlog::warn("[Updater] This build has no update key; updates are off.");
        }
        co_return false;
    }
    // Staged() locks m_mutex, which is not recursive, so it must be called while this function
    // does not hold the lock.
    if (Staged()) {
        spdlog::debug("[Updater] An update is already staged; no new check.");
        co_return false;
    }
    try {
        std::string feed = m_options.FeedBase;
        // The channel is appended directly, so a base ending in "updates" becomes
        // "updates/linux-x64/" on x64.
        if (!feed.ends_with('/')) {
            feed += '/';
        }
        const std::string url = feed + Channel() + "/";
        const auto manager = std::make_shared<UpdateManager>(url, Channel(), m_options.PublicKey, m_options.Http,
                                                             m_options.Executable);
        if (!manager->IsInstalled()) {
            spdlog::warn("[Updater] The application is not installed through the updater; updates are skipped.");
            co_return false;
        }
        bool removeOld = false;
        {
            // The first check to get here claims the clean-up, and the flag is set before the work
            // starts, so it is not repeated. The lock ends with this block because a mutex must
            // not stay held across co_await, after which another thread may go on.
            std::lock_guard lock(m_mutex);
            removeOld = !std::exchange(m_oldVersionsRemoved, true);
        }
        if (removeOld) {
            // This version has started and runs: what came before the previous version is not needed any more.
            auto remove = [manager] { manager->RemoveOldVersions(); };
            co_await RunBlocking(std::move(remove));
        }
        spdlog::debug("[Updater] Checking for updates at URL: {}", LoggableUrl(url));
        const auto update = co_await manager->CheckForUpdatesAsync();
        if (!update) {
            spdlog::warn(
                "[Updater] The update check returned no newer version (a cache in front of the feed may be serving "
                "an old listing).");
            co_return false;
        }
        spdlog::info("[Updater] Update found: v{}. Starting background download...", update->Version);
        co_await manager->DownloadUpdateAsync(*update, &UpdateService::LogDownloadProgress);
        spdlog::info("[Updater] Update downloaded and staged successfully.");
        {
            // Reached only after the download has finished. A failed one throws past this block
            // and leaves m_staged empty, so the next call checks again.
            std::lock_guard lock(m_mutex);
            m_manager = manager;
            m_staged = update;
        }
        co_return true;
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[Updater] Fatal error checking or downloading updates.", e);
        co_return false;
    }
}

std::optional<UpdateRelease> UpdateService::Staged() const {
    std::lock_guard lock(m_mutex);
    return m_staged;
}

boost::asio::awaitable<void> UpdateService::ApplyNowAndRestartAsync() {
    std::shared_ptr<UpdateManager> manager;
    std::optional<UpdateRelease> staged;
    {
        std::lock_guard lock(m_mutex);
        manager = m_manager;
        staged = m_staged;
    }
    if (!manager || !staged) {
        spdlog::error("[Updater] Attempted to apply update, but no update was staged or manager was null.");
        co_return;
    }
    spdlog::info("[Updater] Applying update and restarting application...");
    try {
        // The work holds its own manager reference and release copy, so it needs neither m_mutex
        // nor the members while it runs.
        auto apply = [manager, release = *staged] { manager->ApplyUpdatesAndRestart(release); };
        co_await RunBlocking(std::move(apply));
    } catch (const std::exception& e) {
        // m_staged is not cleared after a failure, so the same release can be applied again on a
        // later request.
        LogException(spdlog::level::err, "[Updater] Could not apply the update.", e);
    }
}

}  // namespace brevantix
