#pragma once
// RoomViewModel: the Quick Transfer room of the main window: the connection phase and the reconnect status, the
// room's expiry countdown, the identity of the connected peer, the invite box's contacts and the lobby's recent
// connections. The window's room flows drive it; it runs the countdown, the contact and history loads itself.
// Thread-safety: UI thread only.
#include <QtQml/qqmlregistration.h>

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/utils/toast_kind.hpp"
#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/room/room_support.hpp"
#include "app/viewmodels/ui_executor.hpp"
#include "app/viewmodels/view_model_base.hpp"
#include "engine/core/async/cancellation.hpp"
#include "engine/net/signaling_records.hpp"

namespace brevantix {

class Clock;
class IDialogs;
class QuicPeer;
class ReconnectHistoryManager;

class RoomViewModel : public ViewModelBase {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("created by the main window's model")
    Q_PROPERTY(QString roomCode READ roomCode WRITE SetRoomCode NOTIFY roomCodeChanged)
    Q_PROPERTY(QString inviteEmail READ inviteEmail WRITE SetInviteEmail NOTIFY inviteEmailChanged)
    Q_PROPERTY(QString lastInvitedEmail READ lastInvitedEmail NOTIFY lastInvitedEmailChanged)
    Q_PROPERTY(bool hasLastInvitedEmail READ hasLastInvitedEmail NOTIFY lastInvitedEmailChanged)
    Q_PROPERTY(brevantix::CommandBase* copyRoomCodeCommand READ copyRoomCodeCommand CONSTANT)
    Q_PROPERTY(QString reconnectHeading READ reconnectHeading CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* showRelayGuidanceCommand READ showRelayGuidanceCommand CONSTANT)
    Q_PROPERTY(QString connectionPhase READ connectionPhase NOTIFY roomSessionChanged)
    Q_PROPERTY(bool isConnecting READ isConnecting NOTIFY roomSessionChanged)
    Q_PROPERTY(bool isReconnecting READ isReconnecting NOTIFY roomSessionChanged)
    Q_PROPERTY(QString reconnectionStatus READ reconnectionStatus NOTIFY roomSessionChanged)
    Q_PROPERTY(bool isRelayModeActive READ isRelayModeActive NOTIFY roomSessionChanged)
    Q_PROPERTY(bool isManualReconnect READ isManualReconnect NOTIFY roomSessionChanged)
    Q_PROPERTY(QString manualReconnectPeer READ manualReconnectPeer NOTIFY roomSessionChanged)
    Q_PROPERTY(int roomExpirySeconds READ roomExpirySeconds NOTIFY roomExpiryChanged)
    Q_PROPERTY(QString roomExpiryCountdown READ roomExpiryCountdown NOTIFY roomExpiryChanged)
    Q_PROPERTY(QString peerDisplayEmail READ peerDisplayEmail NOTIFY currentPeerInfoChanged)
    Q_PROPERTY(bool isAnonymousPeer READ isAnonymousPeer NOTIFY currentPeerInfoChanged)
    Q_PROPERTY(bool hasCurrentPeerInfo READ hasCurrentPeerInfo NOTIFY currentPeerInfoChanged)
    Q_PROPERTY(QVariantList availableContacts READ availableContacts NOTIFY availableContactsChanged)
    Q_PROPERTY(brevantix::CommandBase* removeRecentContactCommand READ removeRecentContactCommand CONSTANT)
    Q_PROPERTY(QVariantList reconnectHistory READ reconnectHistory NOTIFY reconnectHistoryChanged)
    Q_PROPERTY(bool hasReconnectHistory READ hasReconnectHistory NOTIFY reconnectHistoryChanged)
    Q_PROPERTY(brevantix::CommandBase* removeReconnectHistoryCommand READ removeReconnectHistoryCommand CONSTANT)

public:
    // What the room needs of the window: its executors and stores, and the toasts and the workspace's members.
    struct Options {
        boost::asio::any_io_executor Worker;  // the room's timers and store calls
        std::chrono::milliseconds ExpiryTick{1000};
        // The database of the recent connections and contacts; none: no store.
        std::optional<std::string> StoreConnection;
        // The window's own history store (none: one over StoreConnection for each call).
        std::function<std::shared_ptr<ReconnectHistoryManager>()> HistoryStore;
        std::shared_ptr<Clock> TimeSource;  // none: the system clock
        std::function<void(const QString& title, const QString& message, ToastKind kind, int seconds)> ShowToast;
        // The signed-in workspace's member addresses (the invite box offers them).
        std::function<QStringList()> WorkspaceMemberEmails;
        // Writes the clipboard; false (or none) when the window offers none.
        std::function<bool(const QString& text)> WriteClipboard;
        // The session's current peer (none between rooms) and the window's dialogs (null: none, `what` is logged).
        std::function<std::shared_ptr<QuicPeer>()> CurrentPeer;
        std::function<IDialogs*(const char* what)> Dialogs;
    };

    RoomViewModel(UiExecutor executor, Options options, QObject* parent = nullptr);
    ~RoomViewModel() override;

    // The room's code, the invite address being typed and the last one invited.
    QString roomCode() const { return m_roomCode; }
    void SetRoomCode(const QString& value) { SetField(m_roomCode, value, &RoomViewModel::roomCodeChanged); }
    QString inviteEmail() const { return m_inviteEmail; }
    void SetInviteEmail(const QString& value) { SetField(m_inviteEmail, value, &RoomViewModel::inviteEmailChanged); }
    QString lastInvitedEmail() const { return m_lastInvitedEmail; }
    void SetLastInvitedEmail(const QString& value) {
        SetField(m_lastInvitedEmail, value, &RoomViewModel::lastInvitedEmailChanged);
    }
    bool hasLastInvitedEmail() const { return !m_lastInvitedEmail.isEmpty(); }
    // Writes the room code to the clipboard when the window offers one, then confirms.
    void CopyRoomCode();
    CommandBase* copyRoomCodeCommand();
    static QString reconnectHeading() { return QStringLiteral("Reconnecting to Peer"); }
    // The strict-firewall guidance shown when every way to the peer failed; it ends with the support page address
    // (ServiceEndpoints::SupportPageUrl).
    static std::string TroubleshootingText();
    // The connection details window of the current peer (nothing without a peer).
    boost::asio::awaitable<void> ShowRelayGuidanceAsync();
    CommandBase* showRelayGuidanceCommand();

