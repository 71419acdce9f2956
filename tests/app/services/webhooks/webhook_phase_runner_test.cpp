/*
 * Runs both webhook phases of WebhookPhaseRunner, the approval before a transfer and the notice
 * after it, against a scripted local endpoint, and checks who is told what and in which order. The
 * observers and the peer channel append to one shared CallLog, so a single list of strings fixes
 * the order across all of them. Most outcome tests are tables: a row scripts the endpoint's answer
 * for its own path, runs the phase and compares the log, the result and the number of requests.
 * The other tests cover payload contents, the check of the published mapping, the rejection text,
 * cancellation, errors and the thread on which a phase resumes.
 */
#include "app/services/webhooks/webhook_phase_runner.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "engine/batch/top_level_transfer_selection.hpp"
#include "engine/core/errors.hpp"
#include "engine/receive/receive_collisions.hpp"
#include "tests/app/services/webhooks/webhook_fixture.hpp"
#include "tests/testkit/log_capture.hpp"
#include "tests/testkit/manual_clock.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::webhook_phase_runner_test {
namespace {

using Log = std::vector<std::string>;

// Expected for any scripted error answer, whatever its body: the "Down for maintenance" text of a
// failing post answer must not show up in the log.
constexpr const char* kHttp500 = "The workspace webhook returned HTTP 500 (Internal Server Error).";
// The text expected when a post answer rejects without a message of its own. A message such as
// "Checksum mismatch" replaces it entirely.
constexpr const char* kReviewNeeded = "## Review needed\n\nWe received your files, but something was wrong with them.";

// What the observer and the peer channel were told, in order, and on which threads.
class CallLog {
public:
    // The thread id is stored with the entry under the same lock, so Threads() covers exactly the
    // calls that Entries() lists. A phase that hopped threads would leave two ids in the set.
    void Add(std::string entry) {
        std::lock_guard lock(m_mutex);
        m_entries.push_back(std::move(entry));
        m_threads.insert(std::this_thread::get_id());
    }
    // Returns a copy made under the lock, so a test can compare it without holding a reference
    // into a vector that may still grow.
    Log Entries() const {
        std::lock_guard lock(m_mutex);
        return m_entries;
    }
    std::set<std::thread::id> Threads() const {
        std::lock_guard lock(m_mutex);
        return m_threads;
    }

private:
    mutable std::mutex m_mutex;
    Log m_entries;
    std::set<std::thread::id> m_threads;
};

std::string Text(const std::optional<std::string>& text) { return text.value_or("<none>"); }

// The observer of a Quick Transfer: the phase interface only.
class QuickObserver : public IWebhookPhaseObserver {
public:
    explicit QuickObserver(CallLog& log) : m_log(log) {}
    void PreCheckBegan() override { m_log.Add("O PreCheckBegan"); }
    void PreCheckEnded() override { m_log.Add("O PreCheckEnded"); }
    void SetStatus(const std::string& text) override { m_log.Add("O SetStatus(" + text + ")"); }
    // A detail is appended after a "|" only when there is one. The expected entries for rejections
    // contain no such part, so they also require that the runner passes no detail.
    void PreRejected(const std::string& markdown, const std::optional<std::string>& detail) override {
        m_log.Add("O PreRejected(" + markdown + (detail ? "|" + *detail : "") + ")");
    }
    void PrePartiallyAccepted(const std::string& markdown) override {
        m_log.Add("O PrePartiallyAccepted(" + markdown + ")");
    }
    void PreApprovalFailed() override { m_log.Add("O PreApprovalFailed"); }
    void PostBegan() override { m_log.Add("O PostBegan"); }
    void PostEnded() override { m_log.Add("O PostEnded"); }
    void PostAccepted(const std::optional<std::string>& markdown) override {
        m_log.Add("O PostAccepted(" + Text(markdown) + ")");
    }
    void PostDeliveryFailed(const std::string& error) override { m_log.Add("O PostDeliveryFailed(" + error + ")"); }
    void PostRejected(const std::string& markdown) override { m_log.Add("O PostRejected(" + markdown + ")"); }

protected:
    // Protected so that HubObserver writes its extra entries to the same log, in sequence with the
    // phase calls. It is a reference, so the CallLog must outlive the observer.
    CallLog& m_log;
};

// The observer of a hub owner: also the diagnostics and the retention of failed post calls.
class HubObserver final : public QuickObserver, public IWebhookDiagnosticObserver, public IWebhookPostFailureObserver {
public:
    using QuickObserver::QuickObserver;
    void PreAcceptedWithMessage(const std::string& markdown) override {
        m_log.Add("D PreAcceptedWithMessage(" + markdown + ")");
    }
    void RecordDeliveryFailure(const std::string& phaseKey, const std::string& title,
                               const std::string& detail) override {
        m_log.Add("D RecordDeliveryFailure(" + phaseKey + "|" + title + "|" + detail + ")");
    }
    // The arguments arrive by value, so the coroutine owns them and can move them into Retained.
    // The log line comes first because it reads payload.WebhookType, which the move on the next
    // line may empty.
    boost::asio::awaitable<void> RetainPostFailureAsync(std::string webhookUrl, WebhookTransferPayload payload,
                                                        WebhookNotificationResult result) override {
        m_log.Add("F RetainPostFailure(" + payload.WebhookType.value_or("") + ")");
        Retained = {std::move(webhookUrl), std::move(payload), std::move(result)};
        co_return;
    }

