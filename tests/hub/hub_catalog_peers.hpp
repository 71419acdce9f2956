#pragma once
// The owner-side responder of the catalog tests over real peer sessions (see HubCatalogPeersTest).
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/async/spawn.hpp"
#include "engine/hub/hub_control_message.hpp"
#include "engine/hub/hub_file_catalog_service.hpp"
#include "engine/hub/hub_file_list_records.hpp"
#include "tests/hub/hub_catalog_fixture.hpp"
#include "tests/transfer/loopback_pair.hpp"

namespace brevantix::hub_test {

namespace asio = boost::asio;

// Two hub sessions over loopback QUIC: the member's, for a catalog client of the test, and the owner's, which
// either records the requests it receives (the test answers them by hand) or hands them to a catalog the way the
// hosting runtime does: each request to ListAsync, the answer or error back, "HUB_FS_INVALIDATED:" on
// StorageReady and on a project change. A test disposes its client before this fixture stops the peers.
class HubCatalogPeersTest : public HubCatalogTest {
protected:
    HubCatalogPeersTest() : m_guard(asio::make_work_guard(m_io)) {
        for (int i = 0; i < 3; ++i) m_threads.emplace_back([this] { m_io.run(); });
        testing::LoopbackPair pair = testing::ConnectLoopbackPair(m_io.get_executor(), {}, 30s);
        m_listener = pair.Listener;
        m_member = Start(pair.ClientCertificate, pair.ClientConnection, pair.ClientStreams);
        m_owner = Start(pair.ServerCertificate, pair.ServerConnection, pair.ServerStreams);
        m_owner->AddHubCapabilities(7);
        m_owner->OnHubControlMessage.Add([this](const std::string& text) { OnOwnerMessage(text); });
    }

    ~HubCatalogPeersTest() override {
        for (auto* peer : {&m_member, &m_owner}) {
            try {
                testkit::RunAwaitable(m_io.get_executor(), (*peer)->StopAsync(), 30s);
            } catch (...) {  // NOLINT(bugprone-empty-catch): a peer stopped by the test already
            }
            (*peer)->Dispose();
        }
        m_listener->Close();
        m_guard.reset();
        for (auto& thread : m_threads) thread.join();
    }

    std::shared_ptr<testing::LoopbackPeer> Start(std::shared_ptr<const quic::SessionCertificate> certificate,
                                                 std::shared_ptr<quic::QuicConnection> connection,
                                                 const std::vector<std::shared_ptr<quic::QuicStream>>& streams) {
        auto peer = std::make_shared<testing::LoopbackPeer>(std::move(certificate), m_io.get_executor());
        peer->SetOwnsCertificate(false);
        testing::StartLoopbackSession(*peer, std::move(connection), streams);
        return peer;
    }

    // Serves the requests from `catalog` from now on.
    void Serve(std::shared_ptr<HubFileCatalogService> catalog) {
        std::weak_ptr<QuicPeer> owner = m_owner;
        catalog->StorageReady.Add([owner](const HubStorageReadyEvent& ready) {
            if (auto peer = owner.lock()) {
                (void)peer->SendHubControlMessageAsync(
                    FormatHubControlMessage(HubFileInvalidated{ready.Revision, ready.ParentToken}));
            }
        });
        std::lock_guard lock(m_mutex);
        m_catalog = std::move(catalog);
    }
    void PushProjectChanged(std::int32_t revision) {
        (void)m_owner->SendHubControlMessageAsync(FormatHubControlMessage(HubFileInvalidated{revision, std::nullopt}));
    }

    void OnOwnerMessage(const std::string& text) {
        const auto request = ReadHubControlMessage<HubFileListRequest>(text);
        ASSERT_TRUE(request);
        std::shared_ptr<HubFileCatalogService> catalog;
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(*request);
            m_changed.notify_all();
            catalog = m_catalog;
        }
        if (!catalog) return;
        auto answer = [](std::shared_ptr<HubFileCatalogService> catalog, std::shared_ptr<QuicPeer> owner,
                         HubFileListRequest request) -> asio::awaitable<void> {
            const HubFileCatalogResult result = co_await catalog->ListAsync(request);
            std::string text;
            if (result.Response) {
                text = FormatHubControlMessage(*result.Response);
            } else {
                text = FormatHubControlMessage(*result.Error);
            }
            Task<void> sent = owner->SendHubControlMessageAsync(std::move(text));
            co_await sent.WaitAsync();
        };
        Spawn(m_pool.GetExecutor(), answer(catalog, m_owner, *request), "test owner answer");
    }

    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_guard;
    std::vector<std::thread> m_threads;
    std::shared_ptr<quic::QuicListener> m_listener;
    std::shared_ptr<testing::LoopbackPeer> m_member;
    std::shared_ptr<testing::LoopbackPeer> m_owner;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<HubFileListRequest> m_requests;
    std::shared_ptr<HubFileCatalogService> m_catalog;
};

}  // namespace brevantix::hub_test
