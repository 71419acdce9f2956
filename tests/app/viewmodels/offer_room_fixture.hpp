#pragma once
// Two main window models that meet in a room of the stand-in service; one side's session sends files and the
// other receives them through the offer dialog or its waiting room.
#include "engine/core/async/cancellable.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "engine/connect/quic_client_peer.hpp"
#include "engine/connect/quic_server_peer.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/quic/session_certificate.hpp"
#include "engine/receive/transfer_storage_checkpoint_store.hpp"
#include "tests/app/viewmodels/offer_test_support.hpp"
#include "tests/app/viewmodels/two_models_fixture.hpp"

namespace brevantix::testing {

namespace fs = std::filesystem;
using testkit::kLong;
using testkit::PumpUntil;

class OfferRoomTest : public testkit::TwoModelsTest {
protected:
    OfferRoomTest() {
        Make(m_a, WithSessions(OptionsFor(m_a, "tok-a", "a"), &m_senderDialogs));
        Make(m_b, WithSessions(OptionsFor(m_b, "tok-b", "b"), &m_dialogs));
        m_sender = m_a.Model.get();
        m_receiver = m_b.Model.get();
    }
    // The models go before the dialogs they were given.
    ~OfferRoomTest() override {
        for (Side* side : {&m_a, &m_b}) {
            Await(side->Model->CleanupNetworkResourcesAsync());
            side->Model.reset();
        }
    }

    // `creator` opens a room, `joiner` joins it; both end in the room.
    void Meet(MainWindowViewModel& creator, MainWindowViewModel& joiner) {
        m_created = SpawnTask(Executor(), creator.CreateRoom(), "create the room");
        ASSERT_TRUE(PumpUntil([&] { return creator.State() == AppState::WaitingForConnection; }, kLong));
        joiner.room()->SetRoomCode(creator.room()->roomCode());
        m_joined = SpawnTask(Executor(), joiner.JoinRoom(), "join the room");
        ASSERT_TRUE(PumpUntil([&] { return creator.State() == AppState::InRoom_Idle && joiner.State() == AppState::InRoom_Idle; },
                              kLong));
    }

    // The sender's session offers `root` and streams it (at most `limit` bytes per second); its attempt's task.
    Task<FileTransferStatus> Send(const fs::path& root, std::int64_t limit) {
        return Send(std::vector<fs::path>{root}, limit);
    }
    Task<FileTransferStatus> Send(const std::vector<fs::path>& roots, std::int64_t limit) {
        const std::shared_ptr<QuicPeer> peer = m_sender->CurrentPeer();
        peer->SetUploadLimitBytesPerSecond(limit);
        peer->SetIsSending(true);
        std::vector<std::string> paths;
        for (const fs::path& root : roots) {
            paths.push_back(root.string());
        }
        peer->SetSendPaths(std::move(paths));
        testkit::RunAwaitable(m_pool.GetExecutor(), peer->StartSending(), kLong);
        return peer->FileTransferCompleted()->GetTask();
    }

    fs::path Folder(const std::string& name) {
        const fs::path path = m_dir.Path() / name;
        fs::create_directories(path);
        return path;
    }

    // A folder "album" with a large and a small file.
    fs::path Album() {
        const fs::path root = Folder("send") / "album";
        fs::create_directories(root / "inner");
        std::ofstream(root / "big.bin", std::ios::binary) << testkit::RandomBytes(3 * 1024 * 1024 + 123, 7);
        std::ofstream(root / "inner" / "note.txt", std::ios::binary) << "plain note";
        return root;
    }

    // The received copy of `root`: the folder of that name below the save folder.
    static std::map<std::string, std::string> Received(const fs::path& saveFolder, const fs::path& root) {
        for (const auto& entry : fs::recursive_directory_iterator(saveFolder)) {
            if (entry.is_directory() && entry.path().filename() == root.filename()) {
                return testkit::Snapshot(entry.path());
            }
        }
        return {};
    }

    static bool HasToast(MainWindowViewModel& model, const QString& title) {
        for (int row = 0; row < model.Toasts().count(); ++row) {
            if (model.Toasts().At(row)->title() == title) {
                return true;
            }
        }
        return false;
    }

    OfferDialogs m_dialogs;        // the receiver's
    OfferDialogs m_senderDialogs;  // the sender's notices
    MainWindowViewModel* m_sender = nullptr;
    MainWindowViewModel* m_receiver = nullptr;
    Task<void> m_created;
    Task<void> m_joined;
};

}  // namespace brevantix::testing
