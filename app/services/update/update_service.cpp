#include "app/services/update/update_service.hpp"

#include <spdlog/spdlog.h>

#include "app/services/service_endpoints.hpp"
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

UpdateService::UpdateService(UpdateOptions options) : m_options(std::move(options)) {}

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
    if (percent > 0 && percent % 25 == 0) {
        spdlog::debug("[Updater] Downloading update... {}%", percent);
    }
}

boost::asio::awaitable<bool> UpdateService::PrepareUpdateSilentlyAsync() {
    if (Staged()) {
        spdlog::debug("[Updater] An update is already staged; no new check.");
        co_return false;
    }
    try {
        std::string feed = m_options.FeedBase;
        if (!feed.ends_with('/')) {
            feed += '/';
        }
        const std::string url = feed + Channel() + "/";
        const auto manager =
            std::make_shared<UpdateManager>(url, m_options.PublicKey, m_options.Http, m_options.Executable);
        if (!manager->IsInstalled()) {
            spdlog::warn("[Updater] The application is not installed through the updater; updates are skipped.");
            co_return false;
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

void UpdateService::ApplyNowAndRestart() {
    std::shared_ptr<UpdateManager> manager;
    std::optional<UpdateRelease> staged;
    {
        std::lock_guard lock(m_mutex);
        manager = m_manager;
        staged = m_staged;
    }
    if (!manager || !staged) {
        spdlog::error("[Updater] Attempted to apply update, but no update was staged or manager was null.");
        return;
    }
    spdlog::info("[Updater] Applying update and restarting application...");
    try {
        manager->ApplyUpdatesAndRestart(*staged);
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[Updater] Could not apply the update.", e);
    }
}

}  // namespace brevantix
