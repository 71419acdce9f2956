// A process killed between the statements of an activity or retry transaction leaves the database as it was, and
// a restarted process completes the operation. The test runs its own program again as a child that performs one
// operation and is killed with SIGKILL at the named step.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "engine/hub/hub_activity_store.hpp"
#include "engine/hub/hub_post_webhook_retry_store.hpp"
#include "tests/hub/hub_activity_fixture.hpp"

// POSIX leaves this variable for the program to declare; KillAt copies it into the child's
// environment.
extern char** environ;

namespace brevantix::hub_activity_crash_test {
namespace {

using hub_test::kSecond;
using hub_test::NumberedId;

// KillAt hands the child its whole task through these five variables. The child tests only the
// database variable for null and relies on the other four being set along with it.
constexpr const char* kDbVariable = "BREVANTIX_HUB_CRASH_DB";
constexpr const char* kOperationVariable = "BREVANTIX_HUB_CRASH_OPERATION";
constexpr const char* kStepVariable = "BREVANTIX_HUB_CRASH_STEP";
constexpr const char* kNowVariable = "BREVANTIX_HUB_CRASH_NOW";
constexpr const char* kProjectVariable = "BREVANTIX_HUB_CRASH_PROJECT";
constexpr const char* kRetryKey = "t/post-1";

// The entries both processes write, built from the same inputs.
HubActivityEntry Completion(Guid project, DateTimeOffset now) {
    HubActivityEntry entry = HubActivityEntry::Create("done", project, "Upload completed");
    entry.OccurredAtUtc = now;
    entry.Severity = HubActivitySeverity::Success;
    // Must name the same transfer as the owner row stored by the test, because the store refuses
    // an entry of another transfer.
    entry.TransferId = NumberedId(1);
    return entry;
}
HubActivityEntry FailedWebhook(Guid project, DateTimeOffset now) {
    HubActivityEntry entry = HubActivityEntry::Create(kRetryKey, project, "Post-transfer webhook failed");
    entry.OccurredAtUtc = now;
    entry.Category = HubActivityCategory::Webhook;
    entry.Severity = HubActivitySeverity::Error;
    entry.Kind = HubActivityKind::WebhookDeliveryFailed;
    entry.WebhookPhase = HubActivityWebhookPhase::PostTransfer;
    return entry;
}
HubActivityEntry Delivered(Guid project, DateTimeOffset now) {
    // The suffix makes this an attempt of the failed entry: the store finds attempts by the
    // original key followed by "/retry/".
    HubActivityEntry entry = HubActivityEntry::Create(std::string(kRetryKey) + "/retry/1", project, "Delivered");
    entry.OccurredAtUtc = now;
    entry.Category = HubActivityCategory::Webhook;
    entry.Severity = HubActivitySeverity::Success;
    entry.Kind = HubActivityKind::WebhookDelivered;
    return entry;
}

// Runs `operation` on stores over `connectionString` at `now`; both processes call it.
void Perform(storetest::Worker& worker, const std::string& connectionString, const std::string& operation, Guid project,
             DateTimeOffset now) {
    HubActivityStore activity(connectionString);
    HubTransferStore sessions(connectionString);
    HubPostWebhookRetryStore retries(connectionString);
    if (operation == "finish-owner" || operation == "remove-pending") {
        // The row is read from the database and not rebuilt, because the swap is refused when the
        // record differs from what is stored.
        const auto owner = worker.Run(sessions.GetAsync(NumberedId(1), HubTransferSide::Owner));
        ASSERT_TRUE(owner) << "no owner row";
        ASSERT_TRUE(worker.Run(operation == "finish-owner"
                                   ? activity.FinishOwnerAsync(*owner, Completion(project, now))
                                   : activity.RemovePendingAsync(*owner, {}, Completion(project, now))));
    } else if (operation == "save-retry") {
        worker.Run(retries.SaveAsync(FailedWebhook(project, now), "https://hooks.example.test/", "{}"));
    } else if (operation == "finish-retry") {
        // The claim takes a lease of 60 seconds counted from `now`. It is a step of its own before
        // FinishAsync, which needs the claim it returned.
        const auto claim = worker.Run(retries.TryClaimAsync(project, kRetryKey, now));
        ASSERT_TRUE(claim);
        ASSERT_TRUE(worker.Run(retries.FinishAsync(*claim, Delivered(project, now), true)));
    } else {
        FAIL() << "unknown operation " << operation;
    }
}

// The child: killed at the step, so it never reports.
TEST(HubActivityCrashChild, DISABLED_Run) {
    const char* db = std::getenv(kDbVariable);
    // The DISABLED_ prefix keeps this out of ordinary runs; when someone runs disabled tests by
    // hand the variable is missing, and the test skips instead of killing the runner.
    if (db == nullptr) GTEST_SKIP() << "runs only as the child of the crash tests";
    const std::string step = std::getenv(kStepVariable);
    const auto kill = [step](std::string_view reached) {
        // SIGKILL cannot be caught, so no destructor, rollback or flush runs after it and the
        // database is left exactly as a crash would leave it.
        if (reached == step) ::kill(::getpid(), SIGKILL);
    };
    // The hooks are static and are set before Perform, because Perform builds the stores itself
    // and runs the operation at once.
    HubActivityStore::AtStepForTest = kill;
    HubPostWebhookRetryStore::AtStepForTest = kill;
    storetest::Worker worker;
    // The parent's manual clock does not exist in this process, so its time arrives as UTC ticks
    // and both processes work at the same instant.
    Perform(worker, db, std::getenv(kOperationVariable), Guid::Parse(std::getenv(kProjectVariable)),
            DateTimeOffset{std::stoll(std::getenv(kNowVariable)), 0});
    // Reached when no hook call matched, for example after a step was renamed. The child then ends
    // normally, which KillAt reports together with this text from the log.
    ADD_FAILURE() << "the step " << step << " was not reached";
}

class HubActivityCrashTest : public hub_test::HubActivityFixture {
protected:
    // Creating the project here works because the base constructor has already migrated the
    // database.
    HubActivityCrashTest() : m_project(CreateProject()) {}