    // Filled from a braced list in RetainPostFailureAsync, so the order of the fields must stay
    // url, payload, result.
    struct Retention {
        std::string Url;
        WebhookTransferPayload Payload;
        WebhookNotificationResult Result;
    };
    // Empty until a post call fails with this observer attached. A second failure would overwrite
    // the first, which is enough here because each test run uses a fresh Recorder.
    std::optional<Retention> Retained;
};

// Records each message after checking that it encodes as a "WEBHOOK:" message.
class RecordingChannel final : public IWebhookPeerChannel {
public:
    // With failOn set, sending that one state throws, which stands for a control stream that broke
    // at that moment. The default nullopt compares unequal to every state, so nothing fails.
    explicit RecordingChannel(CallLog& log, std::optional<PeerWebhookState> failOn = std::nullopt)
        : m_log(log), m_failOn(failOn) {}
    boost::asio::awaitable<void> SendStateAsync(PeerWebhookState state, std::optional<std::string> markdown) override {
        // Thrown before the entry is added, so a failed send leaves no "peer" line in the log.
        if (state == m_failOn) throw IOException("The control stream is closed.");
        // The encoded text is dropped; only whether encoding throws matters. A message that cannot
        // be encoded would end the phase with an exception instead of a log entry.
        PeerWebhookMessage::Encode(PeerWebhookMessage{state, markdown});
        m_log.Add("peer " + std::string(EnumName(state)) + "(" + Text(markdown) + ")");
        co_return;
    }

private:
    CallLog& m_log;
    std::optional<PeerWebhookState> m_failOn;
};

// One log, with an observer of each kind and a peer channel writing to it.
struct Recorder {
    // Inside this struct the name Log means the CallLog member, not the vector alias. It is
    // declared before the observers and the channel, which hold references to it, so it is built
    // first and destroyed last.
    explicit Recorder(std::optional<PeerWebhookState> failOn = std::nullopt) : Channel(Log, failOn) {}
    CallLog Log;
    HubObserver Hub{Log};
    QuickObserver Quick{Log};
    RecordingChannel Channel;

    // Both observers are handed out as the plain phase interface. The runner therefore has to find
    // the diagnostic and retention interfaces on the object itself, and the hub rows of the tables
    // fail if it does not.
    IWebhookPhaseObserver& Observer(bool hub) { return hub ? static_cast<IWebhookPhaseObserver&>(Hub) : Quick; }
};

// Lays the files end to end in the virtual byte range: each starts at the running total and ends
// at that total plus its length. For Offer() this gives 0 to 10, 10 to 30 and 30 to 35, with a
// total of 35. The start and end must be computed before the total is advanced.
NetworkManifest Manifest(const std::vector<std::pair<std::string, std::int64_t>>& files) {
    NetworkManifest manifest;
    manifest.BatchId = std::string(64, 'b');
    for (const auto& [path, length] : files) {
        manifest.Files.push_back({path, length, manifest.TotalVirtualBytes, manifest.TotalVirtualBytes + length, {}});
        manifest.TotalVirtualBytes += length;
    }
    return manifest;
}

// Three files but two top-level items, since both pictures lie in Photos. That lets a test reject
// a whole folder and still keep a file, or reject the file and keep the folder.
NetworkManifest Offer() { return Manifest({{"Photos/a.jpg", 10}, {"Photos/b.jpg", 20}, {"notes.txt", 5}}); }

std::vector<std::string> Paths(const NetworkManifest& manifest) {
    std::vector<std::string> paths;
    for (const auto& file : manifest.Files) paths.push_back(file.RelativePath);
    return paths;
}

// The published form of Offer() in `folder`: notes.txt renamed because one existed.
TransferFinalizationResult Published(const std::string& folder) {
    TransferFinalizationResult result;
    result.DestinationPath = folder;
    result.Files = std::vector<FinalizedTransferFile>{
        {"Photos/a.jpg", "Photos/a.jpg", 10}, {"Photos/b.jpg", "Photos/b.jpg", 20}, {"notes.txt", "notes (1).txt", 5}};
    result.Directories = std::vector<FinalizedTransferDirectory>{{"Photos", "Photos"}};
    return result;
}

// Runs an awaitable on a thread of its own; every continuation of the phase must come back to it.
template <class T>
std::pair<T, std::thread::id> RunOnOwnThread(std::function<boost::asio::awaitable<T>()> operation) {
    boost::asio::io_context context;
    // Without the guard, run() could return on the new thread before co_spawn has queued any work,
    // and the phase would never start.
    auto guard = boost::asio::make_work_guard(context);
    std::thread thread([&] { context.run(); });
    auto future = boost::asio::co_spawn(context, operation(), boost::asio::use_future);
    // The wait is bounded so that a phase that hangs fails its test. The result is only noted
    // here; the thread must be stopped and joined before anything is thrown, since destroying a
    // joinable std::thread terminates the program.
    const bool ready = future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Read before join(), after which get_id() returns an id that stands for no thread.
    const auto id = thread.get_id();
    guard.reset();
    context.stop();
    thread.join();
    if (!ready) throw std::runtime_error("the phase did not finish in time");
    // get() also rethrows an exception that the phase ended with, so a failing phase reaches the
    // test as that exception.
    return {future.get(), id};
}

class WebhookPhaseRunnerTest : public ::testing::Test {
protected:
    // An enabled phase with a reachable URL. The counts repeat the sums of Offer(), 3 files and 10
    // + 20 + 5 = 35 bytes, and have to change with it. Collisions and the finalization result stay
    // unset, and tests fill them in as needed.
    WebhookTransferContext Context(const std::string& path) {
        WebhookTransferContext context;
        context.Enabled = true;
        context.WebhookUrl = m_server.Url(path);
        context.Manifest = Offer();
        context.FileCount = 3;
        context.TotalBytes = 35;
        context.SaveFolder = m_folder.Path().string();
        context.SenderEmail = "ann@example.com";
        context.ReceiverEmail = "bo@example.com";
        context.TransferType = "quick";
        return context;
    }

