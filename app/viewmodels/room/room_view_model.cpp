// The room's own state: the session fields, the expiry countdown, the peer's identity, the invite contacts and the
// recent connections.
// Before any Qt header: Qt's "emit" macro breaks the cancellation bridge.
#include "app/viewmodels/room/room_view_model.hpp"

#include <spdlog/spdlog.h>

#include <QVariantMap>
#include <exception>

#include "app/services/shell/connection_diagnostics_source.hpp"
#include "app/utils/service_endpoints.hpp"
#include "app/utils/small_stores.hpp"
#include "app/viewmodels/shell/dialogs_port.hpp"
#include "app/viewmodels/start_if_alive.hpp"
#include "app/viewmodels/worker_await.hpp"
#include "engine/connect/reconnect_history_manager.hpp"
#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/async/cancellable.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/logging.hpp"

namespace brevantix {

namespace asio = boost::asio;

namespace {

// The store calls run as tasks of the worker executor: their frames outlive a model that goes away meanwhile.
asio::awaitable<std::vector<ReconnectHistoryEntry>> LoadRowsAsync(std::shared_ptr<ReconnectHistoryManager> manager,
                                                                  std::int64_t now) {
    co_return co_await manager->LoadRecentAsync(now);
}

asio::awaitable<void> DeleteRowAsync(std::shared_ptr<ReconnectHistoryManager> manager, std::string code, Role role) {
    co_await manager->DeleteAsync(std::move(code), role);
}

}  // namespace

RoomViewModel::RoomViewModel(UiExecutor executor, Options options, QObject* parent)
    : ViewModelBase(parent), m_executor(executor), m_options(std::move(options)) {}

RoomViewModel::~RoomViewModel() {
    Dispose();
}

// Cancels the countdown but leaves the fields and the source as they are and emits nothing, so no
// binding runs while the window goes away. The source is not reset, so the destructor cancels it
// again after an earlier explicit call. StopRoomExpiryTimer is the variant that also clears what
// is shown.
void RoomViewModel::Dispose() {
    if (m_roomExpiryCancellation) {
        m_roomExpiryCancellation->Cancel();
    }
}

// ---- Room code and invite ----

void RoomViewModel::CopyRoomCode() {
    // An unset WriteClipboard and one that returns false end the same way: no toast, since nothing
    // was copied. The std::function must be tested first, because calling an empty one throws
    // std::bad_function_call.
    if (!m_options.WriteClipboard || !m_options.WriteClipboard(m_roomCode)) {
        return;
    }
    if (m_options.ShowToast) {
        m_options.ShowToast(QStringLiteral("Success"), QStringLiteral("Invite code copied to clipboard."),
                            ToastKind::Success, 5);
    }
}

CommandBase* RoomViewModel::copyRoomCodeCommand() {
    return LazyCommand(m_copyRoomCodeCommand, [this] {
        // The command gets the model as its parent, so the captured `this` stays valid for as long
        // as the command exists. The member is a QPointer, which tracks the command without owning
        // it.
        return new RelayCommand([this](const QVariant&) { CopyRoomCode(); }, {}, this);
    });
}

std::string RoomViewModel::TroubleshootingText() {
    return std::string("Failed to connect to peer due to strict firewalls or NAT routing. Try the following "
                       "solutions:\n") +
           "1. Ask your ISP/IT department to avoid symmetric NAT when possible.\n"
           "2. Make sure outbound and inbound UDP traffic is allowed.\n"
           "3. Configure around 100 preferred UDP ports in Settings (for example, 40000-40099) for Quick and Hub "
           "connections, and forward those ports on your router/firewall. Each connection reserves its own UDP "
           "port, so many concurrent connections can exhaust a small range.\n"
           "4. Contact your IT department/network support to allow P2P QUIC traffic.\n"
           "5. If you have questions, contact Brevantix support: " +
           ServiceEndpoints::Current().SupportPageUrl + ".";
}

asio::awaitable<void> RoomViewModel::ShowRelayGuidanceAsync() {
    // The shared_ptr lives in the coroutine's frame, so the peer stays alive while the dialog is
    // awaited even if the session drops it meanwhile.
    std::shared_ptr<QuicPeer> peer = m_options.CurrentPeer ? m_options.CurrentPeer() : nullptr;
    if (!peer) {
        co_return;
    }
    if (IDialogs* dialogs = m_options.Dialogs ? m_options.Dialogs("the connection details window") : nullptr) {
        co_await dialogs->ShowConnectionDiagnosticsAsync(ConnectionDiagnosticsSource::ForPeer(peer));
    }
}

CommandBase* RoomViewModel::showRelayGuidanceCommand() {
    return LazyCommand(m_showRelayGuidanceCommand, [this] {
        return new AsyncCommand(
            m_executor, [this](QVariant) { return ShowRelayGuidanceAsync(); }, {}, "show the connection details",
            this);
    });
}

// ---- Room session ----

void RoomViewModel::SetConnectionPhase(const QString& value) {
    // The seven session properties share roomSessionChanged as their NOTIFY signal, so setting one
    // of them makes QML read all seven again. A new session property can join them by naming the
    // same signal.
    SetField(m_connectionPhase, value, &RoomViewModel::roomSessionChanged);
}

void RoomViewModel::SetIsConnecting(bool value) {
    SetField(m_isConnecting, value, &RoomViewModel::roomSessionChanged);
}

void RoomViewModel::SetIsReconnecting(bool value) {
    SetField(m_isReconnecting, value, &RoomViewModel::roomSessionChanged);
}

void RoomViewModel::SetReconnectionStatus(const QString& value) {
    SetField(m_reconnectionStatus, value, &RoomViewModel::roomSessionChanged);
}

void RoomViewModel::SetIsRelayModeActive(bool value) {
    SetField(m_isRelayModeActive, value, &RoomViewModel::roomSessionChanged);
}

void RoomViewModel::SetIsManualReconnect(bool value) {
    SetField(m_isManualReconnect, value, &RoomViewModel::roomSessionChanged);
}

void RoomViewModel::SetManualReconnectPeer(const QString& value) {
    SetField(m_manualReconnectPeer, value, &RoomViewModel::roomSessionChanged);
}

// ---- Room expiry ----

void RoomViewModel::SetRoomExpiry(int seconds) {
    // Seconds and text are compared together because StopRoomExpiryTimer leaves 0 with an empty
    // text. With the seconds alone, a countdown that starts at 0 would look unchanged and its
    // formatted text would not appear.
    const QString text = QString::fromStdString(FormatRoomExpiry(std::chrono::seconds(seconds)));
    if (m_roomExpirySeconds == seconds && m_roomExpiryCountdown == text) {
        return;
    }
    m_roomExpirySeconds = seconds;
    m_roomExpiryCountdown = text;
    emit roomExpiryChanged();
}

void RoomViewModel::StartRoomExpiryTimer(int seconds) {
    // The old countdown must be cancelled before the new one starts, or two coroutines would write
    // the same fields in turn. The first value is set here so that it shows at once; the loop's
    // first pass then finds it unchanged and emits nothing.
    StopRoomExpiryTimer();
    SetRoomExpiry(seconds);
    CancellationSource countdown;
    // The member is what Stop and Dispose cancel through, while the coroutine holds just the
    // token. A restart replaces the member, so a later Stop reaches the newest countdown.
    m_roomExpiryCancellation = countdown;
    Spawn(m_executor, StartIfAlive(this, CountdownAsync(seconds, countdown.Token())), "room expiry countdown");
}

// Counts ticks instead of reading a clock. With 2 seconds and the default tick of 1000 ms it sets
// 2, 1 and 0 and waits after each, so it ends about three seconds after the start. The 0 then
// stays on display until StopRoomExpiryTimer clears it.
asio::awaitable<void> RoomViewModel::CountdownAsync(int seconds, CancellationToken token) {
    QPointer<RoomViewModel> self(this);
    try {
        for (int remaining = seconds; remaining >= 0 && !token.IsCancellationRequested(); --remaining) {
            SetRoomExpiry(remaining);
            auto ticking = OnWorker(m_options.Worker, Delay(m_options.ExpiryTick, token), "room delay");
            co_await std::move(ticking);
            // The model may be destroyed during the delay. The loop condition is harmless then,
            // but the next SetRoomExpiry and m_options belong to the model, so the check comes
            // before another pass.
            if (!self) {
                co_return;
            }
        }
    } catch (const OperationCanceledException&) {
        // Stopped: no further tick.
    }
}

void RoomViewModel::StopRoomExpiryTimer() {
    if (m_roomExpiryCancellation) {
        m_roomExpiryCancellation->Cancel();
        m_roomExpiryCancellation.reset();
    }
    // The signal is sent only if something was shown. Stopping twice, or stopping before any
    // start, therefore emits nothing, and StartRoomExpiryTimer can call this unconditionally.
    if (m_roomExpirySeconds != 0 || !m_roomExpiryCountdown.isEmpty()) {
        m_roomExpirySeconds = 0;
        m_roomExpiryCountdown.clear();
        emit roomExpiryChanged();
    }
}

// ---- Peer identity ----

void RoomViewModel::SetCurrentPeerInfo(std::shared_ptr<const PeerInfo> info) {
    // Compares pointers, not contents: a new PeerInfo object with the same email still notifies.
    // The object is const to its holders, so a changed identity has to arrive as a new object.
    if (m_currentPeerInfo == info) {
        return;
    }
    m_currentPeerInfo = std::move(info);
    emit currentPeerInfoChanged();
}

QString RoomViewModel::peerDisplayEmail() const {
    if (m_currentPeerInfo && m_currentPeerInfo->remote_email && !m_currentPeerInfo->remote_email->empty()) {
        return QString::fromStdString(*m_currentPeerInfo->remote_email);
    }
    return QStringLiteral("Anonymous");
}

bool RoomViewModel::isAnonymousPeer() const {
    // The exact opposite of the condition in peerDisplayEmail: no info, no email and an empty
    // email all count as anonymous. Change both together, or the flag and the shown "Anonymous"
    // text will disagree.
    return !m_currentPeerInfo || !m_currentPeerInfo->remote_email || m_currentPeerInfo->remote_email->empty();
}

// ---- Invite contacts ----

QVariantList RoomViewModel::availableContacts() const {
    QVariantList list;
    for (const auto& item : m_availableContacts) {
        QVariantMap row;
        row.insert(QStringLiteral("email"), QString::fromStdString(item.Email));
        row.insert(QStringLiteral("canRemove"), item.CanRemove);
        list.push_back(row);
    }
    return list;
}

asio::awaitable<void> RoomViewModel::RefreshAvailableContactsAsync() {
    QPointer<RoomViewModel> self(this);
    std::vector<std::string> recent;
    if (m_options.StoreConnection) {
        // Copied out of the options so that the blocking task has its own string and never reaches
        // into the model, which may be gone before the task ends.
        const std::optional<std::string> connection = m_options.StoreConnection;
        auto reading = RunBlocking([connection] { return RecentContactsStore::GetRecentContacts(10, connection); });
        recent = co_await std::move(reading);
        if (!self) {
            co_return;
        }
    }
    // The member addresses are asked for after the store read, back in the model's own coroutine,
    // so they are current when the list is built. Without a store the list comes from the members
    // alone.
    std::vector<std::string> members;
    if (m_options.WorkspaceMemberEmails) {
        for (const QString& email : m_options.WorkspaceMemberEmails()) {
            members.push_back(email.toStdString());
        }
    }
    std::vector<ContactItem> contacts = ContactList::Build(recent, members);
    // An unchanged list emits nothing, so a refresh that finds the same contacts does not make QML
    // rebuild the invite box.
    if (contacts != m_availableContacts) {
        m_availableContacts = std::move(contacts);
        emit availableContactsChanged();
    }
}

void RoomViewModel::RemoveRecentContact(const QString& email) {
    // Whitespace is trimmed for this test only; the address goes to the store as it was given, so
    // that it can match the stored row.
    if (email.trimmed().isEmpty()) {
        return;
    }
    QPointer<RoomViewModel> self(this);
    const std::string address = email.toStdString();
    const std::optional<std::string> connection = m_options.StoreConnection;
    // The lambda captures nothing and takes its values as parameters on purpose. Parameters are
    // copied into the coroutine's frame, whereas captures would live in the temporary lambda
    // object, which is destroyed at the end of this statement while the coroutine is still
    // suspended.
    Spawn(
        m_executor,
        [](QPointer<RoomViewModel> model, std::string removed,
           std::optional<std::string> database) -> asio::awaitable<void> {
            if (database) {
                auto removing =
                    RunBlocking([removed, database] { RecentContactsStore::RemoveContact(removed, database); });
                co_await std::move(removing);
            }
            // The removal goes through even when the model has gone; just the refresh is skipped.
            // Without a database the list is still rebuilt.
            if (model) {
                co_await model->RefreshAvailableContactsAsync();
            }
        }(self, address, connection),
        "remove a recent contact");
}

CommandBase* RoomViewModel::removeRecentContactCommand() {
    return LazyCommand(m_removeRecentContactCommand, [this] {
        return new RelayCommand([this](const QVariant& email) { RemoveRecentContact(email.toString()); }, {}, this);
    });
}

// ---- Recent connections ----

std::shared_ptr<Clock> RoomViewModel::UtcClock() const {
    return m_options.TimeSource ? m_options.TimeSource : Clock::System();
}

std::shared_ptr<ReconnectHistoryManager> RoomViewModel::HistoryStore() const {
    // The window's store, or one over the given database (a model without services has none of its own).
    std::shared_ptr<ReconnectHistoryManager> own = m_options.HistoryStore ? m_options.HistoryStore() : nullptr;
    // StoreConnection must be set when the window supplies no store, as it is dereferenced here.
    // The callers in this class test it first; a new caller has to do the same.
    return own ? own : std::make_shared<ReconnectHistoryManager>(*m_options.StoreConnection);
}

void RoomViewModel::AddOwnReconnectRecord(std::pair<std::string, Role> key) {
    std::lock_guard lock(m_ownReconnectRecordsMutex);
    m_ownReconnectRecords.insert(std::move(key));
}

std::vector<ReconnectHistoryEntry> RoomViewModel::FilterOwnReconnectRecords(
    const std::vector<ReconnectHistoryEntry>& entries) {
    std::set<std::pair<std::string, Role>> own;
    {
        // The set is copied under the lock and the filtering runs after its release, so another
        // thread that adds a record waits for the copy and not for the whole filter.
        std::lock_guard lock(m_ownReconnectRecordsMutex);
        own = m_ownReconnectRecords;
    }
    // The namespace is spelled out because the plain name would find this member function, which
    // hides the free function of the same name.
    return brevantix::FilterOwnReconnectRecords(entries, own);
}

QVariantList RoomViewModel::reconnectHistory() const {
    // The clock is read once per call, so all rows are measured against the same moment. The text
    // is worked out anew on every read of the property and is not stored with the row.
    const std::int64_t now = UtcClock()->UtcNow().UtcTicks();
    QVariantList rows;
    for (const ReconnectHistoryDisplay& row : m_reconnectHistory) {
        QVariantMap map;
        map.insert(QStringLiteral("reconnectCode"), QString::fromStdString(row.Entry.ReconnectCode));
        map.insert(QStringLiteral("originalRole"), static_cast<int>(row.Entry.OriginalRole));
        map.insert(QStringLiteral("remoteDisplayName"), QString::fromStdString(row.RemoteDisplayName()));
        map.insert(QStringLiteral("initiatedText"), QString::fromStdString(row.InitiatedText(now)));
        rows.push_back(map);
    }
    return rows;
}

asio::awaitable<void> RoomViewModel::LoadReconnectHistoryAsync() {
    QPointer<RoomViewModel> self(this);
    if (!m_options.StoreConnection) {
        co_return;
    }
    // Numbers this load. If load 1 is still waiting when load 2 starts, the counter is 2, so load
    // 1 drops its rows whichever of them finishes first.
    const std::uint64_t load = ++m_reconnectHistoryLoads;
    try {
        auto manager = HistoryStore();
        const std::int64_t now = UtcClock()->UtcNow().UtcTicks();
        auto loading = OnWorker(m_options.Worker, LoadRowsAsync(manager, now), "load the reconnect history");
        const std::vector<ReconnectHistoryEntry> entries = co_await std::move(loading);
        if (!self || load != m_reconnectHistoryLoads) {
            co_return;  // gone, or a newer load owns the list
        }
        m_reconnectHistory.clear();
        for (const ReconnectHistoryEntry& entry : FilterOwnReconnectRecords(entries)) {
            m_reconnectHistory.push_back(ReconnectHistoryDisplay{entry});
        }
        emit reconnectHistoryChanged();
    } catch (const std::exception& e) {
        // A failed load keeps the rows already shown. The handler touches no member, so it needs
        // no check that the model is still there.
        LogException(spdlog::level::err, "[UI] Failed to load reconnect history.", e);
    }
}

asio::awaitable<void> RoomViewModel::DeleteExpiredReconnectHistoryAsync(ReconnectHistoryEntry entry) {
    QPointer<RoomViewModel> self(this);
    if (m_options.StoreConnection) {
        auto manager = HistoryStore();
        try {
            auto deleting = OnWorker(m_options.Worker, DeleteRowAsync(manager, entry.ReconnectCode, entry.OriginalRole),
                                     "delete a reconnect history row");
            co_await std::move(deleting);
        } catch (const std::exception& e) {
            LogException(spdlog::level::err, "[UI] Failed to remove reconnect history entry.", e);
        }
        // Reached after success and failure alike: the list is loaded again in both cases, so it
        // shows what the store really holds. The reload stands outside the handler because
        // co_await is not allowed inside a catch block.
        if (!self) {
            co_return;
        }
    }
    co_await LoadReconnectHistoryAsync();
}

asio::awaitable<void> RoomViewModel::RemoveReconnectHistory(std::optional<ReconnectHistoryDisplay> row) {
    QPointer<RoomViewModel> self(this);
    if (!row) {
        co_return;
    }
    // The failure is kept and handled below, after the check on the model, since the toast needs
    // m_options. A missing store is thrown inside the try, so it ends in the same log line and
    // toast as a failed delete.
    std::exception_ptr failure;
    try {
        if (!m_options.StoreConnection) {
            throw InvalidOperationException("There is no reconnect history store.");
        }
        auto manager = HistoryStore();
        auto deleting =
            OnWorker(m_options.Worker, DeleteRowAsync(manager, row->Entry.ReconnectCode, row->Entry.OriginalRole),
                     "delete a reconnect history row");
        co_await std::move(deleting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (failure) {
        LogException(spdlog::level::err, "[UI] Failed to remove reconnect history entry.", failure);
        if (m_options.ShowToast) {
            m_options.ShowToast(QStringLiteral("Remove Failed"),
                                QStringLiteral("Could not remove this recent connection."), ToastKind::Error, 5);
        }
        co_return;
    }
    // Erases by value, not by position: the list may have been reloaded during the delete, and an
    // index taken earlier could then name another row.
    std::erase(m_reconnectHistory, *row);
    emit reconnectHistoryChanged();
}

std::optional<ReconnectHistoryDisplay> RoomViewModel::RowOf(const std::vector<ReconnectHistoryDisplay>& rows,
                                                            const QVariant& parameter) {
    // A map must match both code and role, as the same code can be stored under either role. A map
    // without a match gives no row and is not tried as an index.
    if (parameter.typeId() == QMetaType::QVariantMap) {
        const QVariantMap map = parameter.toMap();
        const std::string code = map.value(QStringLiteral("reconnectCode")).toString().toStdString();
        const int role = map.value(QStringLiteral("originalRole")).toInt();
        for (const ReconnectHistoryDisplay& row : rows) {
            if (row.Entry.ReconnectCode == code && static_cast<int>(row.Entry.OriginalRole) == role) {
                return row;
            }
        }
        return std::nullopt;
    }
    bool isIndex = false;
    const int index = parameter.toInt(&isIndex);
    // With three rows the indexes 0 to 2 are accepted; 3, -1 and a value that does not convert to
    // a number give no row, which RemoveReconnectHistory ignores.
    if (isIndex && index >= 0 && static_cast<size_t>(index) < rows.size()) {
        return rows[static_cast<size_t>(index)];
    }
    return std::nullopt;
}

CommandBase* RoomViewModel::removeReconnectHistoryCommand() {
    return LazyCommand(m_removeReconnectHistoryCommand, [this] {
        return new AsyncCommand(
            m_executor, [this](QVariant row) { return RemoveReconnectHistory(RowOf(m_reconnectHistory, row)); }, {},
            "remove a recent connection", this);
    });
}

}  // namespace brevantix