    // Room session.
    QString connectionPhase() const { return m_connectionPhase; }
    bool isConnecting() const { return m_isConnecting; }
    bool isReconnecting() const { return m_isReconnecting; }
    QString reconnectionStatus() const { return m_reconnectionStatus; }
    bool isRelayModeActive() const { return m_isRelayModeActive; }
    bool isManualReconnect() const { return m_isManualReconnect; }
    QString manualReconnectPeer() const { return m_manualReconnectPeer; }
    void SetConnectionPhase(const QString& value);
    void SetIsConnecting(bool value);
    void SetIsReconnecting(bool value);
    void SetReconnectionStatus(const QString& value);
    void SetIsRelayModeActive(bool value);
    void SetIsManualReconnect(bool value);
    void SetManualReconnectPeer(const QString& value);

    // Room expiry: counts down from `seconds` one tick at a time; Stop clears it.
    int roomExpirySeconds() const { return m_roomExpirySeconds; }
    QString roomExpiryCountdown() const { return m_roomExpiryCountdown; }
    void StartRoomExpiryTimer(int seconds);
    void StopRoomExpiryTimer();

    // The connected peer's identity (none before its peer_info).
    std::shared_ptr<const PeerInfo> CurrentPeerInfo() const { return m_currentPeerInfo; }
    void SetCurrentPeerInfo(std::shared_ptr<const PeerInfo> info);
    QString peerDisplayEmail() const;
    bool isAnonymousPeer() const;
    bool hasCurrentPeerInfo() const { return m_currentPeerInfo != nullptr; }

    // Invite contacts: the recent contacts and the workspace's members.
    QVariantList availableContacts() const;
    const std::vector<ContactItem>& AvailableContacts() const { return m_availableContacts; }
    boost::asio::awaitable<void> RefreshAvailableContactsAsync();
    void RemoveRecentContact(const QString& email);
    CommandBase* removeRecentContactCommand();

    // Recent connections: the stored reconnect records, less those this model made itself.
    QVariantList reconnectHistory() const;
    bool hasReconnectHistory() const { return !m_reconnectHistory.empty(); }
    const std::vector<ReconnectHistoryDisplay>& ReconnectHistoryRows() const { return m_reconnectHistory; }
    boost::asio::awaitable<void> LoadReconnectHistoryAsync();
    boost::asio::awaitable<void> RemoveReconnectHistory(std::optional<ReconnectHistoryDisplay> row);
    // Deletes an expired record, then loads the list again.
    boost::asio::awaitable<void> DeleteExpiredReconnectHistoryAsync(ReconnectHistoryEntry entry);
    CommandBase* removeReconnectHistoryCommand();
    // A record this model stored (any thread): the list leaves it out.
    void AddOwnReconnectRecord(std::pair<std::string, Role> key);
    std::vector<ReconnectHistoryEntry> FilterOwnReconnectRecords(const std::vector<ReconnectHistoryEntry>& entries);
    // A row of the list as a command's parameter gives it: its map (code and role) or its index.
    static std::optional<ReconnectHistoryDisplay> RowOf(const std::vector<ReconnectHistoryDisplay>& rows,
                                                        const QVariant& parameter);
    std::shared_ptr<Clock> UtcClock() const;

    // Ends the countdown without waiting (the window is going away).
    void Dispose();

signals:
    void roomCodeChanged();
    void inviteEmailChanged();
    void lastInvitedEmailChanged();
    void roomSessionChanged();
    void roomExpiryChanged();
    void currentPeerInfoChanged();
    void availableContactsChanged();
    void reconnectHistoryChanged();

private:
    void SetRoomExpiry(int seconds);
    boost::asio::awaitable<void> CountdownAsync(int seconds, CancellationToken token);
    std::shared_ptr<ReconnectHistoryManager> HistoryStore() const;

    UiExecutor m_executor;
    Options m_options;

    QString m_roomCode;
    QString m_inviteEmail;
    QString m_lastInvitedEmail;
    QPointer<CommandBase> m_copyRoomCodeCommand;
    QPointer<CommandBase> m_showRelayGuidanceCommand;

    QString m_connectionPhase;
    bool m_isConnecting = false;
    bool m_isReconnecting = false;
    QString m_reconnectionStatus;
    bool m_isRelayModeActive = false;
    bool m_isManualReconnect = false;
    QString m_manualReconnectPeer;

    int m_roomExpirySeconds = 0;
    QString m_roomExpiryCountdown;
    std::optional<CancellationSource> m_roomExpiryCancellation;

    std::shared_ptr<const PeerInfo> m_currentPeerInfo;

    std::vector<ContactItem> m_availableContacts;
    QPointer<CommandBase> m_removeRecentContactCommand;

    std::vector<ReconnectHistoryDisplay> m_reconnectHistory;
    std::uint64_t m_reconnectHistoryLoads = 0;
    std::mutex m_ownReconnectRecordsMutex;
    std::set<std::pair<std::string, Role>> m_ownReconnectRecords;  // guarded by m_ownReconnectRecordsMutex
    QPointer<CommandBase> m_removeReconnectHistoryCommand;
};

}  // namespace brevantix