    // Adds the published mapping, which the post phase checks against the manifest before it sends
    // anything.
    WebhookTransferContext PostContext(const std::string& path) {
        auto context = Context(path);
        context.FinalizationResult = Published(m_folder.Path().string());
        return context;
    }

    // Runs a phase with the recorder's hub observer (or its Quick Transfer observer) and channel.
    WebhookPreCheckResult RunPre(const WebhookTransferContext& context, Recorder& recorder, bool hub = true,
                                 CancellationToken token = {}) {
        return m_server.Run(m_runner.RunPreAsync(context, recorder.Observer(hub), recorder.Channel, std::nullopt,
                                                 std::nullopt, token));
    }

    // Takes an optional context because a post phase may have none; an ordinary context converts
    // to it implicitly.
    bool RunPost(const std::optional<WebhookTransferContext>& context, Recorder& recorder, bool hub = true,
                 CancellationToken token = {}) {
        return m_server.Run(m_runner.RunPostAsync(context, recorder.Observer(hub), recorder.Channel, token));
    }

    testkit::TempDir m_folder;
    testing::WebhookStandIn m_server;
    // Built from the notifier of m_server, so it has to be declared after it.
    WebhookPhaseRunner m_runner{m_server.Notifier()};
};

// The log a Quick Transfer observer sees: the hub owner's without the optional interfaces.
Log WithoutOptionalCalls(const Log& log) {
    Log kept;
    for (const auto& entry : log) {
        if (!entry.starts_with("D ") && !entry.starts_with("F ")) kept.push_back(entry);
    }
    return kept;
}

Log Concat(std::initializer_list<Log> parts) {
    Log all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Every row runs twice, with the hub observer and then with the quick one. Besides the calls it
// checks the returned decision, the rejected items, the text and the manifest that is left to
// transfer.
TEST_F(WebhookPhaseRunnerTest, PreOutcomesCallTheObserverAndPeerInOrder) {
    const Log begin = {"O PreCheckBegan", "O SetStatus(Waiting for approval...)", "peer PreChecking(<none>)"};
    // Used for the outcomes that reach a decision: the status is cleared after the outcome was
    // announced. The two failure rows spell out their own ending, because there the status is
    // cleared before the peer is told.
    const Log end = {"O SetStatus()", "O PreCheckEnded"};
    const std::string approvalFailed = std::string("peer PreApprovalFailed(") +
                                       WebhookPhaseRunner::kPeerApprovalFailureMarkdown + ")";
    const std::string partly = "## Rejected items\n\n- Photos\n\nThe remaining items were approved and will be transferred.";
    const std::string partlyWithMessage = "## Rejected items\n\n- notes\\.txt\n\nText files stay home.";
    const std::string rejected = "## Rejected items\n\n- Photos\n- notes\\.txt\n\nNo.";
    const std::string allRejected = "## Rejected items\n\n- notes\\.txt\n- Photos\n\nThe transfer was not approved.";
    const std::vector<std::string> all = {"Photos/a.jpg", "Photos/b.jpg", "notes.txt"};
    struct Row {
        std::string Name;
        std::string Script;
        Log Calls;  // as the hub owner's observer hears them
        bool Accepted;
        std::vector<std::string> Rejected;
        std::optional<std::string> Markdown;
        bool Failure;
        std::vector<std::string> Remaining;
    };
    // Some rows hide a rule. A name rejected twice is listed once. An answer of "reject" that
    // names only Photos still rejects notes.txt as well. Accepting while rejecting every item
    // counts as a rejection and keeps the order of the answer, notes.txt before Photos. A
    // rejection text too long for the peer becomes an approval failure, and neither the observer
    // nor the peer hears a partial acceptance first. Both failures return the full manifest, but
    // with Accepted false.
    const std::vector<Row> rows = {
        {"accepted", R"("answer":"accept")", Concat({begin, end}), true, {}, std::nullopt, false, all},
        {"accepted with a message", R"("answer":"accept","error":"Have a nice day")",
         Concat({begin, {"D PreAcceptedWithMessage(Have a nice day)"}, end}), true, {}, std::nullopt, false, all},
        {"partly accepted", R"("answer":"accept","rejected_items":["Photos"])",
         Concat({begin, {"O PrePartiallyAccepted(" + partly + ")", "peer PrePartiallyAccepted(" + partly + ")"}, end}),
         true, {"Photos"}, partly, false, {"notes.txt"}},
        {"partly accepted with a message",
         R"("answer":"accept","rejected_items":["notes.txt","notes.txt"],"error":"Text files stay home.")",
         Concat({begin,
                 {"O PrePartiallyAccepted(" + partlyWithMessage + ")",
                  "peer PrePartiallyAccepted(" + partlyWithMessage + ")"},
                 end}),
         true, {"notes.txt"}, partlyWithMessage, false, {"Photos/a.jpg", "Photos/b.jpg"}},
        {"rejected", R"("answer":"reject","rejected_items":["Photos"],"error":"No.")",
         Concat({begin, {"O PreRejected(" + rejected + ")", "peer PreRejected(" + rejected + ")"}, end}), false,
         {"Photos", "notes.txt"}, rejected, false, {}},
        {"accepted with every item rejected", R"("answer":"accept","rejected_items":["notes.txt","Photos"])",
         Concat({begin, {"O PreRejected(" + allRejected + ")", "peer PreRejected(" + allRejected + ")"}, end}), false,
         {"notes.txt", "Photos"}, allRejected, false, {}},
        {"delivery failed", R"("answer":"error-html")",
         Concat({begin,
                 {std::string("D RecordDeliveryFailure(pre-delivery|Upload approval failed|") + kHttp500 + ")",
                  "O PreApprovalFailed", "O SetStatus()", approvalFailed, "O PreCheckEnded"}}),
         false, {}, std::nullopt, true, all},
        {"rejection text too long for the peer", R"("answer":"accept","rejected_items":["Photos"],"error_bytes":60000)",
         Concat({begin, {"O PreApprovalFailed", "O SetStatus()", approvalFailed, "O PreCheckEnded"}}), false, {},
         std::nullopt, true, all},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        // A path of its own per row keeps the scripted answers and the request counts of the rows
        // apart.
        const std::string path = "/webhooks/pre-" + std::to_string(i);
        m_server.Script(R"({"path":")" + path + "\"," + row.Script + "}");
        for (const bool hub : {true, false}) {
            Recorder recorder;
            // Created anew for each pass, so a warning from an earlier pass cannot satisfy the
            // check below.
            testkit::LogCapture captured;
            const auto result = RunPre(Context(path), recorder, hub);
            const std::string where = row.Name + (hub ? " (hub)" : " (quick)");
            EXPECT_EQ(recorder.Log.Entries(), hub ? row.Calls : WithoutOptionalCalls(row.Calls)) << where;
            EXPECT_EQ(result.Accepted, row.Accepted) << where;
            EXPECT_EQ(result.RejectedItems, row.Rejected) << where;
            EXPECT_EQ(result.Markdown, row.Markdown) << where;
            EXPECT_EQ(result.FailureMessage, row.Failure ? std::optional<std::string>(
                                                               WebhookPhaseRunner::kApprovalFailureMessage)
                                                         : std::nullopt)
                << where;
            EXPECT_EQ(Paths(result.Manifest), row.Remaining) << where;
            // The manifest must be laid out again after items are dropped. With Photos rejected,
            // notes.txt alone is left, and its end must equal the new total instead of staying at
            // its old offset. An empty manifest has no last file, so its total must be 0.
            EXPECT_EQ(result.Manifest.TotalVirtualBytes,
                      result.Manifest.Files.empty() ? 0 : result.Manifest.Files.back().VirtualEndByte)
                << where;
            // Only a failed delivery is logged as a warning. The text that is too long for the
            // peer also fails the approval but must not log this line.
            const bool logged = captured.Contains(spdlog::level::warn, "[Webhook] Pre-transfer approval failed: ");
            EXPECT_EQ(logged, row.Name == "delivery failed") << where;
        }
        // One request for each of the two passes, so a failed delivery is not retried within the
        // phase.
        EXPECT_EQ(m_server.Endpoint().Requests(path).size(), 2u) << row.Name;
    }
}

// The first four runs share one recorder, and its log must still be empty after them. That is also
// what allows the blank URL case at the end to reuse it and compare the complete log.
TEST_F(WebhookPhaseRunnerTest, PrePhaseThatDoesNotApplyCallsNobody) {
    Recorder recorder;

    auto off = Context("/webhooks/off");
    off.Enabled = false;
    auto noUrl = Context("/webhooks/off");
    noUrl.WebhookUrl.reset();
    for (const auto& context : {off, noUrl}) {
        EXPECT_EQ(RunPre(context, recorder), (WebhookPreCheckResult{true, Offer(), {}, std::nullopt, std::nullopt}));
    }

    // A resumed receive keeps the approval it had, without asking again.
    const auto approved = TopLevelTransferSelection::Reject(Offer(), {"Photos"});
    EXPECT_EQ(m_server.Run(m_runner.RunPreAsync(Context("/webhooks/off"), recorder.Hub, recorder.Channel, approved,
                                                "saved")),
              (WebhookPreCheckResult{true, approved, {"Photos"}, "saved", std::nullopt}));
    auto changed = Context("/webhooks/off");
    // The new offer no longer contains notes.txt, which the saved approval includes. Such an
    // approval cannot be applied, and the phase refuses it before it calls the observer or the
    // peer.
    changed.Manifest = Manifest({{"Photos/a.jpg", 10}, {"other.txt", 5}});
    EXPECT_THROW(m_server.Run(m_runner.RunPreAsync(changed, recorder.Hub, recorder.Channel, approved, "saved")),
                 ArgumentException);

    EXPECT_TRUE(recorder.Log.Entries().empty());
    EXPECT_TRUE(m_server.Endpoint().Requests("/webhooks/off").empty());

    // A URL of spaces applies but calls no endpoint: the peer hears PreChecking, then everything is accepted.
    auto blank = Context("/webhooks/off");
    blank.WebhookUrl = "   ";
    EXPECT_EQ(RunPre(blank, recorder), (WebhookPreCheckResult{true, Offer(), {}, std::nullopt, std::nullopt}));
    EXPECT_EQ(recorder.Log.Entries(), (Log{"O PreCheckBegan", "O SetStatus(Waiting for approval...)", "peer PreChecking(<none>)",
                                  "O SetStatus()", "O PreCheckEnded"}));
}

// The context carries no collisions, so the runner has to look in the save folder itself. Only
// notes.txt exists there, which is why Photos must not be reported.
TEST_F(WebhookPhaseRunnerTest, PrePayloadCarriesTheDestinationCollisions) {
    testkit::WriteFile(m_folder / "notes.txt", "old");
    Recorder recorder;
    EXPECT_TRUE(RunPre(Context("/webhooks/collisions"), recorder).Accepted);
    const auto requests = m_server.Endpoint().Requests("/webhooks/collisions");
    // An assertion that ends the test, because the next line indexes the first request.
    ASSERT_EQ(requests.size(), 1u);
    const auto body = nlohmann::ordered_json::parse(requests[0].Body);
    // An ordered_json object compares its keys in order, so this also fixes the order in which the
    // fields are sent. The resolution is taken from the inspector so that the wording is defined
    // in one place.
    const nlohmann::ordered_json collision = {
        {"relative_path", "notes.txt"},
        {"local_path", (m_folder / "notes.txt").string()},
        {"incoming_kind", "file"},
        {"existing_kind", "file"},
        {"resolution", ReceiveCollisionInspector::ResolutionFor(ReceiveStoragePolicy::Rename, false, false)}};
    EXPECT_EQ(body["collisions"], nlohmann::ordered_json::array({collision}));
    EXPECT_EQ(body["webhook_type"], "pre");
    EXPECT_EQ(body["destination_path"], m_folder.Path().string());
    EXPECT_EQ(body["file_count"], 3);
    EXPECT_EQ(body["total_bytes"], 35);
    EXPECT_EQ(body["top_level_items"], nlohmann::ordered_json::parse(R"(["Photos","notes.txt"])"));
}

// Whatever the webhook answers, RunPost returns true, since the files are already in place.
TEST_F(WebhookPhaseRunnerTest, PostOutcomesCallTheObserverAndPeerInOrder) {
    const Log begin = {"O PostBegan", "O SetStatus(Download complete. Finalizing...)"};
    const std::string mapping = WebhookPhaseRunner::kMappingInvalidMessage;
    struct Row {
        std::string Name;
        std::string Script;
        bool ValidMapping;
        Log Calls;  // as the hub owner's observer hears them
    };
    // A failed call is retained before the observer hears of it. When delivery fails, the peer is
    // still told PostAccepted without a text, so the trouble is shown on the receiving side only.
    // An invalid mapping is reported in the same way but is not retained, because no call was made
    // that could be repeated.
    const std::vector<Row> rows = {
        {"accepted", R"("answer":"accept")", true,
         Concat({begin, {"O PostAccepted(<none>)", "O SetStatus()", "peer PostAccepted(<none>)", "O PostEnded"}})},
        {"accepted with a message", R"("answer":"accept","error":"Thanks!")", true,
         Concat({begin, {"O PostAccepted(Thanks!)", "O SetStatus()", "peer PostAccepted(Thanks!)", "O PostEnded"}})},
        {"rejected", R"("answer":"reject")", true,
         Concat({begin,
                 {"F RetainPostFailure(post)", std::string("O PostRejected(") + kReviewNeeded + ")", "O SetStatus()",
                  std::string("peer PostRejected(") + kReviewNeeded + ")", "O PostEnded"}})},
        {"rejected with a message", R"("answer":"reject","error":"Checksum mismatch")", true,
         Concat({begin,
                 {"F RetainPostFailure(post)", "O PostRejected(Checksum mismatch)", "O SetStatus()",
                  "peer PostRejected(Checksum mismatch)", "O PostEnded"}})},
        {"delivery failed", R"("answer":"error-json","error":"Down for maintenance")", true,
         Concat({begin,
                 {"F RetainPostFailure(post)",
                  std::string("D RecordDeliveryFailure(post-delivery|Post-transfer webhook delivery failed|") +
                      kHttp500 + ")",
                  std::string("O PostDeliveryFailed(") + kHttp500 + ")", "O SetStatus()", "peer PostAccepted(<none>)",
                  "O PostEnded"}})},
        {"mapping invalid", R"("answer":"accept")", false,
         Concat({begin,
                 {"D RecordDeliveryFailure(post-delivery|Post-transfer webhook delivery failed|" + mapping + ")",
                  "O PostDeliveryFailed(" + mapping + ")", "O SetStatus()", "peer PostAccepted(<none>)",
                  "O PostEnded"}})},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        const std::string path = "/webhooks/post-" + std::to_string(i);
        m_server.Script(R"({"path":")" + path + "\"," + row.Script + "}");
        auto context = PostContext(path);
        // Drops notes.txt from the published list, leaving two files for an offer of three.
        if (!row.ValidMapping) context.FinalizationResult->Files->pop_back();
        for (const bool hub : {true, false}) {
            Recorder recorder;
            const std::string where = row.Name + (hub ? " (hub)" : " (quick)");
            EXPECT_TRUE(RunPost(context, recorder, hub)) << where;
            EXPECT_EQ(recorder.Log.Entries(), hub ? row.Calls : WithoutOptionalCalls(row.Calls)) << where;
            // Set only when the hub observer was in use and the call failed or was rejected. In
            // the quick pass recorder.Hub exists but is not attached, so this block is skipped.
            if (const auto& retained = recorder.Hub.Retained) {
                EXPECT_EQ(retained->Url, *context.WebhookUrl) << where;
                EXPECT_FALSE(retained->Result.Accepted) << where;
                EXPECT_EQ(retained->Payload.WebhookType, "post") << where;
            }
        }
        // An invalid mapping must be caught before the request, hence 0 instead of one request per
        // pass.
        EXPECT_EQ(m_server.Endpoint().Requests(path).size(), row.ValidMapping ? 2u : 0u) << row.Name;
    }
}

