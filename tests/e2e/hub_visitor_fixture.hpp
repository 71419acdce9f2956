#pragma once
// A member's visitor session joined to the owner's project runtime on the stand-in's hub service (loopback only),
// with what the session reports: its states, the transfers the owner removed and whether a transfer streamed.
#include <condition_variable>
#include <mutex>

#include "app/services/hub/visitor/hub_visitor_session.hpp"
#include "engine/hub/joined_hub_repository.hpp"
#include "engine/store/database_manager.hpp"
#include "tests/e2e/hub_runtime_fixture.hpp"

namespace brevantix::e2e {

class HubVisitorEndToEnd : public HubRuntimeEndToEnd {
protected:
    HubVisitorEndToEnd() {
        // The member peer's receive checkpoints live in the application database (under the temporary home).
        DatabaseManager::InitializeDatabase();
        m_hub = Run(m_joined.SaveAsync(m_channel->HubCode()));
        StartSession();
    }
    ~HubVisitorEndToEnd() override { EndSession(); }

    // A new visitor session over the same data folder, as the member's next start of the application makes.
    void StartSession() {
        HubVisitorSession::Dependencies visitor;
        visitor.SignalingBaseUrl = m_standIn->WsBase();
        visitor.JoinedHubs = std::make_shared<const JoinedHubRepository>(m_db.ConnectionString());
        visitor.Tokens = [](CancellationToken) -> asio::awaitable<std::optional<std::string>> { co_return "member-tok"; };
        visitor.PublicKey = "MPK";
        visitor.Ladder = testkit::MakeLoopbackLadder(m_dir / "leases-visitor");
        visitor.TokenInvalidated = [] {};
        visitor.Executor = m_workers.GetExecutor();
        visitor.SettingsConnectionString = m_db.ConnectionString();
        m_session = HubVisitorSession::Create(std::move(visitor));
        m_stateHandler = m_session->StateChanged.Add([seen = m_seen](const HubVisitorState& state) {
            std::lock_guard lock(seen->Mutex);
            seen->States.push_back(state);
            seen->Changed.notify_all();
        });
        m_removedHandler = m_session->PendingTransferRemoved.Add([seen = m_seen](const Guid& id) {
            std::lock_guard lock(seen->Mutex);
            seen->RemovedSeen.push_back(id);
            seen->Changed.notify_all();
        });
        m_transferHandler =
            m_session->TransferStateChanged.Add([seen = m_seen](const PeerState& state, const PauseInitiator&) {
                std::lock_guard lock(seen->Mutex);
                seen->Transferring = seen->Transferring || state == PeerState::Transferring;
                seen->Changed.notify_all();
            });
    }
    void EndSession() {
        Run(m_session->DisposeAsync());
        m_session->StateChanged.Remove(m_stateHandler);
        m_session->PendingTransferRemoved.Remove(m_removedHandler);
        m_session->TransferStateChanged.Remove(m_transferHandler);
    }

    bool WaitForState(const std::function<bool()>& done) {
        std::unique_lock lock(m_seen->Mutex);
        return m_seen->Changed.wait_for(lock, kWait, [&] {
            lock.unlock();
            const bool result = done();
            lock.lock();
            return result;
        });
    }
    size_t TimesBrowsing() {
        std::lock_guard lock(m_seen->Mutex);
        return static_cast<size_t>(std::count(m_seen->States.begin(), m_seen->States.end(), HubVisitorState::Browsing));
    }
    void Browse() {
        m_session->Select(m_hub);
        ASSERT_TRUE(WaitForState([&] { return m_session->State() == HubVisitorState::Browsing; }));
        try {
            m_memberListening.set_value();  // the owner's catalog may load now
        } catch (const std::future_error&) {
            // a rejoin
        }
        ASSERT_TRUE(WaitUntil([&] { return m_runtime->ClientCount() == 1; }));
    }

    // The root's entries; a catalog still attaching is waited for through its next invalidation.
    std::vector<HubFileEntry> Root() {
        auto catalog = m_session->CatalogClient();
        if (!catalog) return {};
        struct Invalidations : ChangeSignal {
            int Count = 0;
        };
        const auto invalidations = std::make_shared<Invalidations>();
        const auto handler = catalog->Invalidated.Add([invalidations](const std::int32_t&) {
            std::lock_guard lock(invalidations->Mutex);
            ++invalidations->Count;
            invalidations->Changed.notify_all();
        });
        std::vector<HubFileEntry> entries;
        for (int attempt = 0; attempt < 10; ++attempt) {
            int seen = 0;
            {
                std::lock_guard lock(invalidations->Mutex);
                seen = invalidations->Count;
            }
            try {
                entries = *Run(catalog->ListAsync(std::nullopt, std::nullopt, false, 30s, {}, {})).Entries;
                break;
            } catch (const std::exception&) {
                std::unique_lock lock(invalidations->Mutex);
                invalidations->Changed.wait_for(lock, 30s, [&] { return invalidations->Count > seen; });
            }
        }
        catalog->Invalidated.Remove(handler);
        return entries;
    }
    std::vector<std::string> RootNames() {
        std::vector<std::string> names;
        for (const auto& entry : Root()) names.push_back(*entry.Name);
        return names;
    }

    JoinedHub m_hub;
    std::shared_ptr<HubVisitorSession> m_session;
    std::uint64_t m_stateHandler = 0;
    std::uint64_t m_removedHandler = 0;
    std::uint64_t m_transferHandler = 0;
    // What the session's handlers record: shared with them, since a raise in flight outlives their removal.
    struct Seen : ChangeSignal {
        std::vector<HubVisitorState> States;
        std::vector<Guid> RemovedSeen;
        bool Transferring = false;
    };
    std::shared_ptr<Seen> m_seen = std::make_shared<Seen>();
};

}  // namespace brevantix::e2e
