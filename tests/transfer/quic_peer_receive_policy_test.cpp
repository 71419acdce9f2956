// The receive policy of a QuicPeer: preparing an offer under each save mode on one session, and the
// "RECEIVE_POLICY:" exchange between two sessions over loopback QUIC.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/errors.hpp"
#include "engine/quic/quic_connection.hpp"
#include "engine/quic/quic_listener.hpp"
#include "engine/quic/quic_stream.hpp"
#include "engine/quic/session_certificate.hpp"
#include "engine/receive/receive_conflict_exception.hpp"
#include "engine/transfer/quic_peer.hpp"
#include "engine/batch/top_level_transfer_selection.hpp"
#include "tests/testkit/temp_dir.hpp"
#include "tests/transfer/loopback_pair.hpp"

namespace brevantix::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
constexpr auto kWait = std::chrono::seconds(30);

// Blocks the test thread until the coroutine has finished on `executor`, for at most `kWait`. An
// exception from the operation comes out of this call, which the EXPECT_THROW checks and the catch
// blocks below rely on. The executor's threads must be running, so it cannot be used once the
// fixture has stopped them.
template <class T>
T Await(const asio::any_io_executor& executor, asio::awaitable<T> operation) {
    return testkit::RunAwaitable(executor, std::move(operation), kWait);
}

// Opening the stream truncates, so a second call for the same path replaces the content: "12345"
// followed by "1234567" takes the file from 5 to 7 bytes. The temporary stream closes at the end
// of the statement, so the new size is on disk before the next step inspects it.
void Write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Each file is declared with a length of 3, whatever is on disk. A length other than 3 in an
// approval therefore comes from the existing file and not from the offer. The default batch id is
// the one the notices are compared with.
NetworkManifest ManifestOf(const std::vector<std::string>& paths, std::string batchId = "batch-1") {
    NetworkManifest m;
    m.BatchId = std::move(batchId);
    for (const auto& p : paths) {
        NetworkManifestFile f;
        f.RelativePath = p;
        f.Length = 3;
        m.Files.push_back(f);
    }
    return m;
}

// A session with a batch of its own, recording what the receive policy does: the notices it raises, the approval
// states, the "RECEIVE_POLICY:" texts it handled (after handling) and every other text it was handed.
class PolicyPeer final : public LoopbackPeer {
public:
    using LoopbackPeer::LoopbackPeer;

    // Installs the batch and the trackers; `sending` picks the side.
    void Attach(NetworkManifest manifest, bool sending, Guid attempt) {
        {
            // The lock covers just the manifest and is released before the setters and event
            // registrations below. The hooks and handlers installed there take the same mutex,
            // which is not recursive.
            std::lock_guard lock(m_mutex);
            m_manifest = std::move(manifest);
        }
        SetIsSending(sending);
        SetAttemptId(attempt);
        // A fresh, uncompleted attempt: the sender decides overwrite requests while it is open,
        // and a test completes it to see that this stops.
        SetFileTransferCompleted(TaskCompletionSource<FileTransferStatus>("attempt"));
        ReceivePolicyBatchAccess access;
        // The session's attempt id stands in for the transfer id of an offer.
        access.AttemptId = [this]() -> std::optional<std::string> {
            const auto id = AttemptId();
            return id ? std::optional(id->ToString()) : std::nullopt;
        };
        access.LocalManifest = [this] {
            std::lock_guard lock(m_mutex);
            return std::optional(m_manifest);
        };
        access.RejectTopLevelItems = [this](const std::vector<std::string>& items) {
            std::lock_guard lock(m_mutex);
            // The stored manifest shrinks with the rejection, so a later `LocalManifest` call
            // returns what is left of the batch. Rejecting "photos" from photos/1.jpg,
            // photos/2.jpg and notes.txt leaves notes.txt.
            m_manifest = TopLevelTransferSelection::Reject(m_manifest, items);
            m_rejectedItems.insert(m_rejectedItems.end(), items.begin(), items.end());
        };
        access.RecordRejection = [this](FileTransferStatus status) {
            std::lock_guard lock(m_mutex);
            m_rejection = status;
        };
        access.AcceptedSaveFolder = [this] {
            std::lock_guard lock(m_mutex);
            return m_saveFolder;
        };
        SetReceivePolicyBatchAccess(std::move(access));
        OnReceivePolicyNotice.Add([this](const ReceivePolicyNotice& notice) {
            std::lock_guard lock(m_mutex);
            m_notices.push_back(notice);
            m_changed.notify_all();
        });
        // No waiter is woken here, unlike for notices and texts. The tests read the approvals
        // after the call that caused them has returned; a test that waits for an approval in
        // `WaitFor` would need a notification added.
        OnReceiveApprovalStateChanged.Add([this](ReceiveApprovalState state) {
            std::lock_guard lock(m_mutex);
            m_approvals.push_back(state);
        });
    }

    // Returns a copy made under the lock, so the result stays stable while worker threads go on
    // appending. Calling it inside a `WaitFor` condition would lock the same mutex twice.
    template <class T>
    T Read(T PolicyPeer::*member) {
        std::lock_guard lock(m_mutex);
        return this->*member;
    }

