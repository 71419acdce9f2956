#pragma once
// Opening a web link for the user: in the browser through the desktop's default handler (xdg-open, no shell),
// or, where that is not possible, a message with the link so that the user can copy it. Only http, https and
// mailto links are ever handed to the desktop.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace brevantix {

class AppRuntime;

// The schemes a link shown by the application may open with: http, https and mailto (letter case ignored).
bool IsOpenableLinkScheme(std::string_view scheme);
// Why `url` is no absolute http, https or mailto link that may be opened (no control or space characters; a host
// for http and https, an address for mailto), or null when it is one.
const char* OpenableLinkProblem(std::string_view url);
// Whether `url` is an absolute http or https link that may be opened (OpenableLinkProblem finds nothing).
bool IsOpenableWebLink(std::string_view url);

class BrowserLauncher {
public:
    using ShowMessage = std::function<void(const std::string& title, const std::string& text)>;
    // Opens a URI; true when it did.
    using Opener = std::function<boost::asio::awaitable<bool>(const std::string& uri)>;

    // Never throws: every failure ends in the message with the link. No runtime: the process's one. No opener:
    // xdg-open, where success means the process started.
    static boost::asio::awaitable<void> OpenAsync(std::string url, ShowMessage showMessage,
                                                  const AppRuntime* runtime = nullptr, Opener opener = {});
};

}  // namespace brevantix
