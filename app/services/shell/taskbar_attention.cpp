#include "app/services/shell/taskbar_attention.hpp"

#include <spdlog/spdlog.h>

#include "engine/core/child_process.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/logging.hpp"

namespace brevantix {

const std::vector<std::string>& TaskbarAttention::Command() {
    static const std::vector<std::string> command = {"wmctrl", "-r", ":ACTIVE:", "-b", "add,demands_attention"};
    return command;
}

void TaskbarAttention::Flash() noexcept {
    try {
        spdlog::info("[TaskbarAttention] Requesting user attention.");
        try {
            SpawnDetachedProcess(Command());
        } catch (const IOException& e) {
            spdlog::debug("[TaskbarAttention] Could not run {}: {}", Command().front(), e.what());
        } catch (const UnauthorizedAccessException& e) {
            spdlog::debug("[TaskbarAttention] Could not run {}: {}", Command().front(), e.what());
        }
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[TaskbarAttention] Failed to request user attention.", e);
    } catch (...) {
        spdlog::error("[TaskbarAttention] Failed to request user attention.");
    }
}

}  // namespace brevantix