    void SetSaveFolder(std::optional<std::string> folder) {
        std::lock_guard lock(m_mutex);
        m_saveFolder = std::move(folder);
    }

    // Waits until `done` holds (under the lock); false on timeout.
    template <class Done>
    bool WaitFor(Done done) {
        // The condition runs with the mutex held and gets the peer itself, so it must look at the
        // fields directly. It is checked once before waiting, so something that has already
        // arrived is found at once.
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kWait, [&] { return done(*this); });
    }

    // Takes the receive-policy gate, as a concurrent authorisation of the same session would.
    AsyncSemaphore::Releaser HoldGate() { return TryHoldReceiveInspectionGate().value(); }

    // These fields are public but guarded by `m_mutex`: handlers on worker threads write them, and
    // tests reach them through `Read` or inside a `WaitFor` condition.
    NetworkManifest m_manifest;
    std::vector<std::string> m_rejectedItems;
    std::optional<FileTransferStatus> m_rejection;
    std::optional<std::string> m_saveFolder;
    std::vector<ReceivePolicyNotice> m_notices;
    std::vector<ReceiveApprovalState> m_approvals;
    std::vector<std::string> m_policyTexts;
    std::vector<std::string> m_otherTexts;

protected:
    asio::awaitable<void> HandleReceivePolicyMessageAsync(std::string message) override {
        // The base handler gets a copy, since the text is moved into the record afterwards. The
        // lock is taken after the wait, so it is not held while the coroutine is suspended, and
        // the handler's own hooks can take it. A text found in `m_policyTexts` has therefore been
        // handled completely.
        co_await QuicPeer::HandleReceivePolicyMessageAsync(message);
        std::lock_guard lock(m_mutex);
        m_policyTexts.push_back(std::move(message));
        m_changed.notify_all();
    }

    // Records the text without passing it to the base class, so the marks sent by `Barrier` have
    // no effect on the session beyond appearing in `m_otherTexts`.
    asio::awaitable<void> HandleControlMessageCoreAsync(std::string message, bool, std::uint64_t) override {
        std::lock_guard lock(m_mutex);
        m_otherTexts.push_back(std::move(message));
        m_changed.notify_all();
        co_return;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

// Holds the sessions of one test and the three threads they run on. A test uses either a lone
// receiver without a connection, for decisions that depend on the disk alone, or a connected pair
// for the message exchange. Both sides of a pair share one attempt id, without which their
// messages would be dropped as foreign.
class ReceivePolicyTest : public ::testing::Test {
protected:
    // The work guard keeps `run()` from returning while there is nothing to do; without it the
    // threads could end before the first coroutine is posted.
    ReceivePolicyTest() : m_guard(asio::make_work_guard(m_io)) {
        for (int i = 0; i < 3; ++i) {
            m_threads.emplace_back([this] { m_io.run(); });
        }
    }

    // The order matters. Stopping a session waits for a coroutine, so the threads must still be
    // running. The sessions and the listener are released next, and only then is the guard
    // dropped, which lets `run()` return once the remaining work is done. Joining before dropping
    // the guard would block for ever.
    ~ReceivePolicyTest() override {
        for (auto* peer : {&m_sender, &m_receiver}) {
            if (*peer) {
                Await(Executor(), (*peer)->StopAsync());
                (*peer)->Dispose();
            }
        }
        if (m_listener) {
            m_listener->Close();
        }
        m_sender.reset();
        m_receiver.reset();
        m_listener.reset();
        m_guard.reset();
        for (auto& thread : m_threads) {
            thread.join();
        }
    }

    asio::any_io_executor Executor() { return m_io.get_executor(); }

    // One session without a connection: the receiving side of an offer being negotiated.
    std::shared_ptr<PolicyPeer> LocalReceiver(NetworkManifest manifest) {
        // There is no certificate, connection or control loop here, so such a peer can inspect a
        // destination and authorise, but has no one to exchange texts with. The two triggers put
        // it in the state of an offer under negotiation before the batch is attached.
        auto peer = std::make_shared<PolicyPeer>(nullptr, Executor());
        peer->Fire(PeerTrigger::Connect);
        peer->Fire(PeerTrigger::OfferReceived);
        peer->Attach(std::move(manifest), false, m_attempt);
        m_receiver = peer;
        return peer;
    }

    // Two connected sessions in the same attempt: the client sends `manifest`, the server receives it.
    void ConnectPair(const NetworkManifest& manifest) {
        LoopbackPair pair = ConnectLoopbackPair(Executor(), {}, kWait);
        m_listener = pair.Listener;
        m_sender = Start(pair.ClientCertificate, pair.ClientConnection, pair.ClientStreams, PeerTrigger::OfferSent);
        m_receiver =
            Start(pair.ServerCertificate, pair.ServerConnection, pair.ServerStreams, PeerTrigger::OfferReceived);
        // The batch hooks and event handlers go in before either control loop starts. The first
        // text a session reads thus finds its manifest and attempt in place, and no notice is
        // raised before someone listens.
        m_sender->Attach(manifest, true, m_attempt);
        m_receiver->Attach(manifest, false, m_attempt);
        m_sender->StartControlLoop();
        m_receiver->StartControlLoop();
    }

    std::shared_ptr<PolicyPeer> Start(std::shared_ptr<const quic::SessionCertificate> cert,
                                      std::shared_ptr<quic::QuicConnection> connection,
                                      const std::vector<std::shared_ptr<quic::QuicStream>>& streams,
                                      PeerTrigger offer) {
        auto peer = std::make_shared<PolicyPeer>(std::move(cert), Executor());
        // The certificate comes from the loopback pair and is shared, so the session must not
        // treat it as its own.
        peer->SetOwnsCertificate(false);
        peer->SetLifetimeSource(CancellationSource());
        peer->SetConnection(std::move(connection));
        // The streams are taken by position: control, file, timeout. Both ends have to use the
        // same order, or one side would read control frames from a stream the other uses for
        // something else.
        peer->SetControlStream(streams[0]);
        peer->SetFileStream(streams[1]);
        peer->SetTimeoutStream(streams[2]);
        peer->SetControlReady();
        peer->SetFileReady();
        peer->CompleteIfBothStreamsReady();
        peer->Fire(PeerTrigger::Connect);
        // The offer trigger decides which side of the negotiation the session is on; it is
        // permitted only after Connect. The control loop is left to the caller, which still has to
        // attach the batch.
        peer->Fire(offer);
        return peer;
    }

    // A text from `from` that `to` hands to its dispatcher; everything `from` queued before it has arrived by then.
    void Barrier(PolicyPeer& from, PolicyPeer& to) {
        // A new id for each mark keeps a second barrier in the same test from being satisfied by
        // the mark of the first.
        const std::string mark = "MARK:" + Guid::NewGuid().ToString();
        from.QueueControlMessage(mark);
        // A failed ASSERT in this helper returns from the helper only; the calling test carries on
        // with its next line.
        ASSERT_TRUE(to.WaitFor([&](PolicyPeer& p) {
            return std::find(p.m_otherTexts.begin(), p.m_otherTexts.end(), mark) != p.m_otherTexts.end();
        }));
    }

    // Returns the top-level items that were skipped, so an empty result means that the whole offer
    // was accepted. A refusal of the whole offer arrives as an exception instead.
    std::vector<std::string> Prepare(PolicyPeer& peer, const fs::path& destination, ReceiveStoragePolicy policy) {
        return Await(Executor(), peer.PrepareReceivePolicyAsync(destination.string(), policy, CancellationToken()));
    }

    // Declared first and so destroyed last: the guard, the sessions and the listener declared
    // below it refer to this context.
    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_guard;
    std::vector<std::thread> m_threads;
    std::shared_ptr<quic::QuicListener> m_listener;
    std::shared_ptr<PolicyPeer> m_sender;
    std::shared_ptr<PolicyPeer> m_receiver;
    Guid m_attempt = Guid::NewGuid();
    testkit::TempDir m_dir;
};

// --- One session ---

TEST_F(ReceivePolicyTest, OverwriteRecordsTheExistingFileAndRefusesAFileOverAFolder) {
    // Only b.txt will exist on disk, so a single approval is expected although two files are
    // offered.
    auto& peer = *LocalReceiver(ManifestOf({"docs/a.txt", "b.txt"}));
    Write(m_dir.Path() / "b.txt", "12345");
    EXPECT_TRUE(Prepare(peer, m_dir.Path(), ReceiveStoragePolicy::Overwrite).empty());
    const auto approved = peer.ApprovedOverwrites();
    ASSERT_EQ(approved.size(), 1u);
    EXPECT_EQ(approved[0].RelativePath, "b.txt");
    // Five is the size of the file on disk; the offer declares 3.
    EXPECT_EQ(approved[0].Length, 5);
    EXPECT_GT(approved[0].LastWriteTicks, 0);
    EXPECT_EQ(peer.ReceiveApproval(), ReceiveApprovalState::Ready);
    EXPECT_EQ(peer.Read(&PolicyPeer::m_approvals),
              (std::vector<ReceiveApprovalState>{ReceiveApprovalState::Inspecting, ReceiveApprovalState::Ready}));

    // The existing file grows before publication: the re-check refreshes the approval from the disk.
    Write(m_dir.Path() / "b.txt", "1234567");
    // No destination is passed: publication uses the one remembered from `Prepare`.
    Await(Executor(), peer.AuthorizePublicationAsync(ManifestOf({"docs/a.txt", "b.txt"}), CancellationToken()));
    EXPECT_EQ(peer.ApprovedOverwrites().at(0).Length, 7);

    // A folder now has the name of an offered file.
    fs::remove(m_dir.Path() / "b.txt");
    fs::create_directories(m_dir.Path() / "b.txt");
    try {
        // Caught by hand rather than with EXPECT_THROW, since the message and the status are
        // checked as well. Overwrite approves replacing a file with a file; the folder makes it
        // fail even though this path was approved a moment ago.
        Await(Executor(), peer.AuthorizePublicationAsync(ManifestOf({"docs/a.txt", "b.txt"}), CancellationToken()));
        ADD_FAILURE() << "a file over a folder was authorised";
    } catch (const ReceiveConflictException& e) {
        EXPECT_STREQ(e.what(), "A file and folder have the same destination name. Overwrite cannot replace a folder.");
        EXPECT_EQ(e.Status(), 13);
    }

    // Clearing returns every part of the policy to its initial value: no approvals, no
    // destination, and Rename as the save mode in place of the Overwrite chosen above.
    peer.ClearReceivePolicyState();
    EXPECT_TRUE(peer.ApprovedOverwrites().empty());
    EXPECT_EQ(peer.ReceiveApproval(), ReceiveApprovalState::None);
    EXPECT_EQ(peer.ReceiveSaveMode(), ReceiveStoragePolicy::Rename);
    EXPECT_FALSE(peer.ReceiveDestination().has_value());
}

TEST_F(ReceivePolicyTest, RejectTransferMergesFoldersButBlocksANewConflictAtPublication) {
    auto& peer = *LocalReceiver(ManifestOf({"docs/a.txt", "b.txt"}));
    // An existing folder with an offered folder's name is not a conflict in itself, so preparation
    // passes. The file written into it later is what turns it into one.
    fs::create_directories(m_dir.Path() / "docs");
    EXPECT_TRUE(Prepare(peer, m_dir.Path(), ReceiveStoragePolicy::RejectTransfer).empty());
    EXPECT_EQ(peer.ReceiveApproval(), ReceiveApprovalState::Ready);

    Write(m_dir.Path() / "docs" / "a.txt", "new");
    try {
        Await(Executor(), peer.AuthorizePublicationAsync(ManifestOf({"docs/a.txt", "b.txt"}), CancellationToken()));
        ADD_FAILURE() << "a new conflict was authorised";
    } catch (const ReceiveConflictException& e) {
        EXPECT_STREQ(e.what(),
                     "The receiving save mode blocked this transfer because destination items already exist. "
                     "Existing destination files were not overwritten.");
        // The conflict is reported by its top-level item: docs/a.txt exists, and the item named is
        // "docs".
        EXPECT_EQ(e.Items(), std::vector<std::string>{"docs"});
    }
}

TEST_F(ReceivePolicyTest, AnAuthorisationThatOutlivesItsAttemptRecordsButDoesNotApprove) {
    auto& peer = *LocalReceiver(ManifestOf({"b.txt"}));
    Write(m_dir.Path() / "b.txt", "12345");
    EXPECT_TRUE(Prepare(peer, m_dir.Path(), ReceiveStoragePolicy::Overwrite).empty());
    // One inspection serves both authorisations below, so the disk state they work from is the
    // same.
    const ReceiveInspection inspection =
        Await(Executor(), peer.InspectReceiveDestinationAsync(m_dir.Path().string(), ReceiveStoragePolicy::Overwrite,
                                                              CancellationToken()));
    // `Prepare` has left the machine Ready with one approval. Going back to Inspecting and
    // emptying the approvals makes sure that whatever is seen afterwards comes from the
    // authorisation under test.
    peer.FireReceiveApproval(ReceiveApprovalTrigger::Inspect);
    peer.RestoreApprovedOverwrites(std::nullopt);

    // The authorisation runs on a context of this thread, so it is known to wait for the gate when the attempt
    // changes.
    asio::io_context local;
    // The gate is taken before the coroutine starts, so the authorisation cannot get through
    // before the attempt id is changed.
    auto gate = peer.HoldGate();
    auto waiting =
        asio::co_spawn(local, peer.AuthorizeInspectionAsync(inspection, CancellationToken()), asio::use_future);
    // `poll` runs whatever is ready on this thread and returns without blocking. The coroutine has
    // then advanced as far as it can, and the check below confirms that it has not finished.
    local.poll();
    ASSERT_NE(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    peer.SetAttemptId(Guid::NewGuid());  // a new attempt began meanwhile
    gate.Release();
    // An io_context that has run out of work counts as stopped, and `run` would return at once
    // without the restart. The coroutine resumes on this thread after the gate was released.
    local.restart();
    local.run();
    ASSERT_EQ(waiting.wait_for(kWait), std::future_status::ready);
    // An attempt that changed during the wait is not an error: `get` would rethrow an exception
    // here, and none is expected. The approval is recorded, but the machine stays in Inspecting
    // because it now belongs to another attempt.
    waiting.get();
    EXPECT_EQ(peer.ApprovedOverwrites().size(), 1u);
    EXPECT_EQ(peer.ReceiveApproval(), ReceiveApprovalState::Inspecting);

    // A cancelled wait for the gate records nothing and leaves the machine alone.
    peer.RestoreApprovedOverwrites(std::nullopt);
    auto held = peer.HoldGate();
    CancellationSource cancel;
    auto cancelled =
        asio::co_spawn(Executor(), peer.AuthorizeInspectionAsync(inspection, cancel.Token()), asio::use_future);
    // This coroutine runs on the pool, so the cancellation may come before or after it has begun
    // to wait for the gate. Both orders must end in the same exception, as the gate stays held
    // throughout.
    cancel.Cancel();
    ASSERT_EQ(cancelled.wait_for(kWait), std::future_status::ready);
    EXPECT_THROW(cancelled.get(), OperationCanceledException);
    EXPECT_TRUE(peer.ApprovedOverwrites().empty());
    EXPECT_EQ(peer.ReceiveApproval(), ReceiveApprovalState::Inspecting);
}

TEST_F(ReceivePolicyTest, PreconditionsAndTheApprovalEvent) {
    auto& peer = *LocalReceiver(ManifestOf({"a.txt"}));
    // Without a destination or an accepted save folder, publication cannot be authorised.
    EXPECT_THROW(Await(Executor(), peer.AuthorizePublicationAsync(ManifestOf({"a.txt"}), CancellationToken())),
                 IOException);
    // The accepted save folder stands in when no destination was prepared; the same call that has
    // just thrown now succeeds.
    peer.SetSaveFolder(m_dir.Path().string());
    Await(Executor(), peer.AuthorizePublicationAsync(ManifestOf({"a.txt"}), CancellationToken()));

    // A failing path check leaves the machine inspecting and passes its error on.
    peer.SetValidateReceivePathsAsync([](const NetworkManifest&, CancellationToken) -> asio::awaitable<void> {
        // The `co_return` after the throw is never reached, but it makes the lambda a coroutine.
        // The exception is then raised when the check is awaited, as it would be from a real
        // asynchronous check.
        throw SecurityException("refused");
        co_return;
    });
    EXPECT_THROW(Prepare(peer, m_dir.Path(), ReceiveStoragePolicy::Rename), SecurityException);
    EXPECT_EQ(peer.ReceiveApproval(), ReceiveApprovalState::Inspecting);

    // A trigger that leads to the current state raises nothing.
    peer.FireReceiveApproval(ReceiveApprovalTrigger::Approve);
    peer.FireReceiveApproval(ReceiveApprovalTrigger::Approve);
    EXPECT_EQ(peer.Read(&PolicyPeer::m_approvals),
              (std::vector<ReceiveApprovalState>{ReceiveApprovalState::Inspecting, ReceiveApprovalState::Ready}));

    // Restoring replaces the map; entries keep their path as key.
    peer.RestoreApprovedOverwrites(std::vector<ApprovedReceiveOverwrite>{{"x", 1, 2}, {"x", 3, 4}, {"w", 5, 6}});
    // Of two entries with the same path the later one wins, so "x" keeps 3 and 4. The result is
    // ordered by path, which puts "w" first although it was given last.
    EXPECT_EQ(peer.ApprovedOverwrites(),
              (std::vector<ApprovedReceiveOverwrite>{{"w", 5, 6}, {"x", 3, 4}}));
    peer.RestoreApprovedOverwrites(std::nullopt);
    EXPECT_TRUE(peer.ApprovedOverwrites().empty());
}

// --- Two sessions over loopback QUIC ---

TEST_F(ReceivePolicyTest, RejectItemsSkipsTheConflictingItemAndTheSenderSeesIt) {
    ConnectPair(ManifestOf({"photos/1.jpg", "photos/2.jpg", "notes.txt"}));
    // Only photos/2.jpg exists, yet the whole item "photos" is skipped, including photos/1.jpg,
    // which has no counterpart on disk. The item notes.txt remains, so the offer as a whole still
    // stands.
    Write(m_dir.Path() / "photos" / "2.jpg", "old");

    EXPECT_EQ(Prepare(*m_receiver, m_dir.Path(), ReceiveStoragePolicy::RejectItems),
              std::vector<std::string>{"photos"});
    EXPECT_EQ(m_receiver->Read(&PolicyPeer::m_rejectedItems), std::vector<std::string>{"photos"});
    EXPECT_EQ(m_receiver->ReceiveApproval(), ReceiveApprovalState::Ready);

    // The handler records the text after it raised the notice.
    ASSERT_TRUE(m_sender->WaitFor([](PolicyPeer& p) { return !p.m_notices.empty() && !p.m_policyTexts.empty(); }));
    const ReceivePolicyNotice notice = m_sender->Read(&PolicyPeer::m_notices).at(0);
    EXPECT_EQ(notice.Kind, ReceivePolicyNoticeKind::Skipped);
    EXPECT_EQ(notice.BatchId, "batch-1");
    EXPECT_EQ(notice.Items, std::vector<std::string>{"photos"});
    // The skipped item is expanded to its own name and each offered file below it, whereas the
    // conflict paths name just the file that was found on disk.
    EXPECT_EQ(notice.Paths, (std::vector<std::string>{"photos", "photos/1.jpg", "photos/2.jpg"}));
    EXPECT_EQ(notice.ConflictPaths, std::vector<std::string>{"photos/2.jpg"});
    EXPECT_EQ(notice.Stage, ReceivePolicyNoticeStage::Offer);
    EXPECT_FALSE(notice.RejectionStatus.has_value());
    EXPECT_EQ(notice.Detail,
              "Existing destination files were not overwritten. A conflicting file inside a selected top-level "
              "folder causes that entire folder to be skipped.");
    // The receiver raised the same notice locally.
    EXPECT_EQ(m_receiver->LastReceivePolicyNotice(), notice);
    EXPECT_EQ(m_sender->LastReceivePolicyNotice(), notice);
}

TEST_F(ReceivePolicyTest, RejectItemsWithEveryItemConflictingRefusesTheOffer) {
    ConnectPair(ManifestOf({"photos/1.jpg", "notes.txt"}));
    Write(m_dir.Path() / "photos" / "1.jpg", "old");
    Write(m_dir.Path() / "notes.txt", "old");

    // The exception is copied out of the catch block because its text and collisions are used
    // further down to build the refusal.
    std::optional<ReceiveConflictException> conflict;
    try {
        Prepare(*m_receiver, m_dir.Path(), ReceiveStoragePolicy::RejectItems);
    } catch (const ReceiveConflictException& e) {
        conflict = e;
    }
    ASSERT_TRUE(conflict.has_value());
    EXPECT_STREQ(conflict->what(),
                 "Every selected item conflicts with existing destination content. Existing destination files were "
                 "not overwritten.");
    EXPECT_EQ(conflict->Status(), 13);
    EXPECT_EQ(conflict->Items(), (std::vector<std::string>{"photos", "notes.txt"}));
    EXPECT_EQ(conflict->Collisions().size(), 2u);
    EXPECT_EQ(m_receiver->ReceiveApproval(), ReceiveApprovalState::Inspecting);
    // With nothing left to receive, the offer is refused as a whole rather than shrunk to nothing:
    // the rejection hook is not called and the manifest stays complete. The message below depends
    // on that, since it is built from this manifest.
    EXPECT_TRUE(m_receiver->Read(&PolicyPeer::m_rejectedItems).empty());
    EXPECT_TRUE(m_receiver->Read(&PolicyPeer::m_notices).empty()) << "nothing was skipped";

    // What the refusal of the offer then does on the receiving side: the local notice and the message.
    m_receiver->PublishOfferRejectionNotice(conflict->what(), conflict->Collisions(),
                                            FileTransferStatus::RejectedDestinationConflict);
    Await(Executor(), m_receiver->QueueReceiveItemsNotice("rejected", m_receiver->Read(&PolicyPeer::m_manifest), {},
                                                          conflict->what(), conflict->Collisions(),
                                                          FileTransferStatus::RejectedDestinationConflict)
                          .WaitAsync());

    // The handler records the text after it raised the notice.
    ASSERT_TRUE(m_sender->WaitFor([](PolicyPeer& p) { return !p.m_notices.empty() && !p.m_policyTexts.empty(); }));
    const ReceivePolicyNotice notice = m_sender->Read(&PolicyPeer::m_notices).at(0);
    EXPECT_EQ(notice.Kind, ReceivePolicyNoticeKind::Blocked);
    // The message was queued with an empty item list, and the notice names both items: for a
    // refusal without items, the notice covers the whole batch.
    EXPECT_EQ(notice.Items, (std::vector<std::string>{"photos", "notes.txt"}));
    EXPECT_EQ(notice.RejectionStatus, FileTransferStatus::RejectedDestinationConflict);
    EXPECT_EQ(notice.Stage, ReceivePolicyNoticeStage::Offer);
    EXPECT_EQ(notice.Detail, conflict->what());
    // The status reaches the sender's batch through the `RecordRejection` hook, while the failure
    // detail is kept by the session itself.
    EXPECT_EQ(m_sender->Read(&PolicyPeer::m_rejection), FileTransferStatus::RejectedDestinationConflict);
    EXPECT_EQ(m_sender->LastTransferFailureDetail(), std::string(conflict->what()));
    const std::string text = m_sender->Read(&PolicyPeer::m_policyTexts).at(0);
    EXPECT_NE(text.find("\"reason\":\"destination_conflict\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"stage\":\"offer\""), std::string::npos) << text;
    EXPECT_EQ(m_receiver->Read(&PolicyPeer::m_notices).at(0).Kind, ReceivePolicyNoticeKind::Blocked);
}

TEST_F(ReceivePolicyTest, StaleForeignAndMisdirectedMessagesAreDropped) {
    ConnectPair(ManifestOf({"a/x.txt", "b.txt"}));
    auto valid = [&] {
        // Each call produces an acceptable message with a new request id. The cases below each
        // spoil one aspect of it, so a drop can be put down to that aspect. The item "a" is the
        // top-level folder of a/x.txt.
        PeerReceivePolicyMessage m =
            receive_policy::NewMessage("skipped", "batch-1", m_attempt.ToString(), Guid::NewGuid());
        m.Items = std::vector<std::string>{"a"};
        return m;
    };
    std::vector<std::string> dropped;
    auto add = [&](auto change) {
        PeerReceivePolicyMessage m = valid();
        change(m);
        dropped.push_back(receive_policy::Encode(m));
    };
    add([](PeerReceivePolicyMessage& m) { m.RequestId = Guid::Empty(); });
    add([](PeerReceivePolicyMessage& m) { m.AttemptId = Guid::NewGuid().ToString(); });
    add([](PeerReceivePolicyMessage& m) { m.BatchId = "batch-2"; });
    // Items and collision paths must belong to the offered batch, whose top-level items are "a"
    // and "b.txt". Neither "c" here nor "zz" in the next case does.
    add([](PeerReceivePolicyMessage& m) { m.Items = std::vector<std::string>{"c"}; });
    add([](PeerReceivePolicyMessage& m) { m.Collisions = std::vector<ReceiveCollision>{{"zz", "file", "file", "r"}}; });
    // A refusal needs a reason that maps to a known status; with an unknown one neither a notice
    // nor a rejection may result.
    add([](PeerReceivePolicyMessage& m) {
        m.Kind = "rejected";
        m.Reason = "no_such_reason";
    });
    dropped.push_back("RECEIVE_POLICY:{not json");
    dropped.push_back("RECEIVE_POLICY:");
    for (const auto& text : dropped) {
        m_receiver->QueueControlMessage(text);
    }
    // Dropped texts are recorded as well, because recording follows handling whatever the outcome.
    // Waiting for all eight therefore makes the empty notice list below conclusive.
    ASSERT_TRUE(m_sender->WaitFor([&](PolicyPeer& p) { return p.m_policyTexts.size() == dropped.size(); }));
    EXPECT_TRUE(m_sender->Read(&PolicyPeer::m_notices).empty());
    EXPECT_FALSE(m_sender->Read(&PolicyPeer::m_rejection).has_value());

    // A receiving side ignores even a valid message; a sending side takes it.
    const std::string good = receive_policy::Encode(valid());
    // The same text goes to the receiver first and then to the sender, so the side is the only
    // difference between being ignored and being taken.
    m_sender->QueueControlMessage(good);
    ASSERT_TRUE(m_receiver->WaitFor([](PolicyPeer& p) { return p.m_policyTexts.size() == 1; }));
    EXPECT_TRUE(m_receiver->Read(&PolicyPeer::m_notices).empty());
    m_receiver->QueueControlMessage(good);
    ASSERT_TRUE(m_sender->WaitFor([](PolicyPeer& p) { return p.m_notices.size() == 1; }));

    // Outside Negotiating, Transferring and Paused the sender drops it too.
    m_sender->Fire(PeerTrigger::Cancel);
    m_receiver->QueueControlMessage(good);
    // Ten texts in all: the eight dropped ones, the valid one that was taken, and the one sent
    // after the cancel.
    ASSERT_TRUE(m_sender->WaitFor([&](PolicyPeer& p) { return p.m_policyTexts.size() == dropped.size() + 2; }));
    EXPECT_EQ(m_sender->Read(&PolicyPeer::m_notices).size(), 1u);
}

TEST_F(ReceivePolicyTest, TheSenderAnswersProbesAndOverwriteRequests) {
    ConnectPair(ManifestOf({"a/x.txt", "b.txt"}));
    auto request = [&](std::string kind, std::vector<ReceiveCollision> collisions) {
        PeerReceivePolicyMessage m =
            receive_policy::NewMessage(std::move(kind), "batch-1", m_attempt.ToString(), Guid::NewGuid());
        m.Collisions = std::move(collisions);
        // The revision is set by the asking side and has to come back unchanged in the decision.
        m.Revision = "rev-7";
        return m;
    };
    // Unanswered: a folder, a path not offered, the same path twice.
    for (const auto& collisions : std::vector<std::vector<ReceiveCollision>>{
             {{"a", "directory", "directory", "merge"}},
             {{"c.txt", "file", "file", "overwrite"}},
             {{"b.txt", "file", "file", "overwrite"}, {"b.txt", "file", "file", "overwrite"}}}) {
        m_receiver->QueueControlMessage(receive_policy::Encode(request("request", collisions)));
    }
    ASSERT_TRUE(m_sender->WaitFor([](PolicyPeer& p) { return p.m_policyTexts.size() == 3; }));
    // The three requests have been handled by now, and the mark is queued after that. An answer to
    // any of them would reach the receiver ahead of the mark.
    Barrier(*m_sender, *m_receiver);
    EXPECT_TRUE(m_receiver->Read(&PolicyPeer::m_policyTexts).empty());

    const PeerReceivePolicyMessage probe = request("probe", {});
    m_receiver->QueueControlMessage(receive_policy::Encode(probe));
    const PeerReceivePolicyMessage ask = request("request", {{"a/x.txt", "file", "file", "overwrite"}});
    m_receiver->QueueControlMessage(receive_policy::Encode(ask));
    // Three replies are due for two messages: the probe gets "supported", and the request gets
    // "received" and then a "decision".
    ASSERT_TRUE(m_receiver->WaitFor([](PolicyPeer& p) { return p.m_policyTexts.size() == 3; }));
    std::vector<PeerReceivePolicyMessage> replies;
    for (const auto& text : m_receiver->Read(&PolicyPeer::m_policyTexts)) {
        // `value()` throws on a reply that cannot be decoded, so a malformed answer fails the test
        // here instead of being left out of the set.
        replies.push_back(receive_policy::TryDecode(text).value());
    }
    // Replies are handled concurrently on this side, so only their set is checked here.
    auto find = [&](const char* kind) {
        return std::find_if(replies.begin(), replies.end(), [&](const auto& r) { return r.Kind == kind; });
    };
    ASSERT_NE(find("supported"), replies.end());
    ASSERT_NE(find("received"), replies.end());
    ASSERT_NE(find("decision"), replies.end());
    PeerReceivePolicyMessage expected = receive_policy::Reply(probe, "supported");
    EXPECT_EQ(*find("supported"), expected);
    expected = receive_policy::Reply(ask, "decision");
    // The sender accepts by itself when the path is one it offered and appears once. The whole
    // message is compared, so a reply that belongs to another request would not match.
    expected.Accepted = true;
    EXPECT_EQ(*find("decision"), expected);
    EXPECT_EQ(find("decision")->Revision, "rev-7");
    EXPECT_EQ(*find("received"), receive_policy::Reply(ask, "received"));

    // Once the sender's transfer has completed, a request is acknowledged but not decided.
    m_sender->FileTransferCompleted()->TrySetResult(FileTransferStatus::Completed);
    m_receiver->QueueControlMessage(receive_policy::Encode(ask));
    // Six counts what the sender has handled since the start: three unanswered requests, the
    // probe, the first `ask` and this repeat of it.
    ASSERT_TRUE(m_sender->WaitFor([](PolicyPeer& p) { return p.m_policyTexts.size() == 6; }));
    Barrier(*m_sender, *m_receiver);
    // Four is the earlier three plus the new "received". The wait accepts more than four so that
    // an unwanted second decision shows up in the count by kind below, where the barrier has given
    // it time to arrive.
    ASSERT_TRUE(m_receiver->WaitFor([](PolicyPeer& p) { return p.m_policyTexts.size() >= 4; }));
    std::map<std::string, int> kinds;
    for (const auto& text : m_receiver->Read(&PolicyPeer::m_policyTexts)) {
        ++kinds[receive_policy::TryDecode(text)->Kind.value_or("")];
    }
    EXPECT_EQ(kinds, (std::map<std::string, int>{{"decision", 1}, {"received", 2}, {"supported", 1}}));
}

TEST_F(ReceivePolicyTest, NoticesCarryTheirStageAndNeedAnAttempt) {
    ConnectPair(ManifestOf({"a.txt"}));
    // While the batch is being received, a refusal belongs to publication.
    m_receiver->Fire(PeerTrigger::Accept);
    EXPECT_EQ(m_receiver->CurrentReceiveNoticeStage(), ReceivePolicyNoticeStage::Publication);
    Await(Executor(), m_receiver->NotifyReceiveItemsAsync("rejected", ManifestOf({"a.txt"}), {}, "declined", {},
                                                          CancellationToken(),
                                                          FileTransferStatus::RejectedOverwriteDeclined));
    // The handler records the text after it raised the notice.
    ASSERT_TRUE(m_sender->WaitFor([](PolicyPeer& p) { return !p.m_notices.empty() && !p.m_policyTexts.empty(); }));
    const ReceivePolicyNotice notice = m_sender->Read(&PolicyPeer::m_notices).at(0);
    EXPECT_EQ(notice.Stage, ReceivePolicyNoticeStage::Publication);
    EXPECT_EQ(notice.RejectionStatus, FileTransferStatus::RejectedOverwriteDeclined);
    EXPECT_EQ(notice.Items, std::vector<std::string>{"a.txt"});
    // The status travels as a reason text and is turned back into the same status on the sending
    // side, as the notice above shows.
    EXPECT_NE(m_sender->Read(&PolicyPeer::m_policyTexts).at(0).find("\"reason\":\"overwrite_declined\""),
              std::string::npos);
    // This one call both informs the sender and raises the notice locally, so the receiver has a
    // notice of its own without a separate publish call.
    EXPECT_EQ(m_receiver->LastReceivePolicyNotice()->Stage, ReceivePolicyNoticeStage::Publication);

    // Without an attempt id nothing goes out.
    m_receiver->SetAttemptId(std::nullopt);
    // With no attempt to name, the task is already complete when it is returned, so a caller that
    // waits on it is not held up.
    const Task<void> sent = m_receiver->QueueReceiveItemsNotice("skipped", ManifestOf({"a.txt"}), {"a.txt"}, "d", {});
    EXPECT_TRUE(sent.IsCompletedSuccessfully());
    // The mark would arrive behind any notice sent before it. It is recorded among the other texts
    // and does not add to the policy texts, whose count must still be one.
    Barrier(*m_receiver, *m_sender);
    EXPECT_EQ(m_sender->Read(&PolicyPeer::m_policyTexts).size(), 1u);
}

}  // namespace
}  // namespace brevantix::testing
