#pragma once
// An immediate transaction (the write lock is taken when it begins) on one connection that rolls back unless it
// was committed. Used by one thread, like its connection.
#include "engine/store/sqlite.hpp"

namespace brevantix {

class ImmediateTransaction {
public:
    explicit ImmediateTransaction(SqliteConnection& connection) : m_connection(connection) {
        m_connection.ExecuteScript("BEGIN IMMEDIATE;");
    }
    ~ImmediateTransaction() {
        if (m_open) {
            try {
                m_connection.ExecuteScript("ROLLBACK;");
            } catch (...) {
                // SQLite may have rolled back already (some errors end the transaction); closing the connection
                // rolls back whatever is left.
            }
        }
    }
    ImmediateTransaction(const ImmediateTransaction&) = delete;
    ImmediateTransaction& operator=(const ImmediateTransaction&) = delete;

    void Commit() {
        m_connection.ExecuteScript("COMMIT;");
        m_open = false;
    }

private:
    SqliteConnection& m_connection;
    bool m_open = true;
};

}  // namespace brevantix