    // Runs the child until it is killed at `step`; fails when it ends any other way.
    void KillAt(const std::string& operation, const std::string& step) {
        // The task's variables stand ahead of the copied environment, so a getenv that takes the
        // first match finds them even if the parent has one of the same name.
        std::vector<std::string> environment{
            std::string(kDbVariable) + "=" + m_db.ConnectionString(), std::string(kOperationVariable) + "=" + operation,
            std::string(kStepVariable) + "=" + step, std::string(kNowVariable) + "=" + std::to_string(Now().UtcTicks()),
            std::string(kProjectVariable) + "=" + m_project.ToString()};
        for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
        std::vector<char*> envp;
        // Pointers are taken only once the vector is complete; adding a string later could move
        // the others and leave envp dangling.
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        // On Linux this resolves to the running test binary, whatever name or directory it was
        // started from.
        std::string program = "/proc/self/exe";
        std::string filter = "--gtest_filter=HubActivityCrashChild.DISABLED_Run";
        std::string disabled = "--gtest_also_run_disabled_tests";
        char* argv[] = {program.data(), filter.data(), disabled.data(), nullptr};

        const std::string log = (m_db.Dir() / "child.log").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Spawn actions run in the order they were added. Duplicated before the file was opened,
        // stderr would go to the parent's stdout and be lost from the log.
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        pid_t child = 0;
        const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // Has to stop here when the spawn failed: the pid would still be 0, and waitpid and kill
        // both take 0 to mean the whole process group.
        ASSERT_EQ(spawned, 0);

        // waitpid has no time limit, so it runs on a second thread while this one waits for at
        // most 60 seconds. A signal that interrupts the wait only restarts it.
        auto ended = std::async(std::launch::async, [child] {
            int status = 0;
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            return status;
        });
        if (ended.wait_for(std::chrono::seconds(60)) != std::future_status::ready) ::kill(child, SIGKILL);
        const int status = ended.get();
        std::stringstream output;
        output << std::ifstream(log).rdbuf();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << operation << " at " << step << " was not killed there:\n"
            << output.str();
    }

    // The restarted process: the same operation on new stores.
    void Restart(const std::string& operation, DateTimeOffset now) {
        // No step hook is set in this process, so the operation runs to its end.
        Perform(m_worker, m_db.ConnectionString(), operation, m_project, now);
    }

