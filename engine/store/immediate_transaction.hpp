#pragma once
// The one transaction guard: begins on construction and rolls back unless it was committed. Immediate (the
// default) takes SQLite's write lock when it begins, so a read-modify-write cannot interleave with another writer
// (a competing connection waits under its busy timeout); Read begins a plain transaction for a consistent view
// over several reads. Used by one thread, like its connection.
#include "engine/store/sqlite.hpp"

namespace brevantix {

class ImmediateTransaction {
public:
    enum class Kind { Immediate, Read };

    explicit ImmediateTransaction(SqliteConnection& connection, Kind kind = Kind::Immediate)
        : m_connection(connection) {
        m_connection.ExecuteScript(kind == Kind::Immediate ? "BEGIN IMMEDIATE;" : "BEGIN;");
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
