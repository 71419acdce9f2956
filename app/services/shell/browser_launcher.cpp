#include "app/services/shell/browser_launcher.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "app/utils/app_runtime.hpp"
#include "engine/core/child_process.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/logging.hpp"
#include "engine/core/text/utf.hpp"

namespace brevantix {

namespace {

// The link checked as an absolute URI of an openable scheme; throws ArgumentException otherwise.
std::string CheckedUri(const std::string& url) {
    if (const char* problem = OpenableLinkProblem(url)) {
        throw ArgumentException(problem, "url");
    }
    return url;
}

}  // namespace

bool IsOpenableLinkScheme(std::string_view scheme) {
    return EqualsOrdinalIgnoreCase(scheme, "http") || EqualsOrdinalIgnoreCase(scheme, "https") ||
           EqualsOrdinalIgnoreCase(scheme, "mailto");
}

const char* OpenableLinkProblem(std::string_view url) {
    const bool hasControlOrSpace = std::any_of(url.begin(), url.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7F;
    });
    const auto colon = url.find(':');
    if (url.empty() || hasControlOrSpace || colon == std::string_view::npos || colon == 0) {
        return "The link is not a valid URI.";
    }
    const std::string_view scheme = url.substr(0, colon);
    if (!IsOpenableLinkScheme(scheme)) {
        return "Only http, https and mailto links can be opened.";
    }
    const std::string_view rest = url.substr(colon + 1);
    if (!EqualsOrdinalIgnoreCase(scheme, "mailto")) {
        if (!rest.starts_with("//") || rest.size() == 2 || rest[2] == '/') {
            return "The link names no host.";
        }
    } else if (rest.empty()) {
        return "The link names no address.";
    }
    return nullptr;
}

bool IsOpenableWebLink(std::string_view url) {
    const auto colon = url.find(':');
    return OpenableLinkProblem(url) == nullptr && !EqualsOrdinalIgnoreCase(url.substr(0, colon), "mailto");
}

boost::asio::awaitable<void> BrowserLauncher::OpenAsync(std::string url, ShowMessage showMessage,
                                                        const AppRuntime* runtime, Opener opener) {
    const AppRuntime& current = runtime ? *runtime : AppRuntime::Current();
    if (current.Profile() == WindowPresentationProfile::Container) {
        showMessage("Cannot open browser",
                    "This link cannot be opened inside a container. Open it in your browser:\n" + url);
        co_return;
    }
    bool opened = false;
    try {
        const std::string uri = CheckedUri(url);
        if (opener) {
            opened = co_await opener(uri);
        } else {
            SpawnDetachedProcess({"xdg-open", uri});
            opened = true;
        }
    } catch (const std::exception& e) {
        LogException(spdlog::level::warn, "Could not open a link in the browser.", e);
    }
    if (!opened) {
        showMessage("Could not open browser", "Open this link in your browser:\n" + url);
    }
}

}  // namespace brevantix
