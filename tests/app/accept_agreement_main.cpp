// Prepares the database of the current HOME as if the user had accepted the end-user agreement, so that the
// application starts in the lobby.
#include <cstdio>
#include <exception>

#include "app/utils/app_config.hpp"
#include "app/utils/data_store.hpp"
#include "app/utils/eula_content.hpp"
#include "engine/store/database_manager.hpp"

int main() {
    using namespace brevantix;
    try {
        DatabaseManager::InitializeDatabase();
        AppConfig config = DataStore::Load();
        config.AcceptedEulaHash = EulaContent::GetHash();
        return DataStore::Save(config, DataStore::ScopeAll) ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
