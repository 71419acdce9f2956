/*
 * Wraps getenv in one shared function object; a variable set to nothing gives an empty string, an
 * unset one gives nullopt.
 */
#include "app/utils/environment.hpp"

#include <cstdlib>

namespace brevantix {

const EnvironmentLookup& ProcessEnvironment() {
    static const EnvironmentLookup lookup = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) {
            return std::nullopt;
        }
        return std::string(value);
    };
    return lookup;
}

}  // namespace brevantix
