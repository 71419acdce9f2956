#pragma once
// Reading environment variables through a seam, so that code which fixes its values once per process can be
// tested with any environment.
#include <functional>
#include <optional>
#include <string>

namespace brevantix {

// The value of a variable, or none when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment (getenv). Safe from any thread as long as nobody changes the environment.
const EnvironmentLookup& ProcessEnvironment();

}  // namespace brevantix
