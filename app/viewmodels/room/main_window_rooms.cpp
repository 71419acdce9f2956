// Rooms: creating a room (with its signaling loop), joining one, the invite gate and the direct connection.
// Before any Qt header: Qt's "emit" macro breaks the cancellation bridge.
#include "engine/core/async/cancellable.hpp"

#include <spdlog/spdlog.h>

#include <QPointer>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <exception>

#include "app/machines/shell_machines.hpp"
#include "app/services/account/auth_manager.hpp"
#include "app/services/shell/startup_coordinator.hpp"
#include "app/utils/app_config.hpp"
#include "app/utils/app_database.hpp"
#include "app/utils/service_endpoints.hpp"
#include "app/utils/small_stores.hpp"
#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "app/viewmodels/start_if_alive.hpp"
#include "app/viewmodels/ui_dispatcher.hpp"
#include "app/viewmodels/worker_await.hpp"
#include "engine/connect/connection_race.hpp"
#include "engine/connect/quic_client_peer.hpp"
#include "engine/connect/quic_server_peer.hpp"
#include "engine/connect/signaling_rejection.hpp"
#include "engine/connect/signaling_text.hpp"
#include "engine/connect/signaling_utils.hpp"
#include "engine/connect/web_socket_signaling.hpp"
#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/async/when.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/logging.hpp"
#include "engine/net/udp_port_allocator.hpp"
#include "engine/net/udp_port_lease.hpp"
#include "engine/net/udp_port_pool.hpp"
#include "engine/quic/session_certificate.hpp"