TEST_F(WebhookPhaseRunnerTest, PostPhaseThatDoesNotApplyCallsNobody) {
    Recorder recorder;
    auto off = PostContext("/webhooks/post-off");
    off.Enabled = false;
    auto noUrl = PostContext("/webhooks/post-off");
    noUrl.WebhookUrl.reset();
    // No context at all, a disabled webhook and a missing URL each count as success, so a caller
    // need not check for them first.
    for (const auto& context : {std::optional<WebhookTransferContext>{}, std::optional(off), std::optional(noUrl)}) {
        EXPECT_TRUE(RunPost(context, recorder));
    }
    EXPECT_TRUE(recorder.Log.Entries().empty());
    EXPECT_TRUE(m_server.Endpoint().Requests("/webhooks/post-off").empty());
}

// The renamed file has to appear under its final name in both the manifest and the top-level
// items. Directories are listed, while collisions are left out of the body altogether.
TEST_F(WebhookPhaseRunnerTest, PostPayloadDescribesWhatWasPublished) {
    Recorder recorder;
    EXPECT_TRUE(RunPost(PostContext("/webhooks/published"), recorder));
    const auto requests = m_server.Endpoint().Requests("/webhooks/published");
    ASSERT_EQ(requests.size(), 1u);
    const auto body = nlohmann::ordered_json::parse(requests[0].Body);
    EXPECT_EQ(body["webhook_type"], "post");
    EXPECT_EQ(body["file_count"], 3);
    EXPECT_EQ(body["total_bytes"], 35);
    EXPECT_EQ(body["destination_path"], m_folder.Path().string());
    EXPECT_EQ(body["manifest"], nlohmann::ordered_json::parse(
                                    R"({"files":[{"relative_path":"Photos/a.jpg","length":10},)"
                                    R"({"relative_path":"Photos/b.jpg","length":20},)"
                                    R"({"relative_path":"notes (1).txt","length":5}],)"
                                    R"("directories":[{"relative_path":"Photos"}]})"));
    EXPECT_FALSE(body.contains("collisions"));
    EXPECT_EQ(body["top_level_items"], nlohmann::ordered_json::parse(R"(["Photos","notes (1).txt"])"));
}

