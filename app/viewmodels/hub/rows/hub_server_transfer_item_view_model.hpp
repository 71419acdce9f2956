#pragma once
// HubServerTransferItemViewModel: one owner-side row of the server monitor, a member's transfer against one of the
// owner's projects. It wraps the latest monitoring record of that transfer, turns it into the card's texts, progress
// and button states, and hands the owner's buttons to the monitor's command handler. It changes only when the
// monitor gives it a newer record.
#include <QtQml/qqmlregistration.h>
#include <QPointer>
#include <QString>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>

#include "app/viewmodels/ui_executor.hpp"
#include "app/viewmodels/view_model_base.hpp"
#include "engine/hub/hub_monitoring_records.hpp"
#include "engine/hub/hub_server_commands.hpp"

namespace brevantix {

class CommandBase;

// Thread-safety: UI thread only.
class HubServerTransferItemViewModel : public ViewModelBase {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("created by its monitor")
    Q_PROPERTY(QString clientText READ clientText NOTIFY clientTextChanged)
    Q_PROPERTY(QString directionText READ directionText NOTIFY directionTextChanged)
    Q_PROPERTY(QString summary READ summary NOTIFY summaryChanged)
    Q_PROPERTY(QString virtualPath READ virtualPath NOTIFY virtualPathChanged)
    Q_PROPERTY(bool hasVirtualPath READ HasVirtualPath NOTIFY hasVirtualPathChanged)
    Q_PROPERTY(double progressPercent READ ProgressPercent NOTIFY progressPercentChanged)
    Q_PROPERTY(QString bytesText READ bytesText NOTIFY bytesTextChanged)
    Q_PROPERTY(QString progressText READ progressText NOTIFY progressTextChanged)
    Q_PROPERTY(QString speedText READ speedText NOTIFY speedTextChanged)
    Q_PROPERTY(QString etaText READ etaText NOTIFY etaTextChanged)
    Q_PROPERTY(QString stateText READ stateText NOTIFY stateTextChanged)
    Q_PROPERTY(bool isPending READ IsPending NOTIFY isPendingChanged)
    Q_PROPERTY(bool showProgress READ ShowProgress NOTIFY showProgressChanged)
    Q_PROPERTY(bool showWait READ ShowWait NOTIFY showWaitChanged)
    Q_PROPERTY(bool canPause READ CanPause NOTIFY canPauseChanged)
    Q_PROPERTY(bool canResume READ CanResume NOTIFY canResumeChanged)
    Q_PROPERTY(bool canCancel READ CanCancel NOTIFY canCancelChanged)
    Q_PROPERTY(QString stopDetail READ stopDetail NOTIFY stopDetailChanged)
    Q_PROPERTY(bool hasStopDetail READ HasStopDetail NOTIFY hasStopDetailChanged)
    Q_PROPERTY(QString directionLabel READ directionLabel NOTIFY directionLabelChanged)
    Q_PROPERTY(QString contextText READ contextText NOTIFY contextTextChanged)
    Q_PROPERTY(QString primaryLabel READ primaryLabel NOTIFY primaryLabelChanged)
    Q_PROPERTY(brevantix::CommandBase* primaryAction READ PrimaryAction NOTIFY primaryActionChanged)
    Q_PROPERTY(bool showPrimary READ ShowPrimary NOTIFY showPrimaryChanged)
    Q_PROPERTY(brevantix::CommandBase* pauseCommand READ PauseCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* resumeCommand READ ResumeCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* cancelCommand READ CancelCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* removeCommand READ RemoveCommand CONSTANT)

public:
    // The monitor's handler of the row's buttons.
    using CommandHandler =
        std::function<boost::asio::awaitable<void>(QPointer<HubServerTransferItemViewModel> row, HubServerCommandKind)>;

    HubServerTransferItemViewModel(HubServerTransferInfo info, CommandHandler handler, UiExecutor ui,
                                   QObject* parent = nullptr);

    const HubServerTransferInfo& Info() const { return m_info; }
    // An equal record changes nothing; otherwise every derived property is raised, in a fixed order, then the
    // commands are re-evaluated and infoChanged follows.
    void SetInfo(HubServerTransferInfo info);
    // Records equal for the row: every member by value, the node lists by content.
    static bool SameInfo(const HubServerTransferInfo& a, const HubServerTransferInfo& b);

    // Sizes for the whole monitor: "0.#" in every unit up to TB (values from 1024 TB stay in TB); a negative or
    // not finite value counts as 0, a value beyond the 64-bit range as its largest value.
    static QString FormatBytes(double value);

    std::string ClientText() const;
    std::string DirectionText() const;
    std::string DirectionLabel() const;
    std::string ContextText() const;
    std::string Summary() const;
    std::optional<std::string> VirtualPath() const { return m_info.VirtualPath; }
    bool HasVirtualPath() const;
    double ProgressPercent() const;
    std::string ProgressText() const;
    std::string BytesText() const;
    std::string SpeedText() const;
    std::string EtaText() const;
    std::string StateText() const;
    bool ShowProgress() const;
    bool ShowWait() const;
    bool IsPending() const;
    bool CanPause() const;
    bool CanResume() const;
    bool CanCancel() const;
    bool ShowPrimary() const { return CanPause() || CanResume(); }
    std::string PrimaryLabel() const { return CanResume() ? "Resume" : "Pause"; }
    CommandBase* PrimaryAction() const { return CanResume() ? m_resume : m_pause; }
    std::optional<std::string> StopDetail() const;
    bool HasStopDetail() const;

    CommandBase* PauseCommand() const { return m_pause; }
    CommandBase* ResumeCommand() const { return m_resume; }
    CommandBase* CancelCommand() const { return m_cancel; }
    CommandBase* RemoveCommand() const { return m_remove; }

    QString clientText() const;
    QString directionText() const;
    QString summary() const;
    QString virtualPath() const;
    QString bytesText() const;
    QString progressText() const;
    QString speedText() const;
    QString etaText() const;
    QString stateText() const;
    QString stopDetail() const;
    QString directionLabel() const;
    QString contextText() const;
    QString primaryLabel() const;

signals:
    void infoChanged();
    void clientTextChanged();
    void directionTextChanged();
    void summaryChanged();
    void virtualPathChanged();
    void hasVirtualPathChanged();
    void progressPercentChanged();
    void bytesTextChanged();
    void progressTextChanged();
    void speedTextChanged();
    void etaTextChanged();
    void stateTextChanged();
    void isPendingChanged();
    void showProgressChanged();
    void showWaitChanged();
    void canPauseChanged();
    void canResumeChanged();
    void canCancelChanged();
    void stopDetailChanged();
    void hasStopDetailChanged();
    void directionLabelChanged();
    void contextTextChanged();
    void primaryLabelChanged();
    void primaryActionChanged();
    void showPrimaryChanged();

private:
    CommandBase* MakeCommand(HubServerCommandKind kind, bool (HubServerTransferItemViewModel::*can)() const,
                             const char* description);
    // Transferring with its storage available: the only time speed and time left mean something.
    bool IsMoving() const;

    HubServerTransferInfo m_info;
    CommandHandler m_handler;
    UiExecutor m_ui;
    CommandBase* m_pause = nullptr;
    CommandBase* m_resume = nullptr;
    CommandBase* m_cancel = nullptr;
    CommandBase* m_remove = nullptr;
};

}  // namespace brevantix
