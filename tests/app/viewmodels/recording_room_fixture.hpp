#pragma once
// One main window model whose session peers are recording doubles without a network: the test hands them control
// texts and reads what they queued. The wake lock's helper is kept off PATH, so nothing outside the test starts.
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/quic/session_certificate.hpp"
#include "tests/app/viewmodels/offer_test_support.hpp"
#include "tests/app/viewmodels/ui_fixture.hpp"
#include "tests/testkit/async_run.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::testing {

class RecordingRoomTest : public testkit::UiTest {
protected:
    static constexpr std::chrono::seconds kWait{30};

    RecordingRoomTest() : m_oldPath(std::getenv("PATH") ? std::getenv("PATH") : "") {
        setenv("PATH", "/nonexistent-brevantix-test-path", 1);
        m_certificate = quic::SessionCertificate::CreateSelfSigned();
    }
    ~RecordingRoomTest() override {
        DropModel();
        DestroyUi();
        m_pool.Stop();
        setenv("PATH", m_oldPath.c_str(), 1);
    }

    // A model past the agreement whose peers are RecordingPeers; `adjust` changes the options before it is made.
    MainWindowViewModel& Make(const std::function<void(MainWindowViewModel::Options&)>& adjust = {}) {
        MainWindowViewModel::Options options;
        options.ServicesEnabled = false;
        options.Timeouts.ToastSecond = std::chrono::hours(1);
        options.WorkerExecutor = m_pool.GetExecutor();
        options.Dialogs = &m_dialogs;
        auto executor = m_pool.GetExecutor();
        options.CreatePeer = [this, executor](bool) {
            auto peer = std::make_shared<RecordingPeer>(m_certificate, executor);
            m_peers.push_back(peer);
            return peer;
        };
        if (adjust) {
            adjust(options);
        }
        m_model = std::make_unique<MainWindowViewModel>(std::move(options));
        Await(m_model->AcceptEulaAsync());
        return *m_model;
    }

    // Stops the peers and drops the model (a test may then make another).
    void DropModel() {
        if (m_model) {
            for (const auto& peer : m_peers) {
                Await(peer->StopAsync());
            }
            m_model.reset();
        }
        m_peers.clear();
    }

    // A new current peer, connected, with the model in the room.
    std::shared_ptr<RecordingPeer> Connect() {
        auto peer = std::static_pointer_cast<RecordingPeer>(m_model->CreateSessionPeer(false));
        peer->Start();
        m_model->TryFire(AppTrigger::EnterRoom);
        return peer;
    }

    template <class R>
    R Await(boost::asio::awaitable<R> operation) {
        return AwaitOnUi(Executor(), std::move(operation), kWait);
    }

    // `message` as if the peer had sent it.
    void Deliver(RecordingPeer& peer, std::string message) {
        testkit::RunAwaitable(m_pool.GetExecutor(), peer.Deliver(std::move(message)), kWait);
    }

    // Runs everything posted so far to the UI thread.
    void Drain() {
        bool done = false;
        QMetaObject::invokeMethod(m_model.get(), [&] { done = true; }, Qt::QueuedConnection);
        EXPECT_TRUE(testkit::PumpUntil([&] { return done; }, kWait));
    }

    WorkerPool m_pool{2};
    testkit::TempDir m_dir;
    std::shared_ptr<const quic::SessionCertificate> m_certificate;
    OfferDialogs m_dialogs;
    std::vector<std::shared_ptr<RecordingPeer>> m_peers;
    std::unique_ptr<MainWindowViewModel> m_model;
    std::string m_oldPath;
};

}  // namespace brevantix::testing
