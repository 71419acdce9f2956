#pragma once
// The role of one side of a Quick Transfer room: the creating side (Server) or the joining side (Client). Stored as
// its number in the reconnect history.
#include <cstdint>

namespace brevantix {

enum class Role : std::int32_t { Server = 0, Client = 1 };

}  // namespace brevantix