namespace brevantix {

namespace asio = boost::asio;

namespace {

QString RoomText(const std::string& value) {
    return QString::fromStdString(value);
}

// A close that carried no status is logged as "null", so it stays distinct from a numeric one: an
// empty optional gives "null", 1000 gives "1000".
std::string StatusText(std::optional<int> status) {
    return status ? std::to_string(*status) : std::string("null");
}

// Rethrowing is how the type behind an exception_ptr is tested. The pointer must not be null, so
// callers check for a stored failure before asking.
bool IsCancellation(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const OperationCanceledException&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The worker pool of models given none. It lives as long as the process (signaling and peers may still post to it
// while a model goes away); its threads are stopped at exit, before the loggers they write to are destroyed: the
// handler is registered after the logging registry exists, so it runs first.
WorkerPool& ProcessWorkers() {
    static WorkerPool* const pool = [] {
        spdlog::default_logger_raw();
        auto* workers = new WorkerPool(2);
        // std::atexit takes a plain function pointer, so the lambda captures nothing and fetches
        // the pool through ProcessWorkers() again. By exit time the static is initialised and the
        // call just returns it.
        std::atexit([] { ProcessWorkers().Stop(); });
        return workers;
    }();
    return *pool;
}

// The peer disconnect handler: a peer already disposed is no error; any other failure is logged.
asio::awaitable<void> LoggedDisconnectAsync(asio::awaitable<void> handling) {
    try {
        co_await std::move(handling);
    } catch (const ObjectDisposedException&) {
    } catch (const OperationCanceledException&) {
        // Cancellation goes on to whoever awaits this coroutine instead of being logged as a
        // failed disconnect.
        throw;
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[UI] Error in peer disconnect handler.", e);
    }
}

}  // namespace

// ---- Shared pieces ----

void MainWindowViewModel::InitializeRooms() {
    // The worker and the store connection are settled first, because the room options below copy
    // both. Moving either assignment after the copy would leave the room model with the old value.
    if (m_options.WorkerExecutor) {
        m_worker = *m_options.WorkerExecutor;
    } else {
        m_worker = ProcessWorkers().GetExecutor();
    }
    m_random = m_options.Random ? m_options.Random : std::make_shared<MersenneRandom>();
    // With services off and no explicit connection string, no store connection is set here.
    // SendEmailInviteAsync checks it before it writes a contact.
    if (m_options.ServicesEnabled || m_options.ConnectionString) {
        m_storeConnection = StoreConnectionString(m_options.ConnectionString);
    }
    RoomViewModel::Options room;
    room.Worker = m_worker;
    room.ExpiryTick = m_options.Timeouts.RoomExpiryTick;
    room.StoreConnection = m_storeConnection;
    // The callbacks read the members when they are called, not now. That matters for the peer:
    // CreateSessionPeer replaces m_peer for each session, and a pointer copied here would go
    // stale.
    room.HistoryStore = [this] { return m_reconnectHistoryStore; };
    room.TimeSource = m_options.TimeSource;
    room.ShowToast = [this](const QString& title, const QString& message, ToastKind kind, int seconds) {
        ShowToast(title, message, kind, seconds);
    };
    room.WorkspaceMemberEmails = [this] { return workspaceMemberEmails(); };
    // If no clipboard writer was assigned, this yields false instead of calling an empty function.
    room.WriteClipboard = [this](const QString& text) { return WriteClipboard && WriteClipboard(text); };
    room.CurrentPeer = [this] { return m_peer; };
    room.Dialogs = [this](const char* what) { return DialogsFor(what); };
    m_room = new RoomViewModel(m_executor, std::move(room), this);
    // The page's members that follow the room: the route and the gathering flag, the send gate and the branding.
    connect(m_room, &RoomViewModel::roomSessionChanged, this, &MainWindowViewModel::roomSessionChanged);
    connect(m_room, &RoomViewModel::currentPeerInfoChanged, this, &MainWindowViewModel::canSendChanged);
}

void MainWindowViewModel::DisposeRooms() {
    // Raising the generation first makes signaling disconnect handlers that carry an older number
    // return without acting. Cancelling the session then ends a running create or join, and
    // cancelling the gathering ends a file scan that runs before a room exists.
    ++m_roomGeneration;
    if (m_sessionCancellation) {
        m_sessionCancellation->Cancel();
    }
    if (m_gatherCancellation) {
        m_gatherCancellation->Cancel();
    }
    m_room->Dispose();
}

void MainWindowViewModel::ShowToastText(const std::string& title, const std::string& message, int kind,
                                        int seconds) {
    // The counter goes up for suppressed toasts too, because it is raised before the duplicate
    // check.
    ++m_roomToastsShown;
    // Over a day of reconnect attempts the same persistent failure is listed once.
    if (seconds == 0 && m_reconnectLoopRunning.load()) {
        for (int row = 0; row < m_toasts->count(); ++row) {
            const AppToast* toast = m_toasts->At(row);
            if (toast->isPersistent() && toast->title() == RoomText(title) && toast->message() == RoomText(message)) {
                return;
            }
        }
    }
    ShowToast(RoomText(title), RoomText(message), kind, seconds);
}

// ---- Staged items ----

void MainWindowViewModel::InitializeStagedItems() {
    // Every change of the list, whoever makes it (the picker, a drop, a replaced selection).
    connect(m_stagedItems, &ObjectListModelBase::countChanged, this, &MainWindowViewModel::OnStagedItemsChanged);
    // Reordering rows leaves their number as it was, so the count signal alone would not report
    // it.
    connect(m_stagedItems, &QAbstractItemModel::rowsMoved, this, &MainWindowViewModel::OnStagedItemsChanged);
    // The picker changes the list through the view model's own commands, so a removal made there
    // takes the same path as one made through removeStagedItemCommand.
    m_uploadPicker = new UploadPickerViewModel(
        *m_stagedItems, [this](const QString& path) { removeStagedItemCommand()->execute(path); },
        [this] { clearStagedItemsCommand()->execute(); }, [this] { return BrowseFilesAsync(); },
        [this] { return BrowseFoldersAsync(); }, m_executor, this);
    // The staged list is locked once a transfer has started.
    connect(this, &MainWindowViewModel::progressChanged, m_uploadPicker,
            [this] { m_uploadPicker->setCanEdit(!isTransferInitiated()); });
}

void MainWindowViewModel::OnStagedItemsChanged() {
    emit stagedItemsChanged();
    emit canSendChanged();
    // The command is created on first use and may not exist yet. When it does, its CanCreateRoom
    // test has to be asked again after each change of the list.
    if (m_createRoomAndSendFilesCommand) {
        m_createRoomAndSendFilesCommand->RaiseCanExecuteChanged();
    }
}

QStringList MainWindowViewModel::StagedItems() const {
    QStringList paths;
    paths.reserve(m_stagedItems->count());
    for (int row = 0; row < m_stagedItems->count(); ++row) {
        paths.push_back(m_stagedItems->At(row)->path());
    }
    return paths;
}

void MainWindowViewModel::SetStagedItems(const QStringList& items) {
    // An equal list returns early, so nothing is cleared, rebuilt or announced. The comparison
    // respects order: replacing [a, b] with [b, a] does rebuild the rows.
    if (StagedItems() == items) {
        return;
    }
    m_stagedItems->Clear();
    for (const QString& path : items) {
        m_stagedItems->Append(new StagedItem(path));
    }
}

void MainWindowViewModel::RemoveStagedItem(const QString& path) {
    // A path that is not in the list is ignored, so removing the same item twice does no harm.
    StagedItem* item = m_stagedItems->Find([&](const StagedItem& row) { return row.path() == path; });
    if (item != nullptr) {
        m_stagedItems->Remove(item);
    }
}

void MainWindowViewModel::ClearStagedItems() {
    m_stagedItems->Clear();
}

CommandBase* MainWindowViewModel::removeStagedItemCommand() {
    return LazyCommand(m_removeStagedItemCommand, [this] {
        return new RelayCommand([this](const QVariant& path) { RemoveStagedItem(path.toString()); }, {}, this);
    });
}

CommandBase* MainWindowViewModel::clearStagedItemsCommand() {
    return LazyCommand(m_clearStagedItemsCommand,
                       [this] { return new RelayCommand([this](const QVariant&) { ClearStagedItems(); }, {}, this); });
}

CommandBase* MainWindowViewModel::browseFilesCommand() {
    return LazyCommand(m_browseFilesCommand, [this] {
        return new AsyncCommand(
            m_executor, [this](QVariant) { return BrowseFilesAsync(); }, {}, "browse for files to send", this);
    });
}

CommandBase* MainWindowViewModel::browseFoldersCommand() {
    return LazyCommand(m_browseFoldersCommand, [this] {
        return new AsyncCommand(
            m_executor, [this](QVariant) { return BrowseFoldersAsync(); }, {}, "browse for folders to send", this);
    });
}

// Returns a new object on each call, with the server address read again each time. CreateRoom
// relies on this: every retry closes its old signaling and starts with a new one.
std::shared_ptr<WebSocketSignaling> MainWindowViewModel::MakeSignaling() {
    const std::string base = AppConfig::SignalingServer();
    if (m_options.CreateSignaling) {
        return m_options.CreateSignaling(base);
    }
    return std::make_shared<WebSocketSignaling>(m_worker, base);
}

// The option wins over the configuration whenever it is set, even if it holds an empty string.
// With neither set the result is an empty string.
std::string MainWindowViewModel::StunServerForAttempts() const {
    if (m_options.StunServer) {
        return *m_options.StunServer;
    }
    return m_config.StunServer.value_or("");
}

// The timer runs on the worker executor while the calling coroutine is suspended, so a wait
// started on the UI thread does not block it. Cancelling the token ends the wait early.
asio::awaitable<void> MainWindowViewModel::DelayOnWorkerAsync(std::chrono::milliseconds duration,
                                                              CancellationToken token) {
    auto waiting = OnWorker(m_worker, Delay(duration, token), "room delay");
    co_await std::move(waiting);
}

// The result has three meanings for CreateRoom and JoinRoom. No value means there is no API key,
// and they connect without a token. A response with a non-empty token is used. A response without
// one counts as a failed fetch.
asio::awaitable<std::optional<TokenResponse>> MainWindowViewModel::FetchSignalingTokenAsync() {
    std::function<std::optional<std::string>()> apiKey = m_options.SignalingApiKey;
    if (!apiKey) {
        // The key is read on a blocking thread, so the lambda holds its own reference to the auth
        // manager and never touches the view model, which may be destroyed during the read.
        std::shared_ptr<AuthManager> auth = m_auth;
        apiKey = [auth]() -> std::optional<std::string> { return auth ? auth->GetApiKey() : std::nullopt; };
    }
    QPointer<MainWindowViewModel> self(this);
    auto reading = RunBlocking(apiKey);
    const std::optional<std::string> key = co_await std::move(reading);
    // Once the model is gone no member may be read. This throws instead of returning no value,
    // because the callers take an empty result as "no key, connect without a token".
    if (!self) {
        throw OperationCanceledException();
    }
    if (!key || key->empty()) {
        co_return std::nullopt;
    }
    if (m_options.GenerateSignalingToken) {
        auto requesting = m_options.GenerateSignalingToken();
        co_return co_await std::move(requesting);
    }
    if (!m_auth) {
        // A key without an auth manager gives an empty response, not an empty optional. The
        // callers therefore see a failed fetch and do not connect without a token.
        co_return TokenResponse{};
    }
    auto requesting = OnWorker(m_worker, m_auth->GenerateTokenAsync(), "signaling token");
    co_return co_await std::move(requesting);
}

// Builds the peer for a session, makes it the current one and wires its events. The first peer's
// certificate is kept in m_sessionCertificate and handed to later peers of the session, unless the
// CreatePeer option builds them. CreateRoom and JoinRoom reset that member beforehand, so each new
// room starts without the previous certificate.
std::shared_ptr<QuicPeer> MainWindowViewModel::CreateSessionPeer(bool client) {
    std::shared_ptr<QuicPeer> peer;
    if (m_options.CreatePeer) {
        peer = m_options.CreatePeer(client);
    } else if (client) {
        auto certificate = m_sessionCertificate ? m_sessionCertificate : quic::SessionCertificate::CreateSelfSigned();
        peer = Client::CreateSession(std::move(certificate), m_worker);
    } else if (m_sessionCertificate) {
        peer = Server::CreateSession(m_sessionCertificate, m_worker);
    } else {
        peer = Server::CreateSession(m_worker);
    }
    m_peer = peer;
    if (!m_sessionCertificate) {
        m_sessionCertificate = peer->Certificate();
    }
    // The certificate outlives each peer: every replacement peer of the session reuses it.
    peer->SetOwnsCertificate(false);
    // Works on m_peer, so it must come after the assignment above.
    SetPeerHandlers();
    return peer;
}

void MainWindowViewModel::SetPeerHandlers() {
    if (!m_peer) {
        return;
    }
    SetupPeerAuditKeys();
    // The flag belongs to one peer. Clearing it here lets the new peer's disconnect be announced
    // even if the previous one already was.
    m_disconnectToastShown = false;
    ApplyThrottling();
    QPointer<MainWindowViewModel> self(this);
    std::shared_ptr<IUiDispatcher> dispatcher = m_sharedDispatcher;
    // The handler is stored inside the peer's own event. A strong pointer there would make the
    // peer own itself and never be released.
    std::weak_ptr<QuicPeer> weak = m_peer;
    m_peer->OnDisconnected.Add([self, dispatcher, weak](const PeerDisconnectedEvent& ended) {
        auto peer = weak.lock();
        if (!peer) {
            return;
        }
        // The posted step holds a strong reference, so the peer still exists when
        // OnPeerDisconnectedAsync compares it with the current one. The view model is tested
        // inside the step, because it may go away between the post and the run.
        dispatcher->Post([self, peer, ended] {
            if (self) {
                Spawn(self->m_executor,
                      StartIfAlive(self, LoggedDisconnectAsync(
                                             self->OnPeerDisconnectedAsync(peer, ended.Message, ended.PeerLeft))),
                      "handle a peer disconnect");
            }
        });
    });
    SubscribePeerEvents();
}

// Only the end of the peer session: the offer and transfer decisions are wired with the transfer flows.
asio::awaitable<void> MainWindowViewModel::OnPeerDisconnectedAsync(std::shared_ptr<QuicPeer> peer,
                                                                   std::string message, bool intentional) {
    // The event was posted, so m_peer may have been replaced in the meantime. Acting on the old
    // peer's end would tear down the session of its successor.
    if (peer != m_peer) {
        spdlog::debug("[UI] Ignoring peer disconnect callback from stale peer instance. Message: {}", message);
        co_return;
    }
    if (m_peerRoleSwapInProgress.load()) {
        spdlog::debug("[UI] Ignoring peer disconnect callback during internal role swap. Message: {}", message);
        co_return;
    }
    // A peer that refused its counterpart never connected: the ladder waiting on its connection reports that.
    if (peer->GotConnectedToPeer.GetTask().TryGetResult() == std::optional<bool>(false)) {
        spdlog::debug("[UI] Ignoring peer disconnect callback of a peer that never connected. Message: {}", message);
        co_return;
    }
    if (m_isLeavingLocally.load()) {
        spdlog::debug("[UI] Ignoring peer disconnect callback during local leave. Message: {}", message);
        co_return;
    }
    spdlog::warn("[UI] Peer disconnected asynchronously. Intentional: {}, Message: {}", intentional, message);
    // Reconnecting needs both an unplanned end and the details stored by TakeConnectedLadderAsync.
    // The transfer state is read from the ending peer here, before the trigger fires, so that the
    // flags are complete by then.
    if (!intentional && m_reconnectInfo) {
        spdlog::info("[UI] Unintentional disconnect with reconnect info \u2014 initiating reconnection.");
        const bool paused = peer->CurrentPauseInitiator() != PauseInitiator::None;
        // A paused transfer does not count as running. Transferring without a pause gives true,
        // transferring while paused gives false, and an own offer still awaiting its answer gives
        // true even though no data has moved.
        m_reconnectInfo->WasTransferring =
            !paused && (peer->State() == PeerState::Transferring || m_ownOfferPending);
        // Keeps the batch of an interrupted send. A sender without a map clears the stored id,
        // while a peer that was not sending leaves the earlier id alone.
        if (peer->IsSending()) {
            const auto map = peer->SenderMap();
            m_pendingBatchId = map ? std::optional<std::string>(map->BatchId) : std::nullopt;
        }
        // A pause disarms the automatic acceptance left over from an earlier drop, so the next
        // offer is not accepted on its own.
        if (paused) {
            m_autoResumeReceiverArmed = false;
        }
        // The flag is sticky: once this side was sending, a later drop in the same session does
        // not turn it off. The pending offer feeds both flags, so it may be cleared only after
        // both have been computed.
        m_reconnectInfo->WasSending = m_reconnectInfo->WasSending || m_ownOfferPending;
        m_ownOfferPending = false;
        // Only the receiving side is armed. A receiver cut off mid-transfer has WasTransferring
        // true and WasSending false and gets armed; a sender has both true and does not.
        if (m_reconnectInfo->WasTransferring && !m_reconnectInfo->WasSending) {
            m_autoResumeReceiverArmed = true;
            spdlog::debug("[UI] Auto-resume receiver armed \u2014 will auto-accept the re-offer after reconnect.");
        }
        spdlog::debug("[UI] WasTransferring: {}, WasSending: {}", m_reconnectInfo->WasTransferring,
                      m_reconnectInfo->WasSending);
        TryFire(AppTrigger::Reconnect);
        co_return;
    }
    if (!intentional) {
        spdlog::warn("[UI] Unintentional disconnect but _reconnectInfo is null \u2014 cannot reconnect.");
    }
    // From here on the session is over. Cancelling its source stops a create or join operation
    // that is still running, including the creator's retry loop.
    if (m_sessionCancellation) {
        m_sessionCancellation->Cancel();
    }
    if (m_disconnectToastShown) {
        spdlog::debug("[UI] Suppressing duplicate disconnect toast.");
        co_return;
    }
    // The offer came from the peer that just went away, so the open question is answered with a
    // rejection and forgotten.
    if (m_offerDialog) {
        m_offerDialog->TryReject();
        m_offerDialog.clear();
    }
    // After a completed transfer the peer's departure is expected: no toast is shown, the received
    // output path is kept and no Disconnect is fired. The batch and scan data below are dropped in
    // either case.
    const bool completed = peer->State() == PeerState::Completed;
    if (!completed) {
        m_disconnectToastShown = true;
        ShowToast(QStringLiteral("Disconnected"),
                  m_state == AppState::WaitingForConnection ? QStringLiteral("Your peer has gone away.")
                                                            : QStringLiteral("Your peer has disconnected."),
                  3, 0);
        SetReceivedOutputPath({});
    }
    m_pendingBatchId.reset();
    m_scannedBatchId.reset();
    m_scannedPaths.clear();
    emit canSendChanged();
    QueuePendingTransfersRefresh();
    if (!completed) {
        TryFire(AppTrigger::Disconnect);
    }
}

// Ends the room after a failed connection. The swap flag is raised before the cancel because both
// signaling disconnect handlers return while it is set, so the close that follows does not add a
// second message. CreateRoom and JoinRoom lower the flag when they finish.
void MainWindowViewModel::FailWithTroubleshooting(CancellationSource source, const std::string& reason) {
    m_signalingRoleSwapInProgress.store(true);
    source.Cancel();
    ShowToastText("Connection Error", RoomViewModel::TroubleshootingText(), 3, 0);
    m_room->SetRoomCode({});
    spdlog::warn("[UI] {}. Showing strict-firewall troubleshooting guidance.", reason);
    TryFire(AppTrigger::Disconnect);
}

// Returns true when it has ended the room itself, with the session cancelled, the code cleared and
// the message shown. The caller must then stop, or the user would get a second toast for the same
// close.
asio::awaitable<bool> MainWindowViewModel::TryHandleWorkspacePolicyRejectionAsync(std::optional<int> status,
                                                                                 CancellationSource source) {
    if (!SignalingRejection::IsWorkspacePolicyRejection(status)) {
        co_return false;
    }
    std::string title;
    std::string message;
    SignalingRejection::TryDescribe(status, title, message);
    source.Cancel();
    // Callers run on the UI thread.
    m_room->SetRoomCode({});
    TryFire(AppTrigger::Disconnect);
    ShowToastText(title, message, 3, 0);
    co_return true;
}

// ---- Creating a room ----

asio::awaitable<bool> MainWindowViewModel::GatherBeforeRoomAsync(CancellationSource session) {
    // A false result means CreateRoom must stop: the scan was cancelled, it failed, or the model
    // is gone. After each wait, self is tested before members are used, because the model can be
    // destroyed while the coroutine is suspended.
    QPointer<MainWindowViewModel> self(this);
    m_room->SetConnectionPhase(QLatin1String(GatheringFilesPhase));
    std::vector<std::string> paths;
    for (const QString& item : StagedItems()) {
        paths.push_back(item.toStdString());
    }
    // A local reference keeps the peer alive while the worker scans, even if m_peer is replaced
    // meanwhile.
    std::shared_ptr<QuicPeer> peer = m_peer;
    peer->SetSendPaths(paths);
    // The linked source lets the scan be cancelled on its own through m_gatherCancellation, while
    // a cancelled session ends it as well.
    auto gathering = CancellationSource::CreateLinked(session.Token());
    m_gatherCancellation = gathering;
    std::exception_ptr failure;
    try {
        auto scanning = OnWorker(m_worker, peer->GatherFilesAsync(gathering.Token()), "gather the staged files");
        co_await std::move(scanning);
    } catch (...) {
        // The exception is only stored here, because a coroutine may not use co_await inside a
        // catch handler and the handling below has to await the cleanup.
        failure = std::current_exception();
    }
    if (!self) {
        co_return false;
    }
    m_gatherCancellation.reset();
    if (!failure) {
        co_return true;
    }
    m_room->SetIsConnecting(false);
    if (IsCancellation(failure)) {
        spdlog::debug("[UI] Gathering cancelled by user during CreateRoom.");
        // The model may be gone after this wait, but only a return follows. The failure path below
        // shows a toast afterwards and has to test self again.
        co_await CleanupNetworkResourcesAsync();
        co_return false;
    }
    LogException(spdlog::level::err, "[UI] File gathering failed before creating room.", failure);
    co_await CleanupNetworkResourcesAsync();
    if (!self) {
        co_return false;
    }
    ShowToastText("Transfer Failed", GatheringFailureText(failure), 3, 0);
    co_return false;
}

// Hosts a room from start to end. It clears the previous session, creates a server peer, scans
// staged files if this is a send, and then runs attempts until one says Stop. An attempt opens
// signaling, obtains or resumes the room code and runs the connection ladder. The coroutine
// returns only when the room is over, so its command stays running for that long.
asio::awaitable<void> MainWindowViewModel::CreateRoom() {
    QPointer<MainWindowViewModel> self(this);
    m_room->SetIsConnecting(true);
    m_room->SetConnectionPhase(QStringLiteral("Preparing connection..."));
    co_await CleanupNetworkResourcesAsync();
    if (!self) {
        co_return;
    }
    SetReceivedOutputPath({});
    m_room->SetIsRelayModeActive(false);
    // The empty code makes the first attempt ask for a new room, since a held code is sent along
    // as the room to return to.
    m_room->SetRoomCode({});
    // Must precede CreateSessionPeer, which would otherwise reuse the certificate of the last
    // room.
    m_sessionCertificate.reset();
    CreateSessionPeer(false);
    CancellationSource session;
    // Storing the source lets DisposeRooms and the peer disconnect handler stop this operation. It
    // also lets RoomEnded tell whether a late event still belongs to the current room.
    m_sessionCancellation = session;

    // Files are scanned before any signaling starts, so a cancelled or failed scan never opens a
    // room. The request path sets the flag to false and skips this step.
    if (m_sendAfterRoomCreated && m_peer && CanCreateRoom()) {
        auto gathering = GatherBeforeRoomAsync(session);
        const bool gathered = co_await std::move(gathering);
        if (!self || !gathered) {
            co_return;
        }
    }

    m_room->SetConnectionPhase(QStringLiteral("Connecting to coordination server..."));
    // The number is captured by the signaling handlers of this room. Once a later room or
    // DisposeRooms raises it, those handlers return without acting.
    const int generation = ++m_roomGeneration;
    std::function<std::string()> machineId = m_options.MachineId;
    if (!machineId) {
        std::shared_ptr<AuthManager> auth = m_auth;
        machineId = [auth] { return auth ? auth->GetOrCreateMachineId() : std::string(); };
    }
    std::string hardwareHash;
    // A machine identifier that cannot be read does not stop the room. The hash stays empty and is
    // sent as absent.
    try {
        auto reading = RunBlocking(machineId);
        hardwareHash = co_await std::move(reading);
    } catch (const std::exception& e) {
        LogException(spdlog::level::warn, "[UI] Could not read the machine identifier.", e);
    }
    if (!self) {
        co_return;
    }

    const int maximum = static_cast<int>(m_options.Timeouts.RoomBackoffMaximum.count());
    int delay = static_cast<int>(m_options.Timeouts.RoomBackoffInitial.count());
    std::shared_ptr<IRandom> random = m_random;
    int attempt = 0;
    // Decides how failures are treated. While false, a failed connect ends the room with a
    // message; once a code is held it becomes true and the same failure only leads to another
    // attempt.
    bool reconnecting = !m_room->roomCode().isEmpty();
    std::string roomCode;
    std::shared_ptr<WebSocketSignaling> signaling;
    std::shared_ptr<IUiDispatcher> dispatcher = m_sharedDispatcher;

    std::exception_ptr failure;
    try {
        // One round of the retry loop. Stop ends the room operation and Retry asks for another
        // round. The lambda captures locals by reference, which holds because CreateRoom awaits
        // the loop and its frame outlives every round.
        auto runAttempt = [&]() -> asio::awaitable<RetryStep> {
            if (session.IsCancellationRequested()) {
                co_return RetryStep::Stop;
            }
            ++attempt;
            if (reconnecting) {
                m_room->SetIsReconnecting(true);
                // The counter goes back to 0 after each good connect. The first round after a drop
                // is therefore 1 and reads "Connection lost. Reconnecting...", and if it fails the
                // next shows "(attempt 2)".
                m_room->SetReconnectionStatus(attempt == 1 ? QStringLiteral("Connection lost. Reconnecting...")
                                                   : QStringLiteral("Reconnecting... (attempt %1)").arg(attempt));
            }
            // The signaling of the previous round is closed before its replacement is made, so two
            // connections for the same room do not run side by side.
            if (signaling) {
                auto closing = OnWorker(m_worker, signaling->CloseAsync(), "close the room signaling");
                co_await std::move(closing);
                if (!self) {
                    co_return RetryStep::Stop;
                }
            }
            signaling = MakeSignaling();
            m_activeSignaling = signaling;
            WirePeerInfoHandler(signaling);
            // Each round has its own source. A late transient close from an earlier signaling
            // cancels only that round's source and cannot end the wait of the current one.
            CancellationSource connection;
            // The handler is attached before ConnectAsync, so a close during the connect is seen
            // as well. It posts to the dispatcher because the handling changes UI state, and tests
            // self there.
            signaling->OnDisconnected().Add(
                [self, dispatcher, generation, session, connection](const std::optional<int>& status,
                                                                    const std::optional<std::string>& reason) {
                    dispatcher->Post([self, generation, session, connection, status, reason] {
                        if (self) {
                            Spawn(self->m_executor,
                                  StartIfAlive(self, self->OnCreatorSignalingDisconnectedAsync(
                                                         generation, session, connection, status, reason)),
                                  "handle a room signaling disconnect");
                        }
                    });
                });

            // Token.
            std::optional<std::string> token;
            // The two flags carry the outcome out of the try block: backOff skips the connect and
            // goes to another round, while tokenFailed ends the room.
            bool backOff = false;
            bool tokenFailed = false;
            try {
                auto fetching = FetchSignalingTokenAsync();
                std::optional<TokenResponse> response = co_await std::move(fetching);
                if (!self) {
                    co_return RetryStep::Stop;
                }
                if (response) {
                    if (response->Token && !response->Token->empty()) {
                        token = response->Token;
                    } else {
                        spdlog::warn("[UI] Failed to fetch fresh JWT for reconnection: {}",
                                     response->Error.value_or("unknown"));
                        // Without a room the user is told at once. With a code already held the
                        // failure may pass, so the room is kept and tried again later.
                        if (reconnecting) {
                            backOff = true;
                        } else {
                            tokenFailed = true;
                        }
                    }
                }
            } catch (const OperationCanceledException&) {
                // Cancellation must not count as a failed fetch, or a cancelled room would go into
                // another backoff.
                throw;
            } catch (const std::exception& e) {
                LogException(spdlog::level::warn, "[UI] Unexpected error fetching JWT for reconnection.", e);
                backOff = true;
            }
            if (tokenFailed) {
                ShowToastText("Connection Error", "Please check your internet connection and try again.", 3, 0);
                m_room->SetRoomCode({});
                TryFire(AppTrigger::Disconnect);
                co_return RetryStep::Stop;
            }
            if (!backOff) {
                // Connect.
                std::optional<std::string> roomId;
                // An empty code leaves the id unset, which asks for a new room. After a drop the
                // held code is sent, so the creator returns to the same room.
                if (!m_room->roomCode().isEmpty()) {
                    roomId = m_room->roomCode().toStdString();
                }
                std::optional<std::string> hardware;
                if (!hardwareHash.empty()) {
                    hardware = hardwareHash;
                }
                std::optional<std::string> publicKey = GetSessionPublicKey();
                auto connecting = OnWorker(m_worker, signaling->ConnectAsync(Role::Server, roomId, hardware, token,
                                                                             publicKey),
                                           "connect the room signaling", session.Token());
                const std::pair<bool, std::optional<std::string>> connected = co_await std::move(connecting);
                if (!self) {
                    co_return RetryStep::Stop;
                }
                // A failed first connect ends the operation with a message. During a reconnect it
                // stays silent and falls through to the backoff.
                if (!connected.first) {
                    if (!reconnecting) {
                        TryFire(AppTrigger::Disconnect);
                        ShowToastText("Connection Error",
                                      "Could not connect to the coordination server. Please check your internet "
                                      "connection and try again.",
                                      3, 0);
                        m_room->SetRoomCode({});
                        spdlog::error("[UI] Initial signaling connection failed: {}",
                                      connected.second.value_or("unknown"));
                        co_return RetryStep::Stop;
                    }
                    backOff = true;
                }
            }
            if (!backOff) {
                // A good connect starts the counting afresh, so a later drop begins again at the
                // initial delay instead of the one reached in earlier rounds.
                delay = static_cast<int>(m_options.Timeouts.RoomBackoffInitial.count());
                attempt = 0;
                m_room->SetIsReconnecting(false);
                m_room->SetReconnectionStatus({});

                // Wait phase.
                auto wait = CancellationSource::CreateLinked(session.Token(), connection.Token());
                // Failures of the wait phase are stored and sorted after the try block, once self
                // has been tested, because the sorting updates m_room.
                std::exception_ptr waitFailure;
                bool done = false;
                try {
                    // With a code in hand the room already exists, so no new assignment is awaited
                    // and the ladder starts directly.
                    if (!m_room->roomCode().isEmpty()) {
                        reconnecting = true;
                        spdlog::info("[UI] Reconnected to existing room: {}",
                                     signaling_text::ShortenCode(m_room->roomCode().toStdString()));
                    } else {
                        spdlog::debug("[UI] Waiting for transfer assignment...");
                        Task<RoomInfo> assigned = signaling->RoomInfoTcs().GetTask();
                        // The linked token ends this wait on a signaling drop too. Otherwise the
                        // round would go on waiting for an assignment from a closed connection.
                        auto waitingRoom = assigned.WaitAsync(wait.Token());
                        const RoomInfo room = co_await std::move(waitingRoom);
                        if (!self) {
                            co_return RetryStep::Stop;
                        }
                        // This copy outlives the model's own code and is used to put the code back
                        // if it was cleared before the peer connected.
                        roomCode = room.id;
                        m_room->SetRoomCode(RoomText(room.id));
                        // From this point a lost connection is retried instead of ending the room.
                        reconnecting = true;
                        m_room->StartRoomExpiryTimer(room.ex);
                        TryFire(AppTrigger::Wait);
                        spdlog::info("[UI] Assigned Room Code: {}, expires in {}s", signaling_text::ShortenCode(room.id), room.ex);
                    }
                    auto laddering = RunConnectionLadderAsync(signaling, session, wait.Token(), Role::Server,
                                                              std::nullopt);
                    const LadderResult result = co_await std::move(laddering);
                    if (!self) {
                        co_return RetryStep::Stop;
                    }
                    // Separates a drop from a real failure. With the round cancelled, the session
                    // alive and the state still WaitingForConnection, the throw lands in the catch
                    // below and leads to Retry. With any of these not met, the failed ladder sets
                    // done and the operation stops.
                    if (!result.Connected && wait.IsCancellationRequested() && !session.IsCancellationRequested() &&
                        m_state == AppState::WaitingForConnection) {
                        // The ladder ended by the signaling drop: back to the room after the backoff (unless a
                        // failure row already ended the room, which leaves the waiting screen).
                        throw OperationCanceledException();
                    }
                    if (!result.Connected) {
                        spdlog::warn("[UI] Connection ladder failed.");
                        done = true;
                    } else {
                        // The reconnect details are stored before the room is entered, so a
                        // connection lost right afterwards already finds them in
                        // OnPeerDisconnectedAsync.
                        auto taking = TakeConnectedLadderAsync(result, Role::Server);
                        co_await std::move(taking);
                        if (!self) {
                            co_return RetryStep::Stop;
                        }
                        if (m_room->roomCode().trimmed().isEmpty()) {
                            m_room->SetRoomCode(RoomText(roomCode));
                        }
                        TryFire(AppTrigger::EnterRoom);
                        m_room->SetIsConnecting(false);
                        m_room->SetConnectionPhase({});
                        // Signaling is wound down within the same round. If the session is
                        // cancelled during the delay, the exception is caught below and ends the
                        // loop through the session test.
                        auto finishing = FinishRoomSignalingAsync(signaling, session.Token());
                        co_await std::move(finishing);
                        if (!self) {
                            co_return RetryStep::Stop;
                        }
                        done = true;
                    }
                } catch (...) {
                    waitFailure = std::current_exception();
                }
                if (!self) {
                    co_return RetryStep::Stop;
                }
                if (done) {
                    co_return RetryStep::Stop;
                }
                if (waitFailure) {
                    if (IsCancellation(waitFailure)) {
                        // The linked token also fires when the whole session is cancelled. Only a
                        // cancellation that came from the round alone, a signaling drop, may lead
                        // to a retry.
                        if (session.IsCancellationRequested()) {
                            co_return RetryStep::Stop;
                        }
                        spdlog::debug("[UI] Transient signaling drop detected. Initiating backoff...");
                    } else {
                        LogException(spdlog::level::warn, "[UI] Error during signaling wait phase. Initiating backoff...",
                                     waitFailure);
                    }
                    m_room->SetConnectionPhase(QStringLiteral("Reconnecting to server..."));
                }
            }
            // Reached after a failed token fetch during a reconnect, an unexpected error while
            // fetching, a failed reconnect, a signaling drop or an error in the wait phase.
            co_return RetryStep::Retry;
        };
        auto retrying = RetryWithBackoffAsync(delay, maximum, *random, session.Token(), runAttempt);
        co_await std::move(retrying);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    m_peerRoleSwapInProgress.store(false);
    m_signalingRoleSwapInProgress.store(false);
    // Cleared only while it is still this operation's object, so a signaling stored by someone
    // else in the meantime is left alone.
    if (m_activeSignaling && m_activeSignaling == signaling) {
        m_activeSignaling.reset();
    }
    m_room->SetIsConnecting(false);
    m_room->SetIsReconnecting(false);
    m_room->SetReconnectionStatus({});
    // Must happen before the close below. With the source gone RoomEnded returns true, so the
    // disconnect event caused by that close is not reported as a lost connection. The token
    // comparison protects the source of a newer room.
    if (m_sessionCancellation && m_sessionCancellation->Token() == session.Token()) {
        m_sessionCancellation.reset();
    }
    if (signaling) {
        auto closing = OnWorker(m_worker, signaling->CloseAsync(), "close the room signaling");
        co_await std::move(closing);
    }
    // Cancellation is a normal way to end a room and is swallowed. Anything else is passed on
    // after the cleanup has been done.
    if (failure && !IsCancellation(failure)) {
        std::rethrow_exception(failure);
    }
}

// Sorts a closed creator signaling into three cases. A transient status cancels only the round, so
// CreateRoom backs off and returns to the same room. A workspace policy rejection and every other
// status end the room with a message.
asio::awaitable<void> MainWindowViewModel::OnCreatorSignalingDisconnectedAsync(int generation,
                                                                              CancellationSource session,
                                                                              CancellationSource connection,
                                                                              std::optional<int> status,
                                                                              std::optional<std::string> reason) {
    try {
        // A close is of no interest once the peers are connected, during a role swap, or when it
        // belongs to a room that was replaced, cancelled or finished.
        if (IsConnectedToPeer(m_peer) || m_signalingRoleSwapInProgress.load() ||
            m_roomGeneration.load() != generation || session.IsCancellationRequested() || RoomEnded(session)) {
            co_return;
        }
        spdlog::warn("[UI] Signaling disconnected. Status: {}, Reason: {}", StatusText(status),
                     reason.value_or("null"));
        if (RoomSignaling::IsTransientForCreator(status)) {
            connection.Cancel();
            co_return;
        }
        QPointer<MainWindowViewModel> self(this);
        auto handling = TryHandleWorkspacePolicyRejectionAsync(status, session);
        const bool handled = co_await std::move(handling);
        if (!self || handled) {
            co_return;
        }
        // The session is cancelled before the code is cleared, because the retry loop must not
        // start another round with an empty code and thereby open a new room.
        session.Cancel();
        const SignalingCloseToast toast = RoomSignaling::CreatorCloseToast(status);
        ShowToastText(toast.Title, toast.Message, 3, toast.Seconds);
        m_room->SetRoomCode({});
        TryFire(AppTrigger::Disconnect);
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[UI] Error in server signaling disconnect handler.", e);
    }
}

// Keeps what a later reconnect needs. The role stored is that of the room, Server from CreateRoom
// and Client from JoinRoom, and not the one the connected peer ended up with.
asio::awaitable<void> MainWindowViewModel::TakeConnectedLadderAsync(LadderResult result, Role roomRole) {
    QPointer<MainWindowViewModel> self(this);
    // Both the code and the remote thumbprint must be present and non-empty. If either is missing
    // no reconnect details are stored here, but the signing key step at the end still runs.
    if (result.ReconnectCode && !result.ReconnectCode->empty() && result.RemoteThumbprint &&
        !result.RemoteThumbprint->empty()) {
        ReconnectInfo info;
        info.ReconnectCode = *result.ReconnectCode;
        info.OriginalRole = roomRole;
        info.PeerThumbprint = *result.RemoteThumbprint;
        m_reconnectInfo = info;
        spdlog::info("[UI] Stored reconnect info for session. Code prefix: {}",
                     signaling_text::ShortenCode(info.ReconnectCode));
        // Peer info can arrive while the ladder is still running, before any reconnect details
        // exist. It is applied again now that they do.
        if (m_room->CurrentPeerInfo()) {
            auto applying = ApplyPeerInfoAsync(m_room->CurrentPeerInfo());
            co_await std::move(applying);
            if (!self) {
                co_return;
            }
        }
    }
    EnsureSigningKey();
}

asio::awaitable<void> MainWindowViewModel::FinishRoomSignalingAsync(std::shared_ptr<WebSocketSignaling> signaling,
                                                                   CancellationToken delayToken) {
    // Keeps signaling open for the configured delay after the peers connect, then winds it down.
    // The removal of the room has to come before the close, since it is sent through the same
    // signaling.
    QPointer<MainWindowViewModel> self(this);
    auto lingering = DelayOnWorkerAsync(m_options.Timeouts.RoomDestroyDelay, delayToken);
    co_await std::move(lingering);
    if (!self) {
        co_return;
    }
    // The side that ended as server removes the room from the service.
    if (Server::Of(m_peer)) {
        spdlog::debug("[UI] Destroying room after successful connection");
        auto destroying = OnWorker(m_worker, signaling->DestroyRoomAsync(), "destroy the room");
        co_await std::move(destroying);
        if (!self) {
            co_return;
        }
    }
    spdlog::debug("[UI] Closing signaling after successful connection");
    auto closing = OnWorker(m_worker, signaling->CloseAsync(), "close the room signaling");
    co_await std::move(closing);
}

// ---- Joining a room ----

asio::awaitable<void> MainWindowViewModel::JoinRoom() {
    QPointer<MainWindowViewModel> self(this);
    // A code of blanks counts as empty. The check comes before the cleanup, so a wrong click does
    // not disturb an existing session.
    if (m_room->roomCode().trimmed().isEmpty()) {
        ShowToast(QStringLiteral("Invalid Code"), QStringLiteral("Please enter an invite code."), 2, 5);
        co_return;
    }
    m_room->SetIsConnecting(true);
    m_room->SetConnectionPhase(QStringLiteral("Preparing connection..."));
    co_await CleanupNetworkResourcesAsync();
    if (!self) {
        co_return;
    }
    SetReceivedOutputPath({});
    m_room->SetIsRelayModeActive(false);
    // The code is normalised once and used for the connect and for the display: " ab12 " becomes
    // "AB12".
    const QString code = m_room->roomCode().trimmed().toUpper();
    m_sessionCertificate.reset();
    CreateSessionPeer(true);
    std::shared_ptr<WebSocketSignaling> signaling = MakeSignaling();
    m_activeSignaling = signaling;
    WirePeerInfoHandler(signaling);
    CancellationSource session;
    m_sessionCancellation = session;
    const int generation = ++m_roomGeneration;
    std::shared_ptr<IUiDispatcher> dispatcher = m_sharedDispatcher;
    signaling->OnPresenceReceived().Add([self, dispatcher, session](const std::string& presence) {
        // Other presence values are ignored. Only the host going offline ends the attempt.
        if (presence != "offline") {
            return;
        }
        dispatcher->Post([self, session]() mutable {
            // The offline message matters only while joining. After the room is entered
            // isConnecting is false, and a late presence message must not end a working session.
            if (!self || !self->m_room->isConnecting()) {
                return;
            }
            // The copied source shares its state with the one in JoinRoom, so cancelling it here
            // ends the connect or the ladder there.
            session.Cancel();
            self->ShowToast(QStringLiteral("Host Offline"),
                            QStringLiteral("Your peer has gone offline, try again later."), 2, 5);
            self->TryFire(AppTrigger::Disconnect);
        });
    });
    signaling->OnDisconnected().Add([self, dispatcher, generation, session](
                                        const std::optional<int>& status, const std::optional<std::string>& reason) {
        dispatcher->Post([self, generation, session, status, reason] {
            if (self) {
                Spawn(self->m_executor,
                      StartIfAlive(self, self->OnJoinerSignalingDisconnectedAsync(generation, session, status, reason)),
                      "handle a room signaling disconnect");
            }
        });
    });

    std::exception_ptr failure;
    try {
        m_room->SetConnectionPhase(QStringLiteral("Connecting to coordination server..."));
        spdlog::info("[UI] Client connecting to signaling server {} for room {}", AppConfig::SignalingServer(),
                     signaling_text::ShortenCode(code.toStdString()));
        // Failures set this flag instead of returning, so that every handled outcome passes
        // through the common cleanup at the end.
        bool ended = false;
        std::optional<std::string> token;
        auto fetching = FetchSignalingTokenAsync();
        std::optional<TokenResponse> response = co_await std::move(fetching);
        if (!self) {
            co_return;
        }
        if (response) {
            if (response->Token && !response->Token->empty()) {
                token = response->Token;
            } else {
                ShowToastText("Connection Error",
                              "Failed to connect to the coordination server. Please check your internet connection "
                              "and try again.",
                              3, 0);
                m_room->SetRoomCode({});
                spdlog::warn("[UI] Failed to fetch JWT: {}", response->Error.value_or("unknown"));
                TryFire(AppTrigger::Disconnect);
                ended = true;
            }
        }
        if (!ended) {
            std::optional<std::string> publicKey = GetSessionPublicKey();
            // The joiner passes its code as the room and no hardware value, whereas the creator
            // sends its hash when it has one.
            auto connecting = OnWorker(m_worker,
                                       signaling->ConnectAsync(Role::Client, code.toStdString(), std::nullopt, token,
                                                               publicKey),
                                       "connect the room signaling", session.Token());
            const std::pair<bool, std::optional<std::string>> connected = co_await std::move(connecting);
            if (!self) {
                co_return;
            }
            if (!connected.first) {
                TryFire(AppTrigger::Disconnect);
                ShowToastText("Connection Error",
                              "Could not connect to the coordination server. Please check your internet connection "
                              "and try again.",
                              3, 0);
                m_room->SetRoomCode({});
                spdlog::error("[UI] Signaling connection failed: {}", connected.second.value_or("unknown"));
                ended = true;
            }
        }
        if (!ended) {
            m_room->SetConnectionPhase(QStringLiteral("Connecting to peer..."));
            // The ladder gets the session token directly. The joiner has no source per connection
            // and no retry loop: a drop either is ignored by the disconnect handler or ends the
            // join.
            auto laddering =
                RunConnectionLadderAsync(signaling, session, session.Token(), Role::Client, std::nullopt);
            const LadderResult result = co_await std::move(laddering);
            if (!self) {
                co_return;
            }
            // A failed ladder shows nothing here and goes straight on to the common cleanup.
            if (!result.Connected) {
                spdlog::debug("[UI] Join connection ladder failed.");
            } else {
                spdlog::debug("[UI] Connected to peer successfully. Entering room.");
                // Puts the normalised code back, in case the field was changed or cleared while
                // connecting.
                m_room->SetRoomCode(code);
                auto taking = TakeConnectedLadderAsync(result, Role::Client);
                co_await std::move(taking);
                if (!self) {
                    co_return;
                }
                TryFire(AppTrigger::EnterRoom);
                m_room->SetIsConnecting(false);
                m_room->SetConnectionPhase({});
                // Unlike the creator's, this wait is not cancellable.
                auto finishing = FinishRoomSignalingAsync(signaling, {});
                co_await std::move(finishing);
                if (!self) {
                    co_return;
                }
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    // Cancellation is turned into a Disconnect and then forgotten, so the rethrow at the end does
    // not pass it on as an error.
    if (failure && IsCancellation(failure)) {
        failure = nullptr;
        TryFire(AppTrigger::Disconnect);
        spdlog::debug("[UI] Closing signaling after cancellation");
        auto closing = OnWorker(m_worker, signaling->CloseAsync(), "close the room signaling");
        co_await std::move(closing);
        if (!self) {
            co_return;
        }
    }
    m_peerRoleSwapInProgress.store(false);
    m_signalingRoleSwapInProgress.store(false);
    // The member and the session source are cleared only if they still belong to this join, and
    // before the dispose below. RoomEnded then reports the room as over, so the resulting close is
    // not treated as a drop.
    if (m_activeSignaling == signaling) {
        m_activeSignaling.reset();
    }
    m_room->SetIsConnecting(false);
    if (m_sessionCancellation && m_sessionCancellation->Token() == session.Token()) {
        m_sessionCancellation.reset();
    }
    auto disposing = OnWorker(m_worker, signaling->DisposeAsync(), "dispose the room signaling");
    co_await std::move(disposing);
    // No member is used after the last wait, so self needs no further test here.
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Counterpart of the creator's handler without a transient case: a close that still matters after
// the checks ends the join.
asio::awaitable<void> MainWindowViewModel::OnJoinerSignalingDisconnectedAsync(int generation,
                                                                             CancellationSource session,
                                                                             std::optional<int> status,
                                                                             std::optional<std::string> reason) {
    QPointer<MainWindowViewModel> self(this);
    try {
        if (IsConnectedToPeer(m_peer)) {
            co_return;
        }
        if (m_signalingRoleSwapInProgress.load()) {
            spdlog::debug("[UI] Ignoring signaling disconnect during internal role swap flow. Reason: {}",
                          reason.value_or("null"));
            co_return;
        }
        if (m_roomGeneration.load() != generation || session.IsCancellationRequested() || RoomEnded(session)) {
            co_return;
        }
        spdlog::warn("[UI] Signaling disconnected. Status: {}, Reason: {}", StatusText(status),
                     reason.value_or("null"));
        // A missing status or 1000, the normal WebSocket closure, may just mean that the other
        // side finished with signaling while the direct connection is being completed. The handler
        // waits for the grace period before deciding; other codes are handled at once.
        if (!status || *status == 1000) {
            auto grace = DelayOnWorkerAsync(m_options.Timeouts.JoinerCloseGrace, {});
            co_await std::move(grace);
            if (!self) {
                co_return;
            }
        }
        // The same questions are asked again because the peers may have connected, or the room may
        // have ended or been replaced, during the grace period. Without this a successful join
        // could end in an error toast.
        if (IsConnectedToPeer(m_peer) || session.IsCancellationRequested() ||
            m_roomGeneration.load() != generation || RoomEnded(session)) {
            co_return;
        }
        auto handling = TryHandleWorkspacePolicyRejectionAsync(status, session);
        const bool handled = co_await std::move(handling);
        if (!self || handled) {
            co_return;
        }
        session.Cancel();
        const SignalingCloseToast toast = RoomSignaling::JoinerCloseToast(status);
        ShowToastText(toast.Title, toast.Message, 3, toast.Seconds);
        // The status decides whether the entered code is dropped. Otherwise it stays in the field
        // for another try.
        if (toast.ClearsRoomCode) {
            m_room->SetRoomCode({});
        }
        TryFire(AppTrigger::Disconnect);
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[UI] Error in client signaling disconnect handler.", e);
    }
}

// Also true when a newer room has stored its own source, since the tokens then differ.
bool MainWindowViewModel::RoomEnded(const CancellationSource& session) const {
    // The room operation clears its source when it ends: a close it made itself on the way out is no drop.
    return !m_sessionCancellation || m_sessionCancellation->Token() != session.Token();
}

bool MainWindowViewModel::CanAcceptQuickTransferInvite() const {
    // A command that was never created cannot be running, so a null pointer counts as idle.
    const auto running = [](const QPointer<CommandBase>& command) { return command && command->running(); };
    // An invite replaces the current page, so it is refused while a join, a page change, a login
    // or logout, or a settings save is still in progress.
    if (m_room->isConnecting() || running(m_joinRoomCommand) || running(m_openAccountCommand) ||
        running(m_closeHubCommand) || running(m_loginCommand) || running(m_logoutCommand) ||
        m_settings->IsSaving()) {
        return false;
    }
    switch (m_state) {
        case AppState::Lobby:
        case AppState::About:
            return true;
        case AppState::Account:
            // An account page opened from the hub leads back there, so the hub has to agree to be
            // left as well. Opened from elsewhere, it can be closed freely.
            return m_accountReturnState == AppState::Hub ? (m_hub && m_hub->CanLeaveForQuickTransferInvite()) : true;
        case AppState::Settings:
            return m_startup->Operation() == StartupOperation::Idle;
        case AppState::Hub:
            return m_hub && m_hub->CanLeaveForQuickTransferInvite();
        default:
            return false;
    }
}

// Walks back to the lobby page by page and then joins. The tests run in sequence, not as
// alternatives, because closing one page can reveal another: an account page opened from the hub
// returns to the hub, which the later test then closes.
asio::awaitable<void> MainWindowViewModel::JoinInviteAsync(std::string code, InviteJoin joinOperation) {
    QPointer<MainWindowViewModel> self(this);
    if (m_state == AppState::About) {
        TryFire(AppTrigger::CloseAbout);
    }
    if (m_state == AppState::Settings) {
        co_await m_settings->CloseSettingsAsync();
        if (!self) {
            co_return;
        }
    }
    if (m_state == AppState::Account) {
        SetLoginRequires2fa(false);
        TryFire(AppTrigger::CloseAccount);
    }
    if (m_state == AppState::Hub) {
        co_await CloseHubAsync();
        if (!self) {
            co_return;
        }
    }
    // Each step above may have been refused. Joining from another state is not possible, so the
    // caller gets an exception before the code is touched.
    if (m_state != AppState::Lobby) {
        throw InvalidOperationException("The app could not return to Quick Transfers.");
    }
    // JoinRoom reads the code from the room model, so it must be stored before the join starts.
    m_room->SetRoomCode(RoomText(code));
    // A given join operation takes the place of JoinRoom and receives the code as it came in,
    // without trimming or upper-casing.
    if (joinOperation) {
        auto joining = joinOperation(code);
        co_await std::move(joining);
    } else {
        co_await JoinRoom();
    }
}

asio::awaitable<void> MainWindowViewModel::CreateRoomAndSendFiles() {
    // CreateRoom reads this flag after its cleanup to decide on scanning the staged files, so it
    // has to be set before the call.
    m_sendAfterRoomCreated = true;
    co_await CreateRoom();
}

asio::awaitable<void> MainWindowViewModel::RequestFilesAsync() {
    m_sendAfterRoomCreated = false;
    co_await CreateRoom();
}

asio::awaitable<void> MainWindowViewModel::PrepareReceiveInviteAsync() {
    // Runs the command (not RequestFilesAsync directly): its guard and running state apply, and this command
    // stays running until the room it opened ends.
    Task<void> requesting = static_cast<AsyncCommand*>(requestFilesCommand())->ExecuteAsync();
    co_await requesting.WaitAsync();
}

asio::awaitable<void> MainWindowViewModel::SendEmailInviteAsync() {
    QPointer<MainWindowViewModel> self(this);
    const QString email = m_room->inviteEmail().trimmed();
    if (email.isEmpty()) {
        ShowToast(QStringLiteral("Missing Email"), QStringLiteral("Please enter an email address."), 2, 5);
        co_return;
    }
    if (!m_auth) {
        ShowToast(QStringLiteral("Failed to Send Invite"), QStringLiteral("Not logged in"), 3, 5);
        co_return;
    }
    // The expiry is sent in whole minutes, rounded down by the integer division: 1790 seconds
    // become 29, and anything under 60 becomes 0.
    auto sending = OnWorker(m_worker,
                            m_auth->SendInviteEmailAsync(email.toStdString(), m_room->roomCode().toStdString(),
                                                         m_room->roomExpirySeconds() / 60),
                            "send an invite");
    const SendInviteResponse response = co_await std::move(sending);
    if (!self) {
        co_return;
    }
    // An error that is present but empty counts as success.
    if (response.Error && !response.Error->empty()) {
        ShowToast(QStringLiteral("Failed to Send Invite"), RoomText(*response.Error), 3, 5);
        co_return;
    }
    ShowToast(QStringLiteral("Invite Sent"), QStringLiteral("An invite has been sent to %1.").arg(email), 1, 5);
    m_room->SetLastInvitedEmail(email);
    m_room->SetInviteEmail({});
    if (m_storeConnection) {
        const std::string address = email.toStdString();
        const std::optional<std::string> connection = m_storeConnection;
        // The store is written on a blocking thread. The lambda holds copies of the address and
        // the connection instead of the view model, which may be gone before the write ends.
        auto adding = RunBlocking([address, connection] { RecentContactsStore::AddContact(address, connection); });
        co_await std::move(adding);
        if (!self) {
            co_return;
        }
    }
    // Runs after the contact has been stored, so the refreshed list can include the address just
    // invited.
    co_await m_room->RefreshAvailableContactsAsync();
}

// ---- Commands ----

CommandBase* MainWindowViewModel::joinRoomCommand() {
    // There is no can-execute test. The command stays available with an empty field, and JoinRoom
    // itself reports the missing code.
    return LazyCommand(m_joinRoomCommand, [this] {
        return new AsyncCommand(
            m_executor, [this](QVariant) { return JoinRoom(); }, {}, "join a room", this);
    });
}

CommandBase* MainWindowViewModel::createRoomAndSendFilesCommand() {
    // OnStagedItemsChanged makes this command's guard run again, so its availability follows the
    // staged list.
    return LazyCommand(m_createRoomAndSendFilesCommand, [this] {
        return new AsyncCommand(
            m_executor, [this](QVariant) { return CreateRoomAndSendFiles(); },
            [this](const QVariant&) { return CanCreateRoom(); }, "create a room to send files", this);
    });
}

CommandBase* MainWindowViewModel::requestFilesCommand() {
    // Needs a workspace but no staged files, as the room is opened for receiving.
    return LazyCommand(m_requestFilesCommand, [this] {
        return new AsyncCommand(
            m_executor, [this](QVariant) { return RequestFilesAsync(); }, [this](const QVariant&) { return hasWorkspace(); },
            "request files", this);
    });
}

CommandBase* MainWindowViewModel::prepareReceiveInviteCommand() {
    return LazyCommand(m_prepareReceiveInviteCommand, [this] {
        return new AsyncCommand(
            m_executor, [this](QVariant) { return PrepareReceiveInviteAsync(); }, {}, "prepare a receive invite",
            this);
    });
}

CommandBase* MainWindowViewModel::sendEmailInviteCommand() {
    // Has no guard of its own either: a missing address or login is reported by a toast from
    // SendEmailInviteAsync.
    return LazyCommand(m_sendEmailInviteCommand, [this] {
        return new AsyncCommand(
            m_executor, [this](QVariant) { return SendEmailInviteAsync(); }, {}, "send an e-mail invite", this);
    });
}

}  // namespace brevantix
