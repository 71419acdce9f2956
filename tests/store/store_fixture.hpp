#pragma once
// Shared set-up of the store tests: a database file in a fresh temporary folder, and a worker
// pool to run the stores' awaitables on.
#include <sqlite3.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/async/worker_pool.hpp"

#include "engine/store/migration_runner.hpp"
#include "engine/store/sqlite.hpp"
#include "tests/testkit/async_run.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::storetest {

class TempDatabase {
public:
    TempDatabase() : m_path((m_dir / "brevantix.db").string()), m_connectionString(FormatConnectionString(m_path)) {}

    const std::string& Path() const { return m_path; }
    const std::string& ConnectionString() const { return m_connectionString; }
    const testkit::TempDir& Dir() const { return m_dir; }

    void Exec(const std::string& sql) const {
        SqliteConnection connection(m_connectionString);
        connection.ExecuteScript(sql);
    }

    // First column of the first row as text ("<null>" for NULL, "<none>" without a row).
    std::string Scalar(const std::string& sql) const {
        SqliteConnection connection(m_connectionString);
        SqliteStatement statement(connection, sql);
        statement.Bind(nullptr);
        if (!statement.Step()) return "<none>";
        const auto row = statement.Row();
        return row.IsNull(0) ? "<null>" : row.GetString(0);
    }

    std::vector<std::string> Column(const std::string& sql) const {
        SqliteConnection connection(m_connectionString);
        SqliteStatement statement(connection, sql);
        statement.Bind(nullptr);
        std::vector<std::string> values;
        while (statement.Step()) {
            const auto row = statement.Row();
            values.push_back(row.IsNull(0) ? "<null>" : row.GetString(0));
        }
        return values;
    }

    // Runs the embedded scripts whose names sort at or before "Script<last>".
    void MigrateThrough(const std::string& last) const {
        std::vector<EmbeddedResource> scripts;
        for (const auto& s : EmbeddedMigrationScripts()) {
            const std::string name(s.Name.substr(MigrationRunner::NamePrefix.size()));
            if (name.substr(0, 10) <= "Script" + last) scripts.push_back(s);
        }
        MigrationRunner::Run(m_connectionString, scripts);
    }

private:
    testkit::TempDir m_dir;
    std::string m_path;
    std::string m_connectionString;
};

// One worker thread, so "not the worker thread" and "back on the worker thread" are exact.
class Worker {
public:
    Worker() { m_id = Run(CurrentThreadAsync()); }

    template <class T>
    T Run(boost::asio::awaitable<T> operation) {
        return testkit::RunAwaitable(m_pool.GetExecutor(), std::move(operation));
    }
    std::thread::id ThreadId() const { return m_id; }
    boost::asio::any_io_executor Executor() { return m_pool.GetExecutor(); }

    // Holds the database's write lock from another connection while `operation` waits for it on
    // the worker, and checks that the worker thread stays free meanwhile: an awaitable that
    // blocked the worker on SQLite would keep the posted probe from running.
    void ExpectWorkerFreeWhileLocked(const TempDatabase& db, boost::asio::awaitable<void> operation) {
        SqliteConnection holder(db.ConnectionString());
        holder.ExecuteScript("BEGIN IMMEDIATE;");
        auto done = boost::asio::co_spawn(m_pool.GetExecutor(), std::move(operation), boost::asio::use_future);
        std::promise<void> probe;
        boost::asio::post(m_pool.GetExecutor(), [&probe] { probe.set_value(); });
        EXPECT_EQ(probe.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready)
            << "the worker thread was blocked";
        EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
            << "the operation did not wait for the lock";
        holder.ExecuteScript("COMMIT;");
        ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        done.get();
    }

private:
    static boost::asio::awaitable<std::thread::id> CurrentThreadAsync() { co_return std::this_thread::get_id(); }

    WorkerPool m_pool{1};
    std::thread::id m_id;
};

}  // namespace brevantix::storetest