// Calls BuildPayload directly, without any request. The manual clock stands still, so the time of
// the payload can be compared for equality.
TEST_F(WebhookPhaseRunnerTest, BuildPayloadFillsEachPhaseFromTheContext) {
    const auto clock = std::make_shared<testkit::ManualClock>();
    const WebhookPhaseRunner runner(m_server.Notifier(), clock);
    auto context = PostContext("/webhooks/unused");
    context.TransferType = "hub";
    context.ProjectId = "6f1c2a3b-0d4e-4f50-8a61-7b8c9d0e1f23";
    // Given collisions are used as they are; notes.txt does not exist in the folder here. The two
    // numbers at the end do not reach the payload.
    context.Collisions = std::vector<ReceiveCollision>{{"notes.txt", "file", "file", "rename", 3, 0}};
    const std::string folder = m_folder.Path().string();

    WebhookTransferPayload pre;
    pre.WebhookType = "pre";
    pre.TransferType = "hub";
    pre.ProjectId = context.ProjectId;
    pre.SenderEmail = "ann@example.com";
    pre.ReceiverEmail = "bo@example.com";
    pre.FileCount = 3;
    pre.TotalBytes = 35;
    pre.OccurredAtUtc = clock->UtcNow();
    pre.DestinationPath = folder;
    pre.Manifest = WebhookManifest{
        std::vector<WebhookManifestFile>{{"Photos/a.jpg", 10}, {"Photos/b.jpg", 20}, {"notes.txt", 5}}, std::nullopt};
    pre.Collisions = std::vector<WebhookCollision>{{"notes.txt", (m_folder / "notes.txt").string(), "file", "file",
                                                    "rename"}};
    EXPECT_EQ(runner.BuildPayload(context, "pre"), pre);

    // Starts from the pre payload, so the lines below are exactly the differences between the
    // phases, and the sender, project and counts must stay equal.
    WebhookTransferPayload post = pre;
    post.WebhookType = "post";
    post.Collisions.reset();
    post.Manifest = WebhookManifest{
        std::vector<WebhookManifestFile>{{"Photos/a.jpg", 10}, {"Photos/b.jpg", 20}, {"notes (1).txt", 5}},
        std::vector<WebhookManifestDirectory>{{"Photos"}}};
    context.FileCount = 99;  // the post counts come from what was published
    context.TotalBytes = 99;
    EXPECT_EQ(runner.BuildPayload(context, "post"), post);
    // Without a destination in the finalization result, the post payload falls back to the save
    // folder of the context, which is the same folder here.
    context.FinalizationResult->DestinationPath.reset();
    EXPECT_EQ(runner.BuildPayload(context, "post").DestinationPath, folder);
    EXPECT_TRUE(WebhookJsonContext::Default().Serialize(runner.BuildPayload(context, "pre")).find(
                    R"("occurred_at_utc":"2025-)") != std::string::npos);

    auto unpublished = context;
    unpublished.FinalizationResult.reset();
    // Caught by hand instead of with EXPECT_THROW so that the message can be compared too.
    // ADD_FAILURE is reached only if nothing was thrown.
    try {
        runner.BuildPayload(unpublished, "post");
        ADD_FAILURE() << "no failure";
    } catch (const InvalidOperationException& e) {
        EXPECT_STREQ(e.what(), "The published transfer mapping is required.");
    }
    // The local path of a collision is the save folder joined with the relative path, so
    // collisions without a save folder cannot be described.
    auto nowhere = context;
    nowhere.SaveFolder.reset();
    try {
        runner.BuildPayload(nowhere, "pre");
        ADD_FAILURE() << "no failure";
    } catch (const InvalidOperationException& e) {
        EXPECT_STREQ(e.what(), "A collision requires a receiving destination.");
    }
    // A collision path that climbs out of the save folder is refused instead of being reported
    // with a local path outside it.
    auto escaping = context;
    escaping.Collisions = std::vector<ReceiveCollision>{{"../outside.txt", "file", "file", "rename", 3, 0}};
    EXPECT_THROW(runner.BuildPayload(escaping, "pre"), SecurityException);
}

TEST_F(WebhookPhaseRunnerTest, FinalizationResultMustPublishExactlyTheOffer) {
    auto valid = Context("/webhooks/unused");
    // Two entries are unusual. The path with backslashes must match its published form with
    // slashes, and the temporary marker is never published as a file but still calls for the
    // folder Empty. Four offered entries therefore give three files and three folders.
    valid.Manifest = Manifest({{"Photos/a.jpg", 10}, {"Photos\\raw\\b.cr2", 20}, {"Empty/.BREVANTIX-TEMP", 0},
                               {"notes.txt", 5}});
    TransferFinalizationResult published;
    published.DestinationPath = "/home/bo/Inbox";
    published.Files = std::vector<FinalizedTransferFile>{{"Photos/a.jpg", "Photos/a.jpg", 10},
                                                         {"Photos/raw/b.cr2", "Photos/raw/b.cr2", 20},
                                                         {"notes.txt", "notes (1).txt", 5}};
    published.Directories = std::vector<FinalizedTransferDirectory>{
        {"Photos", "Photos"}, {"Photos/raw", "Photos/raw"}, {"Empty", "Empty"}};
    valid.FinalizationResult = published;

    using Change = std::function<void(TransferFinalizationResult&)>;
    struct Row {
        std::string Name;
        Change Apply;
        bool Valid;
    };
    // Where a row could fail merely on the count, it replaces an entry instead of adding one: the
    // published marker takes the place of notes.txt, and the repeated folder that of Empty.
    // "PHOTOS/A.JPG" clashes with "Photos/a.jpg" because final names are compared without regard
    // to case. "Photos/.." is refused although it resolves to the destination itself.
    const std::vector<Row> rows = {
        {"as published", [](auto&) {}, true},
        {"original with backslashes", [](auto& r) { (*r.Files)[1].OriginalRelativePath = "Photos\\raw\\b.cr2"; }, true},
        {"blank destination", [](auto& r) { r.DestinationPath = " "; }, false},
        {"no destination", [](auto& r) { r.DestinationPath.reset(); }, false},
        {"no file list", [](auto& r) { r.Files.reset(); }, false},
        {"a file missing", [](auto& r) { r.Files->pop_back(); }, false},
        {"a file too many", [](auto& r) { r.Files->push_back({"x.txt", "x.txt", 1}); }, false},
        {"a marker published", [](auto& r) { (*r.Files)[2] = {"Empty/.BREVANTIX-TEMP", "Empty/.BREVANTIX-TEMP", 0}; },
         false},
        {"another length", [](auto& r) { (*r.Files)[0].Length = 11; }, false},
        {"an original twice", [](auto& r) { (*r.Files)[1] = {"Photos/a.jpg", "Photos/a (2).jpg", 10}; }, false},
        {"final names equal but for case", [](auto& r) { (*r.Files)[2].RelativePath = "PHOTOS/A.JPG"; }, false},
        {"final path leaves the folder", [](auto& r) { (*r.Files)[2].RelativePath = "../notes.txt"; }, false},
        {"no final path", [](auto& r) { (*r.Files)[2].RelativePath.reset(); }, false},
        {"folder path leaves the folder", [](auto& r) { (*r.Directories)[0].RelativePath = "Photos/.."; }, false},
        {"a folder missing", [](auto& r) { r.Directories->pop_back(); }, false},
        {"a folder twice", [](auto& r) { (*r.Directories)[2] = {"Photos", "Photos"}; }, false},
        {"another folder", [](auto& r) { (*r.Directories)[2].OriginalRelativePath = "Other"; }, false},
    };
    for (const auto& row : rows) {
        // A fresh copy for each row, so that the changes do not add up.
        auto context = valid;
        row.Apply(*context.FinalizationResult);
        EXPECT_EQ(WebhookPhaseRunner::HasValidFinalizationResult(context), row.Valid) << row.Name;
    }
    valid.FinalizationResult.reset();
    EXPECT_FALSE(WebhookPhaseRunner::HasValidFinalizationResult(valid));
}

// Each item is written as "- name" and a line break, followed by a blank line and the message.
// Names are escaped because they are plain text, while the message is Markdown already and passes
// through unchanged. Proceeds only selects the default sentence when there is no message.
TEST(WebhookRejectionMarkdown, ListsEscapedNamesThenTheMessage) {
    struct Row {
        std::vector<std::string> Items;
        std::optional<std::string> Markdown;
        bool Proceeds;
        std::string Expected;
    };
    // Control characters become one space each: the bell and the delete character give two, and
    // the two-byte U+0085 gives a single one, since characters are replaced and not bytes. Other
    // characters beyond ASCII are kept. An empty list leaves just the heading, which is why three
    // line breaks stand before "x".
    const std::vector<Row> rows = {
        {{"Photos"}, std::nullopt, true,
         "## Rejected items\n\n- Photos\n\nThe remaining items were approved and will be transferred."},
        {{"a", "b"}, std::nullopt, false, "## Rejected items\n\n- a\n- b\n\nThe transfer was not approved."},
        {{"my_file (v2).txt"}, "**Ask** first.", false, "## Rejected items\n\n- my\\_file \\(v2\\)\\.txt\n\n**Ask** first."},
        {{"\\`*_{}[]()<>#+-.!|~"}, "x", true,
         "## Rejected items\n\n- \\\\\\`\\*\\_\\{\\}\\[\\]\\(\\)\\<\\>\\#\\+\\-\\.\\!\\|\\~\n\nx"},
        {{"tab\there", "bell\a\x7F|nel\xC2\x85", "Caf\xC3\xA9 \xE2\x9C\x93"}, "x", true,
         "## Rejected items\n\n- tab here\n- bell  \\|nel \n- Caf\xC3\xA9 \xE2\x9C\x93\n\nx"},
        {{}, "x", false, "## Rejected items\n\n\nx"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(WebhookPhaseRunner::RejectionMarkdown(row.Items, row.Markdown, row.Proceeds), row.Expected);
    }
}

// A cancelled phase still makes its end call, but it clears no status and sends the peer no
// outcome. Callers see the cancellation as an exception.
TEST_F(WebhookPhaseRunnerTest, CancellationEndsThePhaseAfterItsEndCall) {
    m_server.Script(R"({"path":"/webhooks/stuck","answer":"accept","error":"0123456789","stall_body":true})");
    {
        Recorder recorder;
        CancellationSource room;
        // Waits until the request has arrived, so the cancellation hits a call under way and not
        // one that has yet to start. The check does not end the function when it fails, so Cancel
        // still runs and the stalled phase cannot block the test for good.
        std::thread canceller([&] {
            EXPECT_TRUE(m_server.Endpoint().WaitForRequests("/webhooks/stuck", 1, std::chrono::seconds(10)));
            room.Cancel("room closed");
        });
        EXPECT_THROW(RunPre(Context("/webhooks/stuck"), recorder, true, room.Token()), OperationCanceledException);
        // Reached even if the expectation above failed, because EXPECT_THROW does not leave the
        // test. The thread has to be joined before it goes out of scope.
        canceller.join();
        EXPECT_EQ(recorder.Log.Entries(), (Log{"O PreCheckBegan", "O SetStatus(Waiting for approval...)",
                                      "peer PreChecking(<none>)", "O PreCheckEnded"}));
    }
    {
        // The post call cut short is kept for a retry by hand before the phase ends.
        Recorder recorder;
        CancellationSource runtime;
        std::thread canceller([&] {
            // Waits for 2 requests because the endpoint counts per path and the pre call above
            // already made the first.
            EXPECT_TRUE(m_server.Endpoint().WaitForRequests("/webhooks/stuck", 2, std::chrono::seconds(10)));
            runtime.Cancel("stopping");
        });
        EXPECT_THROW(RunPost(PostContext("/webhooks/stuck"), recorder, true, runtime.Token()),
                     OperationCanceledException);
        canceller.join();
        EXPECT_EQ(recorder.Log.Entries(), (Log{"O PostBegan", "O SetStatus(Download complete. Finalizing...)",
                                      "F RetainPostFailure(post)", "O PostEnded"}));
        ASSERT_TRUE(recorder.Hub.Retained.has_value());
        EXPECT_EQ(recorder.Hub.Retained->Result.ErrorMessage, "The workspace webhook request was cancelled.");
    }
}

// An exception from the peer channel or from building the payload is passed on unchanged, but only
// after the end call, so an observer that opened something in PreCheckBegan can close it.
TEST_F(WebhookPhaseRunnerTest, ErrorsReachTheCallerAfterTheEndCall) {
    Recorder broken(PeerWebhookState::PreChecking);
    EXPECT_THROW(RunPre(Context("/webhooks/errors"), broken, false), IOException);
    EXPECT_EQ(broken.Log.Entries(), (Log{"O PreCheckBegan", "O SetStatus(Waiting for approval...)", "O PreCheckEnded"}));

    Recorder recorder;
    auto escaping = Context("/webhooks/errors");
    escaping.Collisions = std::vector<ReceiveCollision>{{"../outside.txt", "file", "file", "rename", 3, 0}};
    EXPECT_THROW(RunPre(escaping, recorder, false), SecurityException);
    // PreChecking reached the peer, so the payload is built after that message. The bad collision
    // path then stops the phase before any request is sent.
    EXPECT_EQ(recorder.Log.Entries(), (Log{"O PreCheckBegan", "O SetStatus(Waiting for approval...)",
                                          "peer PreChecking(<none>)", "O PreCheckEnded"}));
    // Has to stand before the post run below, which uses the same path with a valid context and
    // does get as far as calling the webhook.
    EXPECT_TRUE(m_server.Endpoint().Requests("/webhooks/errors").empty());

    Recorder brokenPost(PeerWebhookState::PostAccepted);
    EXPECT_THROW(RunPost(PostContext("/webhooks/errors"), brokenPost, false), IOException);
    EXPECT_EQ(brokenPost.Log.Entries().back(), "O PostEnded");
}

// Observers may touch state that belongs to the caller's thread, so neither the observer nor the
// peer channel may be called from another one. The partial rejection makes the runner call both
// again after the answer has arrived.
TEST_F(WebhookPhaseRunnerTest, PhasesResumeOnTheCallersThread) {
    m_server.Script(R"({"path":"/webhooks/threads","answer":"accept","rejected_items":["notes.txt"]})");
    Recorder preRecorder;
    const auto [pre, preThread] = RunOnOwnThread<WebhookPreCheckResult>([&] {
        return m_runner.RunPreAsync(Context("/webhooks/threads"), preRecorder.Hub, preRecorder.Channel);
    });
    EXPECT_TRUE(pre.Accepted);
    EXPECT_EQ(preRecorder.Log.Threads(), std::set<std::thread::id>{preThread});

    Recorder postRecorder;
    const auto [post, postThread] = RunOnOwnThread<bool>([&] {
        return m_runner.RunPostAsync(PostContext("/webhooks/post-threads"), postRecorder.Hub, postRecorder.Channel);
    });
    EXPECT_TRUE(post);
    // The full accepted sequence has six entries: began, status, accepted, status cleared, peer,
    // ended. Checking the count shows that the thread comparison covers the calls made after the
    // request as well.
    EXPECT_EQ(postRecorder.Log.Entries().size(), 6u);
    EXPECT_EQ(postRecorder.Log.Threads(), std::set<std::thread::id>{postThread});
}

}  // namespace
}  // namespace brevantix::webhook_phase_runner_test
