#pragma once
// A migrated application database in a fresh temporary folder, for the settings and store tests.
#include <gtest/gtest.h>

#include "engine/store/database_manager.hpp"
#include "tests/store/store_fixture.hpp"

namespace brevantix::apptest {

class AppDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override { DatabaseManager::Migrate(m_db.ConnectionString()); }

    const std::string& Cs() const { return m_db.ConnectionString(); }
    // The stored settings document's member as JSON text ("<null>" when the member is absent).
    std::string Stored(const std::string& member) const {
        return m_db.Scalar("SELECT json_extract(Value, '$." + member + "') FROM KeyValueStore WHERE Key='AppConfig'");
    }

    storetest::TempDatabase m_db;
};

}  // namespace brevantix::apptest
