#pragma once
// A recording fake of a desktop command (xdg-open, wmctrl, ...): while alive, a folder with an executable script of
// that name leads PATH; each run of it writes its arguments, one per line and then a line "--end--", into a FIFO
// that WaitForCall reads. Hidden() gives a PATH under which the command is not installed at all.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/testkit/temp_dir.hpp"

namespace brevantix::testkit {

class FakeCommand {
public:
    explicit FakeCommand(const std::string& name) : m_fifo(m_dir / "calls") {
        if (mkfifo(m_fifo.c_str(), 0600) != 0) {
            throw std::runtime_error("mkfifo failed");
        }
        // Opened before any writer: the script's open then never blocks, and no call is lost.
        m_reader = open(m_fifo.c_str(), O_RDONLY | O_NONBLOCK);
        m_keepOpen = open(m_fifo.c_str(), O_WRONLY | O_NONBLOCK);
        const auto bin = m_dir / "bin";
        std::filesystem::create_directories(bin);
        // One write per run (well under PIPE_BUF), so runs at the same time never interleave their lines.
        WriteFile(bin / name, "#!/bin/sh\nr=\nfor a in \"$@\"; do r=\"$r$a\n\"; done\nprintf '%s--end--\\n' \"$r\" > '" +
                                  m_fifo.string() + "'\n");
        std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
        const char* path = std::getenv("PATH");
        m_savedPath = path ? path : "";
        setenv("PATH", (bin.string() + ":" + m_savedPath).c_str(), 1);
    }
    ~FakeCommand() {
        setenv("PATH", m_savedPath.c_str(), 1);
        close(m_reader);
        close(m_keepOpen);
    }
    FakeCommand(const FakeCommand&) = delete;
    FakeCommand& operator=(const FakeCommand&) = delete;

    // The arguments of the next run, or none when there was none within `timeout`.
    std::optional<std::vector<std::string>> WaitForCall(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto call = TakeCall()) {
                return call;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                     std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return std::nullopt;
            }
            pollfd fd{m_reader, POLLIN, 0};
            poll(&fd, 1, static_cast<int>(left.count()));
            char buffer[4096];
            const ssize_t count = read(m_reader, buffer, sizeof buffer);
            if (count > 0) {
                m_pending.append(buffer, static_cast<std::size_t>(count));
            }
        }
    }

    // PATH without any folder that holds `name`, for "not installed" runs; the caller sets and restores it.
    static std::string PathWithout(const std::string& name) {
        const char* path = std::getenv("PATH");
        std::string kept;
        std::string rest = path ? path : "";
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            const std::string folder = rest.substr(0, colon);
            rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
            if (!folder.empty() && !std::filesystem::exists(std::filesystem::path(folder) / name)) {
                kept += (kept.empty() ? "" : ":") + folder;
            }
        }
        return kept;
    }

private:
    std::optional<std::vector<std::string>> TakeCall() {
        const auto end = m_pending.find("--end--\n");
        if (end == std::string::npos) {
            return std::nullopt;
        }
        std::vector<std::string> args;
        std::size_t start = 0;
        while (start < end) {
            const auto lineEnd = m_pending.find('\n', start);
            args.push_back(m_pending.substr(start, lineEnd - start));
            start = lineEnd + 1;
        }
        m_pending.erase(0, end + 8);
        return args;
    }

    TempDir m_dir;
    std::filesystem::path m_fifo;
    int m_reader = -1;
    int m_keepOpen = -1;
    std::string m_savedPath;
    std::string m_pending;
};

// Sets an environment variable (or unsets it for none) for the life of the object.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::optional<std::string>& value) : m_name(name) {
        if (const char* old = std::getenv(name)) {
            m_saved = old;
        }
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnvironment() {
        if (m_saved) {
            setenv(m_name.c_str(), m_saved->c_str(), 1);
        } else {
            unsetenv(m_name.c_str());
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_saved;
};

}  // namespace brevantix::testkit
