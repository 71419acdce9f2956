#pragma once
// The access mode stored with a hub project; also the state of HubAccessModeMachine.
#include <cstdint>
#include <string_view>

namespace brevantix {

enum class HubAccessMode : std::int32_t { Permissive = 0, Restrictive = 1 };

inline std::string_view EnumName(HubAccessMode value) {
    switch (value) {
        case HubAccessMode::Permissive:
            return "Permissive";
        case HubAccessMode::Restrictive:
            return "Restrictive";
    }
    return {};
}

}  // namespace brevantix
