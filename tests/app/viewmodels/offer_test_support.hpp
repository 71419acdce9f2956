#pragma once
// Doubles of the offer tests: dialogs whose offer dialog the test scripts, and a session without a connection that
// takes control texts from the test and records the ones it queues and its progress reporters.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <chrono>
#include <type_traits>

#include "app/viewmodels/quick_transfer/file_offer_dialog_view_model.hpp"
#include "app/viewmodels/shell/dialogs_port.hpp"
#include "app/viewmodels/ui_executor.hpp"
#include "engine/core/async/cancellation.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/task.hpp"
#include "engine/transfer/quic_peer.hpp"
#include "tests/testkit/qt_application.hpp"

namespace brevantix::testing {

// Runs `operation` on the UI executor and pumps the event loop until it ends; its result.
template <class R>
R AwaitOnUi(UiExecutor executor, boost::asio::awaitable<R> operation,
            std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    Task<R> task = SpawnTask(executor, std::move(operation), "test step");
    EXPECT_TRUE(testkit::PumpUntil([&] { return task.IsCompleted(); }, timeout));
    if constexpr (!std::is_void_v<R>) {
        return *task.TryGetResult();
    }
}

class OfferDialogs final : public IDialogs {
public:
    std::atomic<bool> Visible{true};
    // Runs for each offer dialog on the UI thread; none: the dialog stays open until the model is answered.
    std::function<boost::asio::awaitable<void>(FileOfferDialogViewModel&)> OnOffer;
    std::vector<FileOfferDialogViewModel*> Offers;
    std::vector<std::string> Markdowns;

    boost::asio::awaitable<MessageBoxResult> MessageAsync(std::string, std::string, MessageBoxButtons,
                                                          MessageBoxIcon) override {
        co_return MessageBoxResult::None;
    }
    boost::asio::awaitable<bool> ConfirmAsync(std::string, std::string, MessageBoxIcon) override { co_return false; }
    boost::asio::awaitable<std::optional<std::string>> ShowCustomAsync(CustomMessageBox) override {
        co_return std::nullopt;
    }
    // Each Markdown notice as "title|markdown|kind"; with HoldMarkdown each stays open until its gate is set.
    bool HoldMarkdown = false;
    std::vector<TaskCompletionSource<void>> MarkdownGates;
    boost::asio::awaitable<void> ShowMarkdownAsync(std::string title, std::string, std::string markdown,
                                                   int kind) override {
        Markdowns.push_back(title + "|" + markdown + "|" + std::to_string(kind));
        if (HoldMarkdown) {
            MarkdownGates.emplace_back();
            const Task<void> closed = MarkdownGates.back().GetTask();
            co_await closed.WaitAsync();
        }
    }
    boost::asio::awaitable<void> ShowConnectionDiagnosticsAsync(ConnectionDiagnosticsSource) override { co_return; }
    boost::asio::awaitable<std::optional<std::string>> PickFolderAsync(std::string, std::string) override {
        co_return std::nullopt;
    }
    boost::asio::awaitable<void> ShowSpeedLimitsAsync(QObject*) override { co_return; }
    // The folder picker's answers in turn (none once they run out) and the owners it was opened over.
    std::vector<std::optional<std::string>> PickedFolders;
    std::vector<QObject*> PickerOwners;
    boost::asio::awaitable<std::optional<std::string>> PickFolderOverAsync(std::string, std::string,
                                                                          QObject* owner) override {
        const std::size_t turn = PickerOwners.size();
        PickerOwners.push_back(owner);
        co_return turn < PickedFolders.size() ? PickedFolders[turn] : std::nullopt;
    }
    bool IsMainWindowVisible() const override { return Visible.load(); }
    boost::asio::awaitable<void> ShowFileOfferDialogAsync(QObject* viewModel) override {
        auto* offer = qobject_cast<FileOfferDialogViewModel*>(viewModel);
        Offers.push_back(offer);
        if (OnOffer) {
            co_await OnOffer(*offer);
        }
        co_await offer->Answer().WaitAsync();
    }
};

// A session without a network: the test hands it control texts as if they were read from the peer, and takes the
// texts it queued for the peer.
class RecordingPeer final : public QuicPeer {
public:
    using QuicPeer::QuicPeer;

    void Start() {
        SetLifetimeSource(CancellationSource());
        Fire(PeerTrigger::Connect);
        GotConnectedToPeer.TrySetResult(true);
    }
    boost::asio::awaitable<void> StopAsync() override {
        if (auto lifetime = LifetimeSource()) {
            lifetime->Cancel();
        }
        co_await TransferLoopsEndedAsync();
    }
    boost::asio::awaitable<void> Deliver(std::string message) { co_await DeliverControlMessageAsync(std::move(message)); }
    std::optional<std::string> TakeQueued() { return TryTakeQueuedControlMessage(); }

    void SetProgressReporter(TransferProgress::Sink sink) override {
        {
            std::lock_guard lock(m_mutex);
            m_reporters.push_back(sink);
        }
        QuicPeer::SetProgressReporter(std::move(sink));
    }
    std::vector<TransferProgress::Sink> Reporters() {
        std::lock_guard lock(m_mutex);
        return m_reporters;
    }

private:
    std::mutex m_mutex;
    std::vector<TransferProgress::Sink> m_reporters;
};

}  // namespace brevantix::testing
