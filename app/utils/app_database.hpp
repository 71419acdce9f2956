#pragma once
#include <optional>
#include <string>

#include "engine/store/database_manager.hpp"

namespace brevantix {

// The database of a store call: the given connection string, or the application database's.
inline const std::string& StoreConnectionString(const std::optional<std::string>& connectionString) {
    return connectionString ? *connectionString : DatabaseManager::ConnectionString();
}

}  // namespace brevantix
