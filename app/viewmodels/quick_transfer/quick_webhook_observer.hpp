#pragma once
// The view model's side of a webhook phase of a received Quick Transfer: the observer shows what the runner
// reports (on the UI thread, at once when already there) and the channel tells the sending peer. Included only by
// the main window's sources.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/services/webhooks/webhook_phase_runner.hpp"
#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "app/viewmodels/ui_dispatcher.hpp"
#include "engine/core/logging.hpp"
#include "engine/core/state_machine.hpp"
#include "engine/transfer/quic_peer.hpp"

namespace brevantix {

// Reports of the runner, shown by the view model on the UI thread (at once when already there).
class MainWindowViewModel::QuickWebhookObserver final : public IWebhookPhaseObserver {
public:
    explicit QuickWebhookObserver(MainWindowViewModel& model)
        : m_model(&model), m_dispatcher(model.m_sharedDispatcher) {}

    void PreCheckBegan() override {
        OnUi([](MainWindowViewModel& model) { model.TryFirePhase(TransferPhaseTrigger::PreCheckBegin); });
    }
    void PreCheckEnded() override {
        OnUi([](MainWindowViewModel& model) { model.TryFirePhase(TransferPhaseTrigger::PreCheckEnd); });
    }
    void SetStatus(const std::string& text) override {
        OnUi([text](MainWindowViewModel& model) { model.SetStatusMessage(QString::fromStdString(text)); });
    }
    void PreRejected(const std::string& markdown, const std::optional<std::string>&) override {
        OnUi([markdown](MainWindowViewModel& model) { model.ShowWebhookRejection(markdown); });
    }
    void PrePartiallyAccepted(const std::string& markdown) override {
        OnUi([markdown](MainWindowViewModel& model) { model.ShowPartialWebhookNotice(markdown); });
    }
    void PreApprovalFailed() override {
        OnUi([](MainWindowViewModel& model) {
            model.m_webhookRejectionShown = true;
            model.ShowWebhookNotice(
                QStringLiteral("Transfer could not be approved"),
                QStringLiteral("The transfer couldn't be approved due to a webhook failure on your side."),
                "## Transfer could not be approved\n\nThe transfer couldn't be approved due to a webhook failure on "
                "your side. Please try again.",
                kRed, PeerWebhookState::PreApprovalFailed);
        });
    }
    void PostBegan() override {
        OnUi([](MainWindowViewModel& model) { model.BeginWebhookPost(); });
    }
    void PostEnded() override {
        OnUi([](MainWindowViewModel& model) { model.TryFirePhase(TransferPhaseTrigger::PostEnd); });
    }
    void PostAccepted(const std::optional<std::string>& markdown) override {
        if ((!markdown || QString::fromStdString(*markdown).trimmed().isEmpty())) {
            return;
        }
        OnUi([text = *markdown](MainWindowViewModel& model) {
            model.ShowWebhookNotice(QStringLiteral("Notice"),
                                    QStringLiteral("The workspace sent a note about this transfer."), text, kGreen,
                                    PeerWebhookState::PostAccepted);
        });
    }
    void PostDeliveryFailed(const std::string&) override {
        // The delivery error stays in the log; the user sees the fixed text.
        OnUi([](MainWindowViewModel& model) {
            model.ShowWebhookNotice(
                QStringLiteral("Review needed"),
                QStringLiteral("The files were received, but processing on your side could not finish."),
                "## Webhook processing failed\n\nThe files were received, but processing on your side could not "
                "finish.",
                kAmber, PeerWebhookState::PostAccepted);
        });
    }
    void PostRejected(const std::string& markdown) override {
        OnUi([markdown](MainWindowViewModel& model) {
            model.ShowWebhookNotice(QStringLiteral("Review needed"),
                                    QStringLiteral("The files were received but something needs attention."),
                                    markdown, kAmber, PeerWebhookState::PostRejected);
        });
    }

private:
    // Accents of the Markdown notice.
    static constexpr int kRed = 0;
    static constexpr int kAmber = 1;
    static constexpr int kGreen = 2;

    void OnUi(std::function<void(MainWindowViewModel&)> action) {
        if (m_dispatcher->IsUiThread()) {
            if (m_model) {
                action(*m_model);
            }
            return;
        }
        m_dispatcher->Post([model = m_model, action = std::move(action)] {
            if (model) {
                action(*model);
            }
        });
    }

    QPointer<MainWindowViewModel> m_model;
    std::shared_ptr<IUiDispatcher> m_dispatcher;
};

// Tells the sending peer of the transfer about the webhook while it is connected; never fails a phase.
class MainWindowViewModel::QuickWebhookPeerChannel final : public IWebhookPeerChannel {
public:
    explicit QuickWebhookPeerChannel(std::shared_ptr<QuicPeer> peer) : m_peer(std::move(peer)) {}

    boost::asio::awaitable<void> SendStateAsync(PeerWebhookState state, std::optional<std::string> markdown) override {
        if (!IsConnectedToPeer(m_peer)) {
            co_return;
        }
        std::exception_ptr failure;
        try {
            auto sending = m_peer->SendWebhookStateAsync(state, std::move(markdown));
            co_await std::move(sending);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            LogException(spdlog::level::warn, fmt::format("[Webhook] Could not send {} state to peer.", EnumText(state)),
                         failure);
        }
    }

private:
    std::shared_ptr<QuicPeer> m_peer;
};

// What one webhook phase keeps in its own frame: the model may go while the phase runs.
struct MainWindowViewModel::WebhookPhaseParts {
    WebhookPhaseParts(MainWindowViewModel& model, std::shared_ptr<QuicPeer> peer)
        : Runner(*model.m_webhookRunner),
          Observer(model),
          Channel(peer),
          Cancellation(model.WebhookPhaseCancellation(peer)) {}

    WebhookPhaseRunner Runner;
    QuickWebhookObserver Observer;
    QuickWebhookPeerChannel Channel;
    CancellationSource Cancellation;
};

}  // namespace brevantix