    // Clears what one loop case wrote. The project row stays, so m_project remains valid for the
    // next case.
    void Reset() {
        m_db.Exec(
            "DELETE FROM HubActivity; DELETE FROM HubTransferSessions; DELETE FROM HubTransferRemovals; "
            "DELETE FROM HubPostWebhookRetries;");
    }
    std::string Count(const std::string& table) const { return m_db.Scalar("SELECT COUNT(*) FROM " + table + ";"); }

    Guid m_project;
};

TEST_F(HubActivityCrashTest, AKilledOwnerSwapLeavesTheSessionRowAndARestartCompletesIt) {
    for (const std::string operation : {"finish-owner", "remove-pending"}) {
        for (const std::string step : {"session-deleted", "removal-written", "entry-written"}) {
            // Keeps three of the six pairs. For finish-owner the test is true only at
            // removal-written, so session-deleted and entry-written run; for remove-pending it is
            // false only at removal-written, so just that step runs.
            if ((operation == "finish-owner") == (step == "removal-written")) continue;
            SCOPED_TRACE(operation + " killed at " + step);
            Reset();
            // Failed is a state that both operations accept; RemovePendingAsync would turn down a
            // paused or transferring row.
            StoreOwnerRow(1, m_project, HubTransferLifecycle::Failed);
            const auto before = Tables();
            KillAt(operation, step);
            // Tables covers the log, the sessions, the removals and the retry rows, so a half-done
            // swap shows up in whichever table it touched.
            EXPECT_EQ(Tables(), before);

            Restart(operation, Now());
            EXPECT_FALSE(Run(m_sessions.GetAsync(NumberedId(1), HubTransferSide::Owner)));
            EXPECT_EQ(Json("done", "$.Summary"), "Upload completed");
            EXPECT_EQ(Count("HubTransferRemovals"), operation == "remove-pending" ? "1" : "0");
        }
    }
}

TEST_F(HubActivityCrashTest, AKilledSaveWritesNeitherTheEntryNorTheRequest) {
    KillAt("save-retry", "entry-written");
    // Both counts at zero after a kill in the middle of the save show that the entry and its
    // request share one transaction.
    EXPECT_EQ(Count("HubActivity"), "0");
    EXPECT_EQ(Count("HubPostWebhookRetries"), "0");
    Restart("save-retry", Now());
    EXPECT_EQ(Count("HubActivity"), "1");
    EXPECT_EQ(Count("HubPostWebhookRetries"), "1");
}

TEST_F(HubActivityCrashTest, AKilledFinishKeepsTheDeadClaimUntilItRunsOut) {
    for (const std::string step : {"claim-cleared", "entry-rewritten"}) {
        SCOPED_TRACE(step);
        Reset();
        Run(m_retries.SaveAsync(FailedWebhook(m_project, Now()), "https://hooks.example.test/", "{}"));
        // The stored document of the failed entry, taken before any retry has touched it.
        const std::string saved = Stored(kRetryKey);
        KillAt("finish-retry", step);
        // The child's claim committed before it began to finish; nothing of the finish did.
        EXPECT_EQ(Stored(kRetryKey), saved);
        EXPECT_EQ(Count("HubActivity"), "1");
        // The child ran at the parent's Now(), so its lease ends 60 seconds after that, and the
        // killed finish has not cleared it.
        EXPECT_EQ(m_db.Scalar("SELECT LeaseUntilUtc FROM HubPostWebhookRetries;"),
                  FormatRoundTrip(Now().UtcTicks() + 60 * kSecond));

        // A negative count means later: at 59 seconds the lease has one second left and the claim
        // is refused. At 60 seconds its end equals `now`, and the restarted process can claim
        // again.
        EXPECT_FALSE(Run(m_retries.TryClaimAsync(m_project, kRetryKey, Ago(-59 * kSecond))));
        Restart("finish-retry", Ago(-60 * kSecond));
        EXPECT_EQ(Json(kRetryKey, "$.webhook_last_retry_kind"), "13");
        // The finish writes the outcome into the failed entry and adds the attempt as an entry of
        // its own, which makes two.
        EXPECT_EQ(Count("HubActivity"), "2");
    }
}

}  // namespace
}  // namespace brevantix::hub_activity_crash_test
