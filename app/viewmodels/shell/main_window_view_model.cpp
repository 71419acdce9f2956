/*
 * Runs the main window of the desktop application by joining a screen state machine, a
 * transfer-phase machine and a visibility machine to the settings page, the hub page, the rooms
 * and the toast list. Commands and background coroutines fire triggers; an allowed one moves the
 * screen machine, which writes m_state, emits the dependent signals and then starts the side
 * effects of the move. Event handlers post to the UI dispatcher with a guarded pointer to the
 * model, so a late event finds it null instead of a destroyed object. The constructor builds its
 * parts in a fixed order, because later steps use the stores, machines and pages made by earlier
 * ones. Shut-down cancels the lifetime token, leaves the peer session, leaves the joined hub,
 * stops the hub host and then disposes the rest.
 */
#include "app/viewmodels/shell/main_window_view_model.hpp"

#include <spdlog/spdlog.h>

#include <QDateTime>
#include <QTimer>
#include <algorithm>
#include <exception>

#include "app/services/account/auth_manager.hpp"
#include "app/services/hub/hosting/hub_host.hpp"
#include "app/services/shell/browser_launcher.hpp"
#include "app/services/shell/quick_transfer_invite_handler.hpp"
#include "app/services/shell/startup_coordinator.hpp"
#include "app/services/shell/startup_service.hpp"
#include "app/services/webhooks/webhook_notifier.hpp"
#include "app/services/webhooks/webhook_phase_runner.hpp"
#include "app/utils/app_database.hpp"
#include "app/utils/app_info.hpp"
#include "app/utils/app_runtime.hpp"
#include "app/utils/data_store.hpp"
#include "app/utils/eula_content.hpp"
#include "app/utils/small_stores.hpp"
#include "app/utils/static_utils.hpp"
#include "app/utils/workspace_port_preferences_store.hpp"
#include "app/viewmodels/hub/page/hub_view_model.hpp"
#include "app/viewmodels/qt_text.hpp"
#include "app/viewmodels/start_if_alive.hpp"
#include "app/viewmodels/ui_dispatcher.hpp"
#include "app/viewmodels/worker_await.hpp"
#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/async/cancellable.hpp"
#include "engine/core/async/cancellation.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/logging.hpp"
#include "engine/core/wake_lock_coordinator.hpp"
#include "engine/transfer/quic_peer.hpp"

namespace brevantix {

namespace {
constexpr const char* kUnavailableStartupText = "Automatic startup is available in installed desktop releases.";

// Awaits one shut-down step; its failure is logged at Debug with `message` and goes no further.
boost::asio::awaitable<void> ShutdownStepAsync(boost::asio::awaitable<void> step, const char* message) {
    // The catch-all takes in exceptions that do not derive from std::exception too, so the
    // caller's sequence goes on to its next step whatever this one throws.
    std::exception_ptr failure;
    try {
        co_await std::move(step);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        LogException(spdlog::level::debug, message, failure);
    }
}

// Refreshes the account record at the account service; false without an account client.
boost::asio::awaitable<bool> RefreshAtAccountServiceAsync(std::shared_ptr<AuthManager> auth) {
    // The pointer is taken by value, so the coroutine frame shares ownership of the client until
    // the request ends, even if the model is gone by then.
    co_return auth ? co_await auth->RefreshAccountRecordAsync() : false;
}

// Waits on `clock`, which stays alive until the wait is over (it may run on after the model went away).
boost::asio::awaitable<void> DelayOnClockAsync(std::shared_ptr<Clock> clock, Clock::Duration delay,
                                               CancellationToken token) {
    co_await clock->DelayAsync(delay, std::move(token));
}
}  // namespace

// Has to run on the UI thread with a UiContext present, because the context is dereferenced for
// the executor and QObject children are created here. The numbered steps depend on each other: the
// agreement check in step 17, for example, fires a trigger into the machines built in step 11 and
// needs the config read in steps 6-8.
MainWindowViewModel::MainWindowViewModel(Options options, QObject* parent)
    : ViewModelBase(parent),
      m_options(std::move(options)),
      m_executor(UiContext::Current()->GetExecutor()),
      m_toasts(new ObjectListModel<AppToast>(this)),
      m_lifetime(std::make_unique<CancellationSource>()) {
    // 1-3. Owned objects, the switch and the runtime profile.
    if (m_options.Dispatcher == nullptr) {
        m_sharedDispatcher = std::make_shared<QtUiDispatcher>(*UiContext::Current());
    } else {
        // The empty deleter makes this a non-owning handle. An injected dispatcher stays the
        // property of the caller and has to outlive the model and the handlers that hold a copy of
        // this pointer.
        m_sharedDispatcher = std::shared_ptr<IUiDispatcher>(m_options.Dispatcher, [](IUiDispatcher*) {});
    }
    m_dispatcher = m_sharedDispatcher.get();
    // A pointer to the profile is kept, not a copy, so an injected runtime must live as long as
    // the model.
    const AppRuntime& runtime = m_options.Runtime != nullptr ? *m_options.Runtime : AppRuntime::Current();
    m_runtime = &runtime;
    const bool services = m_options.ServicesEnabled;

    // Rooms: the worker executor, the jitter source and the database of the history and contacts.
    InitializeRooms();

    // 4. Automatic start.
    if (runtime.Profile() == WindowPresentationProfile::Container || (!m_options.StartupService && services)) {
        // A container profile takes this branch even when a startup service was injected or
        // services are off. For other profiles it needs services on and nothing injected.
        m_startupService = StartupService::Create(runtime);
    } else if (m_options.StartupService) {
        m_startupService = m_options.StartupService;
    } else {
        m_startupService = std::make_shared<UnavailableStartupService>(kUnavailableStartupText);
    }
    m_startup = std::make_unique<StartupCoordinator>(m_startupService);
    {
        // The subscription is made before the settings page exists (step 13), hence the test of
        // m_settings as well as of the model. The handler holds its own share of the dispatcher,
        // so it does not reach through the model to post.
        QPointer<MainWindowViewModel> self(this);
        std::shared_ptr<IUiDispatcher> dispatcher = m_sharedDispatcher;
        m_startupSubscription = m_startup->Changed.Add([self, dispatcher] {
            dispatcher->Post([self] {
                if (self && self->m_settings) {
                    self->m_settings->NotifyStartup();
                }
            });
        });
    }

    // 5. The start-at-login choice found at start-up (the disk part; the working copy is set on the UI thread).
    const std::optional<std::string> connection = m_options.ConnectionString;
    // The store lambdas capture the connection text and flags by value and do not capture the
    // model, so they can run on a pool thread while the model changes or goes away.
    auto storeStartupPreference = [services, connection](bool enabled) {
        if (services) {
            DataStore::SaveStartupPreference(enabled, connection);
        }
    };

    // 6-8. Stores and save actions. Each one blocks: the model runs them on the blocking pool.
    m_wakeLock = m_options.WakeLock ? m_options.WakeLock : std::make_shared<WakeLockCoordinator>();
    if (!m_options.PortStore && services) {
        m_options.PortStore = std::make_shared<WorkspacePortPreferencesStore>(StoreConnectionString(connection));
    }
    {
        // Starts the account chain with a task that is already completed. Whoever awaits the
        // chain, such as ShutdownAsync, then needs no special case for a model that had no account
        // work.
        TaskCompletionSource<void> done;
        done.TrySetResult();
        m_accountChain = done.GetTask();
    }
    m_auth = m_options.Auth;
    if (!m_auth && services) {
        m_auth = std::make_shared<AuthManager>();
    }
    if (m_options.LoadAccountRecord) {
        m_loadAccountRecord = m_options.LoadAccountRecord;
    } else if (services) {
        m_loadAccountRecord = [connection] { return AccountRecordStore::Load(connection); };
    }
    // Without a port store the account record and the config keep their default values. Preloaded
    // documents are moved out and the option is reset, so m_accountRecord and m_config become the
    // one working copy.
    if (m_options.PortStore) {
        // The application preloads these off the UI thread (CreateAsync); a caller that did not reads them here.
        StartupDocuments documents =
            m_options.Preloaded ? std::move(*m_options.Preloaded) : ReadStartupDocuments(*m_options.PortStore);
        m_options.Preloaded.reset();
        m_accountRecord = std::move(documents.Record);
        m_config = std::move(documents.Config);
    }
    std::function<std::vector<std::string>()> loadFolderHistory;
    std::function<void(const std::string&)> addFolderHistory;
    if (services) {
        loadFolderHistory = [connection] { return SaveFolderHistoryStore::LoadAll(connection); };
        addFolderHistory = [connection](const std::string& path) { SaveFolderHistoryStore::AddMru(path, connection); };
        m_saveSettings = [connection](const AppConfig& config) {
            return DataStore::SaveRuntimePreferences(config, connection);
        };
        m_saveLastMode = [connection](const std::string& mode) { LastModeStore::Save(mode, connection); };
        m_loadLastMode = [connection] { return LastModeStore::Load(connection); };
    } else {
        // With services off these replacements touch no disk. The save action reports true, so
        // accepting the agreement still succeeds and moves on to the lobby.
        loadFolderHistory = [] { return std::vector<std::string>{}; };
        addFolderHistory = [](const std::string&) {};
        m_saveSettings = [](const AppConfig&) { return true; };
        m_saveLastMode = [](const std::string&) {};
        m_loadLastMode = [] { return std::optional<std::string>(); };
    }

    // The pending-transfer and reconnect-history stores (services on only).
    CreateTransferStores();
    m_pendingTransfers = new ObjectListModel<PendingTransferDisplay>(this);
    CreatePendingSendTransfers();
    m_stagedItems = new ObjectListModel<StagedItem>(this);

    // 10. Webhooks.
    m_webhookRunner = std::make_unique<WebhookPhaseRunner>(WebhookNotifier(WebhookNotifier::CreateHttpClient()));

    // 11. Machines.
    BuildMachines();
    InitializeTransferRoomState();

    // 12. Wake-lock indicator.
    QPointer<MainWindowViewModel> self(this);
    std::shared_ptr<IUiDispatcher> dispatcher = m_sharedDispatcher;
    // The handler shares ownership of the state cell and writes it at once, on whatever thread
    // reports the change. The posted signal comes after that, so a view that reacts to it reads
    // the new value through showCoffeeCup.
    auto wakeState = m_wakeState;
    m_wakeSubscription = m_wakeLock->StateChanged().Add([self, dispatcher, wakeState](const HubWakeLockState& state) {
        wakeState->store(state);
        dispatcher->Post([self] {
            if (self) {
                emit self->coffeeCupChanged();
            }
        });
    });

    // 13. Page fields.
    SettingsViewModel::Host settingsHost{
        .Config = &m_config,
        .Account = &m_accountRecord,
        .Startup = m_startup.get(),
        .Dispatcher = m_dispatcher,
        .State = [this] { return m_state; },
        .Fire = [this](AppTrigger trigger) { return TryFire(trigger); },
        .ShowToast = [this](const QString& title, const QString& message, ToastKind kind,
                            int seconds) { ShowToast(title, message, static_cast<int>(kind), seconds); },
        .Dialogs = [this](const char* what) { return DialogsFor(what); },
        .SaveDocument = [this](AppConfig document) { return SaveSettingsDocumentAsync(std::move(document)); },
        .LimitsApplied = [this] { ApplyThrottling(); },
        .Saved =
            [this] {
                // The settings page is built before the hub page, so this callback exists while
                // m_hub is still null.
                if (m_hub) {
                    m_hub->RefreshReceivePolicyDefaults(m_config);
                }
            },
        .RefreshAccountRecord = [this] { return RefreshAtAccountServiceAsync(m_auth); },
        .ReloadAccountRecord = [this] { return ReloadAccountRecordForPortsAsync(); },
        .SetAccountRecord = [this](AccountRecord record) { SetAccountRecord(std::move(record)); },
    };
    // The two folder-history actions and the startup-preference action are moved out of the locals
    // here, so those locals must not be used further down.
    SettingsViewModel::Options settingsOptions{
        .ServicesEnabled = services,
        .PortStore = m_options.PortStore,
        .ReadSettings = m_options.ReadSettings,
        .ConfirmOverwrite = m_options.ConfirmOverwrite,
        .LoadFolderHistory = std::move(loadFolderHistory),
        .AddFolderHistory = std::move(addFolderHistory),
        .StoreStartupPreference = std::move(storeStartupPreference),
        .DefaultFolder = runtime.DefaultFolder(),
    };
    // Gets pointers to m_config and m_accountRecord, not copies, so the page and this model work
    // on the same documents. It is a child object and therefore deleted by the QObject base after
    // this class's members are gone; DisposeCore ends its work before that.
    m_settings = new SettingsViewModel(std::move(settingsHost), std::move(settingsOptions), this);
    connect(this, &MainWindowViewModel::accountRecordChanged, m_settings, &SettingsViewModel::effectiveWebhookChanged);
    m_settings->LoadConfig();
    m_settings->ResetWaitingRoomDefaults();

    // 14-15. Hub page.
    if (m_options.Hub != nullptr) {
        // Making the injected page a child hands its ownership to the model; the caller must not
        // delete it as well.
        m_hub = m_options.Hub;
        m_hub->setParent(this);
    } else {
        HubViewModel::Options hub = MakeHubOptions();
        hub.LoadJoinedHubs = m_options.ServicesEnabled;
        m_hub = new HubViewModel(MakeHubProviders(), std::move(hub), this);
    }
    m_hub->OpenAccount = [this] { openAccountCommand()->execute(); };
    m_hub->WriteClipboard = [this](const std::string& text) {
        // Returns false when no clipboard hook was set, so the hub page can tell that nothing was
        // copied.
        return WriteClipboard && WriteClipboard(ToQString(text));
    };
    m_hub->ShowToast = [this](const std::string& title, const std::string& message, int kind, int seconds) {
        ShowToast(ToQString(title), ToQString(message), kind, seconds);
    };
    connect(this, &MainWindowViewModel::accountRecordChanged, m_hub, [this] { m_hub->NotifyAccountChanged(); });
    m_hub->SetDialogs(m_options.Dialogs);
    // The connection handle is kept so that DisposeCore can cut it while the hub page object still
    // exists.
    m_hubWakeConnection = connect(m_hub, &HubViewModel::clientTransferWakeDirectionChanged, this, [this] {
        // Once the model has exited, its wake lock has been disposed or is about to be, so a late
        // change must not set a requirement on it.
        if (AppVisibility() == HubAppVisibilityState::Exited) {
            return;
        }
        // The direction is empty when no member transfer runs. An empty value does not equal
        // Download, so the text then reads "Hub upload", but the requirement is set with false and
        // the text goes with a switched-off entry.
        const auto direction = m_hub->ClientTransferWakeDirection();
        m_wakeLock->SetRequirement(HubClientTransferWakeKey, direction.has_value(),
                                   direction == HubTransferDirection::Download ? "Hub download" : "Hub upload");
        if (m_hubHost) {
            Spawn(m_executor, StartIfAlive(this, m_hubHost->Runtime().NotifyClientTransferActivityAsync(direction)),
                  "tell the hub runtime about a member transfer");
        }
    });

    // 16. Invites: a start-up invite is queued before the agreement check, so an unaccepted agreement holds it.
    m_inviteHandler = std::make_unique<QuickTransferInviteHandler>(
        m_executor, [this] { return CanAcceptQuickTransferInvite(); },
        [this](std::string code) { return JoinInviteAsync(std::move(code), m_options.InviteJoinOperation); },
        [this](std::exception_ptr failure) {
            // Kind 3 is the one CloseFailureToasts looks for when it takes failure messages away
            // again.
            LogException(spdlog::level::warn, "[Invite] Could not join from the invite.", failure);
            ShowToast(QStringLiteral("Could not join transfer"),
                      QStringLiteral("The invite could not be opened. Please try again."), 3, 5);
        });
    if (m_options.StartupInvite) {
        m_inviteHandler->QueueStartup(*m_options.StartupInvite);
    }

    // 17. Agreement.
    if (m_config.AcceptedEulaHash != EulaContent::GetHash()) {
        // An empty stored hash means that no agreement was accepted so far, and the plain text is
        // shown. A non-empty hash that differs means an earlier text was accepted, and the update
        // note is put in front. The flag is set before the trigger, so the page opens with the
        // right text.
        if (!m_config.AcceptedEulaHash.empty()) {
            SetField(m_isEulaUpdate, true, &MainWindowViewModel::isEulaUpdateChanged,
                     &MainWindowViewModel::eulaTextChanged);
        }
        // The machine starts in Lobby, where ShowEula is allowed. From then on AcceptEula is the
        // one trigger that leads out of the agreement screen.
        TryFire(AppTrigger::ShowEula);
    }

    // 18. The staged items and the upload picker over them.
    InitializeStagedItems();

    // 19. Services off: an inert model.
    if (!services) {
        // The pages and machines above work in this mode, but there is no hub host, update loop or
        // last-mode restore. Code that uses m_hubHost therefore has to test it for null.
        return;
    }

    // 20. Hub host.
    if (m_options.CreateHubHost) {
        m_hubHost = m_options.CreateHubHost();
    }
    if (m_hubHost) {
        IHubRuntimeManager& hubRuntime = m_hubHost->Runtime();
        WireHubToHost(*m_hubHost);
        // The count arrives by reference and is copied into the posted lambda, because the
        // reference need not be valid any more when the UI thread gets to it. The same holds for
        // the rescan flag below.
        m_activeProjectsSubscription = hubRuntime.ActiveProjectsChanged.Add([self, dispatcher](const int& count) {
            dispatcher->Post([self, count] {
                if (self) {
                    self->ApplyActiveProjectCount(count);
                }
            });
        });
        m_hostedProjectsSubscription = hubRuntime.HostedProjectsChanged.Add([self, dispatcher] {
            dispatcher->Post([self] {
                if (self) {
                    emit self->hostedProjectsChanged();
                }
            });
        });
        m_accountRefreshSubscription = hubRuntime.AccountRefreshRequested.Add([self, dispatcher](const bool& rescan) {
            dispatcher->Post([self, rescan] {
                if (self) {
                    Spawn(self->m_executor, StartIfAlive(self, self->RefreshHubAccountFromSharedStoreAsync(rescan)),
                          "refresh the account from the shared store");
                }
            });
        });
        m_remoteTransfersSubscription = hubRuntime.RemoteClientTransfersChanged.Add([self, dispatcher] {
            dispatcher->Post([self] {
                // Model, visibility and host are tested when the posted call runs, not when the
                // event is raised, because shut-down may have happened in between.
                if (!self || self->AppVisibility() == HubAppVisibilityState::Exited || !self->m_hubHost) {
                    return;
                }
                // The reason is read afresh on the UI thread, so several queued events all lead to
                // the latest value. A missing reason and an empty one both switch the requirement
                // off.
                const auto reason = self->m_hubHost->Runtime().RemoteClientTransferWakeReason();
                const bool required = reason.has_value() && !reason->empty();
                self->m_wakeLock->SetRequirement(HubOtherWindowsWakeKey, required, reason);
            });
        });
    }

    // 21. Background work.
    StartBackgroundWork();
}

// Dispose does nothing here if ShutdownAsync already ran it. The wake subscription goes last, so
// state changes caused by the disposal still reach the shared cell; signals posted by them find
// the guarded pointer null later on.
MainWindowViewModel::~MainWindowViewModel() {
    m_lifetime->Cancel();
    Dispose();
    m_wakeLock->StateChanged().Remove(m_wakeSubscription);
}

// Runs as the last constructor step, since the coroutines started here use the room, the stores
// and the host. StartIfAlive ties each one to this model.
void MainWindowViewModel::StartBackgroundWork() {
    if (m_hubHost) {
        Spawn(m_executor, StartIfAlive(this, StartHubHostingAsync()), "start hub hosting");
    }
    Spawn(m_executor, StartIfAlive(this, RefreshPendingTransfersSafeAsync()), "refresh the pending transfers");
    Spawn(m_executor, StartIfAlive(this, m_room->LoadReconnectHistoryAsync()), "load the reconnect history");
    if (m_options.PrepareUpdate) {
        Spawn(m_executor, StartIfAlive(this, UpdateCheckLoopAsync()), "check for updates");
    }
    // The task handle is kept here, unlike for the plain Spawn calls above, so the end of the
    // client's initialization can be awaited.
    m_authInitialization =
        SpawnTask(m_executor, StartIfAlive(this, InitializeAuthManagerAsync()), "initialize the account client");
    if (!m_options.StartupInvite) {
        // The restore is skipped when a start-up invite was given.
        m_lastModeRestoreStarted = true;
        m_lastModeRestore = SpawnTask(m_executor, StartIfAlive(this, RestoreLastModeAsync()), "restore the last mode");
    }
}

// ---- Screen machine ----

void MainWindowViewModel::BuildMachines() {
    using S = AppState;
    using T = AppTrigger;
    // Permit names the trigger and the screen it leads to; a trigger without such an entry does
    // not leave the state. OpenSettings, for example, is listed for Lobby alone, so the settings
    // page cannot replace an open room.
    m_machine = std::make_unique<ScreenMachine>(S::Lobby);
    ScreenMachine& m = *m_machine;

    m.Configure(S::Eula).Permit(T::AcceptEula, S::Lobby).Ignore(T::Disconnect).Ignore(T::Cancel);
    m.Configure(S::Lobby)
        .Permit(T::ShowEula, S::Eula)
        .Permit(T::Wait, S::WaitingForConnection)
        .Permit(T::EnterRoom, S::InRoom_Idle)
        .Permit(T::Reconnect, S::Reconnecting)
        .Permit(T::OpenSettings, S::Settings)
        .Permit(T::OpenAbout, S::About)
        .Permit(T::OpenAccount, S::Account)
        .Permit(T::OpenHub, S::Hub)
        .Ignore(T::Disconnect)
        .Ignore(T::Cancel)
        .OnEntry([this](const auto&) {
            // Drops the result of the last transfer, which InRoom_Idle leaves visible on purpose
            // of showing it after the transfer ended.
            UpdateProgress([](Progress& p) {
                p.SuccessMessage.clear();
                p.ReceivedOutputPath.clear();
            });
            // The machine is created in Lobby before this action is registered, so the first load
            // of the history comes from StartBackgroundWork and this one serves later returns.
            Spawn(m_executor, StartIfAlive(this, m_room->LoadReconnectHistoryAsync()), "load the reconnect history");
        })
        .OnExit([this](const auto&) { ClearPersistentToasts(); });
    // A failed or abandoned wait leaves through Disconnect. Cancel is ignored here, so a general
    // cancel does not close the waiting room.
    m.Configure(S::WaitingForConnection)
        .Permit(T::EnterRoom, S::InRoom_Idle)
        .Permit(T::Disconnect, S::Lobby)
        .Ignore(T::Cancel);
    m.Configure(S::Reconnecting)
        .Permit(T::EnterRoom, S::InRoom_Idle)
        .Permit(T::Disconnect, S::Lobby)
        .OnEntry([this](const auto&) {
            // An injected operation replaces the built-in reconnect completely. Either one has to
            // fire EnterRoom or Disconnect in the end, as these are the two ways out of this
            // state.
            if (m_options.ReconnectOperation) {
                Spawn(m_executor, StartIfAlive(this, m_options.ReconnectOperation()), "reconnect");
            } else {
                Spawn(m_executor, StartIfAlive(this, ReconnectPeersAsync()), "reconnect");
            }
        });
    m.Configure(S::InRoom_Idle)
        .Permit(T::StartGathering, S::InRoom_Gathering)
        .Permit(T::StartNegotiation, S::InRoom_Negotiating)
        .Permit(T::Disconnect, S::Lobby)
        .Permit(T::Reconnect, S::Reconnecting)
        .OnEntry([this](const auto&) {
            // Resets the running display but leaves SuccessMessage and ReceivedOutputPath alone.
            // After FinishTransfer the user therefore still sees the result and can open the
            // received item; both are cleared when the next transfer or the lobby is entered.
            UpdateProgress([](Progress& p) {
                p.IsProgressVisible = false;
                p.IsTransferInitiated = false;
                p.IsSending = false;
                p.ShowStructuredProgress = false;
                p.ProgressPercentage = 0;
                p.ProgressText.clear();
                p.ProgressBytesText.reset();
                p.ProgressSpeedText.reset();
                p.ProgressEtaText.reset();
            });
            // A webhook step that is still running owns the status line, so its message must
            // survive the return to idle.
            if (!m_isWebhookProcessing) {
                SetStatusMessage({});
            }
        });
    m.Configure(S::InRoom_Gathering)
        .Permit(T::StartNegotiation, S::InRoom_Negotiating)
        .Permit(T::Cancel, S::InRoom_Idle)
        .Permit(T::Disconnect, S::Lobby)
        .Permit(T::Reconnect, S::Reconnecting)
        .OnEntry([this](const auto&) {
            // This screen belongs to the sending side. IsSending set here is read by the
            // Negotiating entry below and by OnTransitioned to tell an own offer from a received
            // one.
            UpdateProgress([](Progress& p) {
                p.IsSending = true;
                p.IsTransferInitiated = true;
                p.SuccessMessage.clear();
                p.ReceivedOutputPath.clear();
            });
        });
    m.Configure(S::InRoom_Negotiating)
        .Permit(T::AcceptOffer, S::InRoom_Transferring)
        .Permit(T::Cancel, S::InRoom_Idle)
        .Permit(T::Disconnect, S::Lobby)
        .Permit(T::Reconnect, S::Reconnecting)
        .OnEntry([this](const auto&) {
            // A receiver may come here straight from InRoom_Idle, where IsSending was reset to
            // false. For that side the path of the last received item stays until the transfer
            // itself starts.
            UpdateProgress([](Progress& p) {
                p.IsTransferInitiated = true;
                p.SuccessMessage.clear();
                if (p.IsSending) {
                    p.ReceivedOutputPath.clear();
                }
            });
        });
    m.Configure(S::InRoom_Transferring)
        .Permit(T::FinishTransfer, S::InRoom_Idle)
        .Permit(T::Cancel, S::InRoom_Idle)
        .Permit(T::Pause, S::InRoom_Paused)
        .Permit(T::Disconnect, S::Lobby)
        .Permit(T::Reconnect, S::Reconnecting)
        .OnEntry([this](const auto&) {
            // Runs for a resumed transfer as well as a new one. The progress text is filled in
            // just when it is empty, so a transfer paused with a text such as a file name keeps it
            // on Resume.
            UpdateProgress([](Progress& p) {
                p.IsProgressVisible = true;
                p.ReceivedOutputPath.clear();
                if (p.ProgressText.isEmpty()) {
                    p.ProgressText = QStringLiteral("Starting transfer...");
                }
            });
        });
    // FinishTransfer is not listed, so a paused transfer has to go through Resume before it can
    // finish.
    m.Configure(S::InRoom_Paused)
        .Permit(T::Resume, S::InRoom_Transferring)
        .Permit(T::Cancel, S::InRoom_Idle)
        .Permit(T::Disconnect, S::Lobby)
        .Permit(T::Reconnect, S::Reconnecting);
    m.Configure(S::Settings)
        .Permit(T::CloseSettings, S::Lobby)
        .Permit(T::OpenAbout, S::About)
        .Ignore(T::Disconnect);
    // CloseAbout leads to Settings from wherever About was opened: Lobby, About, Settings is a
    // possible path, and CloseSettings then returns to Lobby.
    m.Configure(S::About).Permit(T::CloseAbout, S::Settings).Ignore(T::Disconnect);
    // The destination of CloseAccount is read before the exit action resets the return state.
    m.Configure(S::Account)
        .PermitDynamic(T::CloseAccount, [this] { return m_accountReturnState; })
        .Permit(T::Open2fa, S::TwoFactorVerification)
        .OnEntry([this](const ScreenMachine::Transition& t) {
            // Coming back from the two-factor screen enters Account by Close2fa, which must not
            // overwrite the return screen. Example: Hub, OpenAccount stores Hub; Open2fa and
            // Close2fa leave it so; CloseAccount goes to Hub.
            if (t.Trigger == T::OpenAccount) {
                m_accountReturnState = t.Source == S::Hub ? S::Hub : S::Lobby;
            }
        })
        .OnExit([this](const ScreenMachine::Transition& t) {
            // A visit to the two-factor screen is not a real departure, so the return screen is
            // kept for it. Any other exit puts the default back for the next visit.
            if (t.Destination != S::TwoFactorVerification) {
                m_accountReturnState = S::Lobby;
            }
        });
    m.Configure(S::TwoFactorVerification).Permit(T::Close2fa, S::Account);
    m.Configure(S::Hub)
        .Permit(T::CloseHub, S::Lobby)
        .Permit(T::OpenAccount, S::Account)
        .Ignore(T::Disconnect);
    // Registered ahead of the side effects, which expect m_state and the properties computed from
    // it to show the new screen already.
    m.OnTransitioned([this](const ScreenMachine::Transition& t) { WriteState(t.Destination); });
    m.OnTransitioned([this](const ScreenMachine::Transition& t) { OnTransitioned(t); });

    using P = TransferPhase;
    using PT = TransferPhaseTrigger;
    // Post-processing can begin from any of the other phases and ends in Finalizing, not None, so
    // TransferSettled is needed to close the cycle. Full path: None, PreCheckBegin, PreChecking,
    // PreCheckEnd, None, TransferDataComplete, Finalizing, PostBegin, PostProcessing, PostEnd,
    // Finalizing, TransferSettled, None.
    m_phaseMachine = std::make_unique<PhaseMachine>(P::None);
    PhaseMachine& phase = *m_phaseMachine;
    phase.Configure(P::None)
        .Permit(PT::PreCheckBegin, P::PreChecking)
        .Permit(PT::TransferDataComplete, P::Finalizing)
        .Permit(PT::PostBegin, P::PostProcessing);
    phase.Configure(P::PreChecking).Permit(PT::PreCheckEnd, P::None).Permit(PT::PostBegin, P::PostProcessing);
    phase.Configure(P::Finalizing).Permit(PT::PostBegin, P::PostProcessing).Permit(PT::TransferSettled, P::None);
    phase.Configure(P::PostProcessing).Permit(PT::PostEnd, P::Finalizing);
    // m_phase mirrors the machine, so readers need no access to the machine itself.
    phase.OnTransitioned([this](const PhaseMachine::Transition& t) { m_phase = t.Destination; });
}

bool MainWindowViewModel::CanFire(AppTrigger trigger) const {
    return m_machine->CanFire(trigger);
}

// May be called from any thread. Off the UI thread the caller waits for the answer, so it must not
// hold a lock that work on the UI thread could need.
bool MainWindowViewModel::TryFire(AppTrigger trigger) {
    if (!m_dispatcher->IsUiThread()) {
        return m_dispatcher->InvokeResult([this, trigger] { return FireOnUiThread(trigger); });
    }
    return FireOnUiThread(trigger);
}

bool MainWindowViewModel::FireOnUiThread(AppTrigger trigger) {
    // Only ever on the UI thread; a handler that fires again only queues its trigger in the machine.
    if (!m_machine->CanFire(trigger)) {
        return false;
    }
    // False can mean two things to the caller: the trigger was not allowed, which is silent, or an
    // action threw, which is logged with the state the machine is in afterwards.
    try {
        m_machine->Fire(trigger);
        return true;
    } catch (const std::exception& e) {
        LogException(spdlog::level::err,
                     fmt::format("[UI State] Failed to fire trigger {} from state {}", EnumText(trigger),
                                 EnumText(m_machine->State())),
                     e);
        return false;
    }
}

// Unlike TryFire this does not change threads, so it has to be called where m_phase and the
// machine may be touched. A trigger that does not fit the current phase is no error and returns
// false.
bool MainWindowViewModel::TryFirePhase(TransferPhaseTrigger trigger) {
    if (!m_phaseMachine->CanFire(trigger)) {
        return false;
    }
    try {
        m_phaseMachine->Fire(trigger);
    } catch (const std::exception& e) {
        LogException(spdlog::level::warn,
                     fmt::format("[TransferPhase] Could not apply phase trigger {}.", EnumName(trigger)), e);
        return false;
    }
    // Reached after a successful phase change, so the eligibility is worked out from the new
    // phase.
    RefreshDiagnosticsEligibility();
    return true;
}

void MainWindowViewModel::WriteState(AppState state) {
    // The signals below belong to properties computed from the state, so a new property of that
    // kind needs its signal in this list. They are emitted after the assignment, because a bound
    // view reads the value right away.
    if (m_state != state) {
        m_state = state;
        emit stateChanged();
        emit isInRoomChanged();
        emit canExitRoomChanged();
        emit canCancelBatchOfferChanged();
        emit isSleepPreventedChanged();
        emit isModeBarVisibleChanged();
        emit isLobbyModeChanged();
        emit isHubModeChanged();
        emit showUpdateBannerChanged();
    }
    SetQuickTransferWakeRequirement();
}

void MainWindowViewModel::SetQuickTransferWakeRequirement() {
    // The requirement is stored under its own key, separate from the hub keys, so the end of a
    // quick transfer does not drop the requirement of a running hub. It is set again even if the
    // state did not change.
    m_wakeLock->SetRequirement(QuickTransferWakeKey, isSleepPrevented(), std::string("Quick Transfer"));
    emit coffeeCupChanged();
}

void MainWindowViewModel::OnTransitioned(const ScreenMachine::Transition& t) {
    using S = AppState;
    using T = AppTrigger;
    // Covers the way to About as well as the way back to the lobby.
    if (t.Source == S::Settings && t.Destination != S::Settings) {
        m_settings->LeavePage();
    }
    spdlog::debug("[UI State] {} -> {} via {}", EnumText(t.Source), EnumText(t.Destination), EnumText(t.Trigger));
    emit transferStatusMessageChanged();
    emit showStorageRecoveryActionsChanged();
    emit canSaveStorageTransferChanged();

    // Asks for the user's attention when something happened that they may be waiting for: a peer
    // joined, an offer came in, a transfer ended or was cancelled, a room was lost, or a reconnect
    // began. Own offers and leaving a waiting room that nobody joined are the user's own doing and
    // do not count.
    const bool attention = (t.Destination == S::InRoom_Idle && t.Trigger == T::EnterRoom) ||
                           (t.Destination == S::InRoom_Negotiating && !m_progress.IsSending) ||
                           (t.Destination == S::InRoom_Idle && (t.Trigger == T::FinishTransfer || t.Trigger == T::Cancel)) ||
                           (t.Destination == S::Lobby && t.Trigger == T::Disconnect &&
                            t.Source != S::WaitingForConnection) ||
                           t.Destination == S::Reconnecting;
    // The expiry applies to a room that waits for its peer. Left running, the timer would go on
    // counting for a room that is already joined or given up.
    if (t.Source == S::WaitingForConnection && t.Destination != S::WaitingForConnection) {
        m_room->StopRoomExpiryTimer();
    }
    if (t.Destination == S::WaitingForConnection) {
        Spawn(m_executor, StartIfAlive(this, m_room->RefreshAvailableContactsAsync()), "refresh the invite contacts");
    }
    // Choices the user made for an earlier room are kept; untouched ones are set back to the
    // defaults.
    if (t.Destination == S::WaitingForConnection && !m_settings->WaitingChoicesChangedByUser()) {
        m_settings->ResetWaitingRoomDefaults();
    }
    if (attention && m_options.RequestTaskbarAttention) {
        m_options.RequestTaskbarAttention();
    }
    if (t.Destination == S::Lobby) {
        m_lastAcceptedSaveFolder.reset();  // a later room proposes its own folder
    }

    // The code and addresses are cleared when a room or a wait ends. Returning to the lobby from
    // another page, for example by CloseSettings, leaves them as they are.
    if (t.Destination == S::Lobby && t.Trigger == T::Disconnect) {
        m_room->SetRoomCode({});
        m_room->SetInviteEmail({});
        m_room->SetLastInvitedEmail({});
        return;
    }
    if (t.Destination == S::InRoom_Idle && t.Trigger == T::EnterRoom) {
        ShowToast(QStringLiteral("Transfer Joined"),
                  QStringLiteral("Successfully connected to the peer. You can now securely share files."), 1, 5);
        // The flag is cleared before the send starts, so that entering a later room does not send
        // again. A pending first send takes precedence over resuming an interrupted transfer.
        if (m_sendAfterRoomCreated) {
            m_sendAfterRoomCreated = false;
            Spawn(m_executor, StartIfAlive(this, SendFilesAsync()), "send the staged files");
        } else if (m_reconnectInfo && m_reconnectInfo->WasTransferring) {
            Spawn(m_executor, StartIfAlive(this, ResumeTransferAfterReconnectAsync(*m_reconnectInfo)),
                  "resume the transfer");
        }
        return;
    }
    if (t.Destination == S::InRoom_Transferring) {
        if (t.Trigger == T::AcceptOffer || t.Trigger == T::StartTransfer) {
            ShowToast(QStringLiteral("Transfer Started"), QStringLiteral("File transfer in progress."), 0, 5);
        } else if (t.Trigger == T::Resume) {
            ShowToast(QStringLiteral("Transfer Resumed"), QStringLiteral("The file transfer has been resumed."), 0, 5);
        }
        return;
    }
    if (t.Destination == S::InRoom_Paused && t.Trigger == T::Pause) {
        ShowToast(QStringLiteral("Transfer Paused"), QStringLiteral("The file transfer has been paused."), 2, 5);
    }
}

// The change is applied to a copy, and the signals are emitted once if the copy differs, however
// many fields were set. A new field must take part in the comparison of Progress, or a change to
// it alone is dropped.
void MainWindowViewModel::UpdateProgress(const std::function<void(Progress&)>& change) {
    Progress next = m_progress;
    change(next);
    if (!(next == m_progress)) {
        m_progress = std::move(next);
        emit progressChanged();
        emit canCancelBatchOfferChanged();
    }
}

void MainWindowViewModel::SetStatusMessage(const QString& value) {
    SetField(m_statusMessage, value, &MainWindowViewModel::statusMessageChanged,
             &MainWindowViewModel::transferStatusMessageChanged);
}

void MainWindowViewModel::SetProgressText(const QString& value) {
    UpdateProgress([&](Progress& p) { p.ProgressText = value; });
}

void MainWindowViewModel::SetSending(bool value) {
    UpdateProgress([&](Progress& p) { p.IsSending = value; });
}

// ---- Agreement ----

QString MainWindowViewModel::eulaText() const {
    // The length is passed explicitly, so the text does not have to end in a null character.
    const QString text = QString::fromUtf8(EulaContent::Text().data(), static_cast<qsizetype>(EulaContent::Text().size()));
    if (!m_isEulaUpdate) {
        return text;
    }
    return QString::fromUtf8(EulaUpdateNote) + QStringLiteral("\n\n") + text;
}

boost::asio::awaitable<void> MainWindowViewModel::AcceptEulaAsync() {
    QPointer<MainWindowViewModel> self(this);
    // The hash goes into a copy that is saved first. If saving fails, m_config still holds the old
    // hash, the agreement screen stays open and the user can try again.
    AppConfig document = m_config;
    document.AcceptedEulaHash = EulaContent::GetHash();
    const bool saved = co_await SaveSettingsDocumentAsync(document);
    if (!self) {
        co_return;
    }
    if (!saved) {
        ShowToast(QStringLiteral("Error"), QStringLiteral("Could not save your acceptance. Please try again."), 3, 5);
        co_return;
    }
    // The hash alone is copied back, so settings changed in m_config while the save was running
    // are not overwritten with the older copy.
    m_config.AcceptedEulaHash = document.AcceptedEulaHash;
    TryFire(AppTrigger::AcceptEula);
    // Comes after the trigger, because a start-up invite is held back while the agreement screen
    // is open.
    m_inviteHandler->ConsumeStartup();
}

boost::asio::awaitable<bool> MainWindowViewModel::SaveSettingsDocumentAsync(AppConfig document) {
    // The action and the document are copied into the lambda, so the pool thread uses no member of
    // the model. After the await nothing of the model is touched either, so no liveness test is
    // needed here.
    auto save = [store = m_saveSettings, document = std::move(document)] { return store(document); };
    try {
        co_return co_await RunBlocking(std::move(save));
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[Settings] Could not save the settings.", e);
    }
    co_return false;
}

// Failure is logged and not reported: the last mode is a convenience, and callers such as
// OpenHubAsync go on to change the screen.
boost::asio::awaitable<void> MainWindowViewModel::SaveLastModeAsync(std::string mode) {
    auto save = [store = m_saveLastMode, mode = std::move(mode)] { store(mode); };
    try {
        co_await RunBlocking(std::move(save));
    } catch (const std::exception& e) {
        LogException(spdlog::level::warn, "[Settings] Could not save the last mode.", e);
    }
}

// Blocks on the store. CreateAsync therefore calls it on the blocking pool, while the constructor
// calls it directly when nothing was preloaded.
MainWindowViewModel::StartupDocuments MainWindowViewModel::ReadStartupDocuments(
    const WorkspacePortPreferencesStore& store) {
    StartupDocuments documents;
    documents.Record = store.LoadAccountRecord();
    documents.Config = store.Synchronize();
    return documents;
}

boost::asio::awaitable<std::unique_ptr<MainWindowViewModel>> MainWindowViewModel::CreateAsync(Options options,
                                                                                              QObject* parent) {
    // Builds the store in the same way the constructor would, and the constructor then finds it
    // set and does not make a second one.
    if (!options.PortStore && options.ServicesEnabled) {
        options.PortStore =
            std::make_shared<WorkspacePortPreferencesStore>(StoreConnectionString(options.ConnectionString));
    }
    if (options.PortStore && !options.Preloaded) {
        auto read = [store = options.PortStore] { return ReadStartupDocuments(*store); };
        options.Preloaded = co_await RunBlocking(std::move(read));
    }
    // The model gets the thread that resumes here as its QObject thread, so this coroutine has to
    // be started on the UI executor.
    co_return std::make_unique<MainWindowViewModel>(std::move(options), parent);
}

void MainWindowViewModel::LogNotBuiltOnce(const char* what) {
    // The lock spans the search and the insertion, so two threads that report the same name at
    // once cannot both log it.
    std::lock_guard lock(m_notBuiltMutex);
    if (std::find(m_notBuiltLogged.begin(), m_notBuiltLogged.end(), what) != m_notBuiltLogged.end()) {
        return;
    }
    m_notBuiltLogged.emplace_back(what);
    spdlog::debug("[UI] {} is not available in this build yet.", what);
}

// ---- Toasts ----

void MainWindowViewModel::ShowToast(const QString& title, const QString& message, int kind, int seconds,
                                    CommandBase* action) {
    // Everything that touches the list is posted, and the time is taken now, so a toast shows when
    // it was requested even if the UI thread is busy. A command deleted before the post runs
    // leaves a toast without an action.
    QPointer<MainWindowViewModel> self(this);
    QPointer<CommandBase> command(action);
    const QString timestamp = QDateTime::currentDateTime().toString(QStringLiteral("HH:mm"));
    m_dispatcher->Post([self, title, message, kind, seconds, command, timestamp] {
        if (!self) {
            return;
        }
        ObjectListModel<AppToast>& list = *self->m_toasts;
        const auto transientCount = [&] {
            int count = 0;
            for (int row = 0; row < list.count(); ++row) {
                count += list.At(row)->isPersistent() ? 0 : 1;
            }
            return count;
        };
        // Makes room by removing the first transient row; persistent toasts neither count nor get
        // removed. Example with a limit of 3 and rows P, A, B, C, where P is persistent: the count
        // is 3, A goes, the count is 2 and the new toast is appended. The limit must be at least
        // 1, because a count of 0 still meets a limit of 0 with nothing left to remove.
        while (transientCount() >= self->m_options.Timeouts.MaxTransientToasts) {
            for (int row = 0; row < list.count(); ++row) {
                if (!list.At(row)->isPersistent()) {
                    list.RemoveAt(row);
                    break;
                }
            }
        }
        auto* toast = new AppToast();
        toast->SetTitle(title);
        toast->SetMessage(message);
        toast->SetKind(kind);
        // Zero seconds means that the toast stays until it is closed or the list is cleared; no
        // timer is started for it.
        toast->SetPersistent(seconds == 0);
        toast->SetTimestamp(timestamp);
        if (command) {
            toast->SetActionCommand(command);
        }
        list.Append(toast);
        if (seconds > 0) {
            // The toast may be closed by the user or pushed out by a newer one before its time is
            // up; the guarded pointer is then null and the timer does nothing. The display time is
            // ToastSecond times `seconds`, so a shorter ToastSecond shortens all timed toasts
            // alike.
            QPointer<AppToast> shown(toast);
            const auto lifetime = self->m_options.Timeouts.ToastSecond * seconds;
            QTimer::singleShot(lifetime, self, [self, shown] {
                if (self && shown) {
                    self->RemoveToast(shown);
                }
            });
        }
    });
}

void MainWindowViewModel::RemoveToast(AppToast* toast) {
    m_toasts->Remove(toast);
}

// Empties the whole list, transient toasts included. It is posted like the toasts themselves, so
// it takes its place behind those already requested.
void MainWindowViewModel::ClearPersistentToasts() {
    QPointer<MainWindowViewModel> self(this);
    m_dispatcher->Post([self] {
        if (self) {
            self->m_toasts->Clear();
        }
    });
}

// ---- Tray and quit ----

bool MainWindowViewModel::FireVisibility(HubAppVisibilityTrigger trigger) {
    // The signal follows an accepted trigger alone; a refused one changes nothing and returns
    // false.
    if (!m_visibility.TryFire(trigger)) {
        return false;
    }
    emit appVisibilityChanged();
    return true;
}

void MainWindowViewModel::HideToTray() {
    FireVisibility(HubAppVisibilityTrigger::HideToTray);
}

void MainWindowViewModel::ShowFromTray() {
    FireVisibility(HubAppVisibilityTrigger::Show);
}

void MainWindowViewModel::BeginQuit() {
    // Quitting can be asked for more than once, for example by the user and then by DisposeCore,
    // so a quit under way or finished is left alone.
    const auto state = AppVisibility();
    if (state == HubAppVisibilityState::Exiting || state == HubAppVisibilityState::Exited) {
        return;
    }
    FireVisibility(HubAppVisibilityTrigger::Quit);
}

void MainWindowViewModel::CancelQuit() {
    FireVisibility(HubAppVisibilityTrigger::CancelQuit);
}

void MainWindowViewModel::CompleteQuit() {
    FireVisibility(HubAppVisibilityTrigger::ExitCompleted);
}

bool MainWindowViewModel::ShouldHideOnClose() const {
    // Closing the window hides it when this process is the primary hub host and there is a tray
    // icon to come back from. In every other case the close goes through. The order matters: the
    // host and the tray hook are each tested before they are used.
    return AppVisibility() == HubAppVisibilityState::Visible && m_hubHost != nullptr &&
           m_hubHost->Runtime().ElectionState() == HubHostElectionState::Primary && IsTrayAvailable &&
           IsTrayAvailable();
}

// Each step may outlast the model, so the guarded pointer is tested after every await before a
// member is used. A step that throws is logged and does not stop the ones after it.
boost::asio::awaitable<void> MainWindowViewModel::ShutdownAsync() {
    QPointer<MainWindowViewModel> self(this);
    // The work started with the model (update loop, last-mode restore, hub start) ends here.
    m_lifetime->Cancel();
    m_ownOfferPending = false;
    m_autoResumeReceiverArmed = false;
    // The local shared pointer keeps the peer alive during the await, even if m_peer is replaced
    // or reset meanwhile. A peer already disconnected has no session to leave.
    if (std::shared_ptr<QuicPeer> peer = m_peer; peer && peer->State() != PeerState::Disconnected) {
        auto leaving = ShutdownStepAsync(OnWorker(m_worker, peer->LeaveRoomAsync(), "leave the peer session"),
                                         "[UI] LeaveRoomAsync during shutdown ignored.");
        co_await std::move(leaving);
        if (!self) {
            co_return;
        }
    }
    if (QPointer<HubViewModel> hub = m_hub) {
        auto deactivating =
            ShutdownStepAsync(hub->DeactivateJoinedHubAsync(), "[UI] Joined Hub disconnect during shutdown ignored.");
        co_await std::move(deactivating);
        if (!self) {
            co_return;
        }
    }
    if (m_hubHost) {
        constexpr const char* kHostStopIgnored = "[UI] Hub host stop during shutdown ignored.";
        // Account work that is already chained is awaited first, so it does not run into a host
        // that is being stopped.
        auto applying = ShutdownStepAsync(m_accountChain.WaitAsync(), kHostStopIgnored);
        co_await std::move(applying);
        if (!self) {
            co_return;
        }
        auto stopping = ShutdownStepAsync(m_hubHost->StopAsync(), kHostStopIgnored);
        co_await std::move(stopping);
        if (!self) {
            co_return;
        }
    }
    // Marks the model as disposed, so the later call from the destructor returns at once.
    Dispose();
}

void MainWindowViewModel::Dispose() noexcept {
    if (m_disposed || AppVisibility() == HubAppVisibilityState::Exited) {
        return;
    }
    // Set before the work starts, so a call made during disposal returns, and a disposal that
    // failed halfway is not begun a second time.
    m_disposed = true;
    try {
        DisposeCore();
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[UI] Disposing the main window model failed.", e);
    }
}

void MainWindowViewModel::DisposeCore() {
    m_settings->Dispose();
    m_startup->Changed.Remove(m_startupSubscription);
    // Brings the visibility to Exited before the wake lock goes. Posted handlers still in the
    // queue test for that state and return. If a quit is already under way, the first call does
    // nothing and the second completes it.
    BeginQuit();
    CompleteQuit();
    if (m_hub) {
        disconnect(m_hubWakeConnection);
    }
    if (m_hubHost) {
        IHubRuntimeManager& hubRuntime = m_hubHost->Runtime();
        hubRuntime.RemoteClientTransfersChanged.Remove(m_remoteTransfersSubscription);
        hubRuntime.ActiveProjectsChanged.Remove(m_activeProjectsSubscription);
        hubRuntime.HostedProjectsChanged.Remove(m_hostedProjectsSubscription);
        hubRuntime.AccountRefreshRequested.Remove(m_accountRefreshSubscription);
    }
    // Comes after the hub connections are cut and the host subscriptions are removed, since those
    // are the sources of new wake requirements.
    m_wakeLock->Dispose();
    DisposeRooms();
    // Stops an upload still in progress and drops the source, so nothing can cancel it twice.
    if (m_uploadCancellation) {
        m_uploadCancellation->Cancel();
        m_uploadCancellation.reset();
    }
}

// ---- Hub glue ----

int MainWindowViewModel::hostedHubCount() const {
    return m_hubHost ? static_cast<int>(m_hubHost->Runtime().HostedProjects().size()) : 0;
}

std::string MainWindowViewModel::ActiveHubsText(int count) {
    // Examples: 1 gives "1 active Hub", 0 gives "0 active Hubs", 3 gives "3 active Hubs".
    return count == 1 ? std::string("1 active Hub") : std::to_string(count) + " active Hubs";
}

void MainWindowViewModel::ApplyActiveProjectCount(int count) {
    // The count was posted from the host's event and may arrive after disposal. A count of 0
    // switches the hub's wake requirement off.
    if (AppVisibility() == HubAppVisibilityState::Exited) {
        return;
    }
    m_wakeLock->SetRequirement(HubWakeKey, count > 0, ActiveHubsText(count));
    emit coffeeCupChanged();
}

bool MainWindowViewModel::showCoffeeCup() const {
    // Reads the cell that the wake-lock handler writes, so the cup follows the state actually
    // reported and not the requirements that were asked for.
    return m_wakeState->load() == HubWakeLockState::Held;
}

QString MainWindowViewModel::coffeeCupTooltip() const {
    return showCoffeeCup() ? ToQString(m_wakeLock->Tooltip()) : QString();
}

boost::asio::awaitable<void> MainWindowViewModel::OpenHubAsync() {
    QPointer<MainWindowViewModel> self(this);
    // The mode is stored before the page opens, so it is remembered even if the application ends
    // while the page is loading.
    co_await SaveLastModeAsync("Hub");
    if (!self) {
        co_return;
    }
    TryFire(AppTrigger::OpenHub);
    // The refresh is not awaited, so the page shows at once and fills in later.
    Spawn(m_executor, StartIfAlive(m_hub, m_hub->RefreshAsync()), "refresh the hub page");
    co_return;
}

boost::asio::awaitable<void> MainWindowViewModel::OpenHostedProjectAsync(std::string projectId) {
    // The result is ignored, because the hub page may be open already; OpenHub is then not allowed
    // and the refresh and selection below still apply.
    TryFire(AppTrigger::OpenHub);
    QPointer<HubViewModel> hub(m_hub);
    co_await hub->RefreshAsync();
    // A project deleted meanwhile leaves the hub page open without a selection change.
    if (hub && hub->HasProject(projectId)) {
        co_await hub->RequestSelectProjectAsync(projectId);
    }
}

boost::asio::awaitable<void> MainWindowViewModel::CloseHubAsync() {
    QPointer<MainWindowViewModel> self(this);
    // The hub page gets the departure as a continuation and this method does not fire CloseHub
    // itself, so the screen changes when that continuation runs. A coroutine lambda reads its
    // captures from the lambda object, so `leave` has to stay alive until the continuation has
    // finished.
    HubViewModel::Continuation leave = [self]() -> boost::asio::awaitable<void> {
        co_await self->m_hub->DeactivateJoinedHubAsync();
        if (self) {
            co_await self->SaveLastModeAsync("Lobby");
        }
        if (self) {
            self->TryFire(AppTrigger::CloseHub);
        }
    };
    co_await m_hub->RequestDepartureAsync(leave, false);
}

// ---- Updates ----

boost::asio::awaitable<void> MainWindowViewModel::UpdateCheckLoopAsync() {
    QPointer<MainWindowViewModel> self(this);
    // Token, interval, clock and executor are copied up front, so the wait can run on without
    // reading the model, which may be destroyed meanwhile.
    const CancellationToken lifetime = m_lifetime->Token();
    const auto interval = m_options.Timeouts.UpdateCheckInterval;
    const std::shared_ptr<Clock> clock = m_options.TimeSource ? m_options.TimeSource : Clock::System();
    const boost::asio::any_io_executor worker = m_worker;
    // The first check runs at once; the loop ends when the model is shut down or destroyed.
    while (self && !lifetime.IsCancellationRequested()) {
        // A failed check is logged inside the call and does not end the loop; the next one follows
        // after the interval.
        co_await self->CheckForUpdatesAsync();
        if (lifetime.IsCancellationRequested()) {
            break;
        }
        // The token goes into the wait, so shut-down does not have to sit out the rest of the
        // interval.
        auto waiting =
            OnWorker(worker, DelayOnClockAsync(clock, interval, lifetime), "wait for the next update check", lifetime);
        co_await std::move(waiting);
    }
}

boost::asio::awaitable<void> MainWindowViewModel::CheckForUpdatesAsync() {
    if (!m_options.PrepareUpdate) {
        co_return;
    }
    QPointer<MainWindowViewModel> self(this);
    // Stays false when the check throws, so a failure looks like "no update" here and the banner
    // stays hidden.
    bool staged = false;
    try {
        // The updater's download and checks run on the worker pool, never on the UI thread. The callable is copied
        // into this frame, which outlives the work it starts even when the model goes first.
        const std::function<boost::asio::awaitable<bool>()> prepare = m_options.PrepareUpdate;
        auto preparing = OnWorker(m_worker, prepare(), "prepare an update");
        staged = co_await std::move(preparing);
    } catch (const std::exception& e) {
        LogException(spdlog::level::warn, "[Updater] Update check failed.", e);
    }
    if (self && staged) {
        // The text is set before the flag, so the banner does not appear empty.
        SetField(m_updateBannerText, QString::fromUtf8(UpdateReadyText), &MainWindowViewModel::updateBannerTextChanged);
        SetField(m_isUpdateAvailable, true, &MainWindowViewModel::isUpdateAvailableChanged,
                 &MainWindowViewModel::showUpdateBannerChanged);
    }
}

// ---- Settings ----

IDialogs* MainWindowViewModel::DialogsFor(const char* what) {
    // Returns null when no dialogs were supplied, and callers have to test for it. The name given
    // is logged once for diagnosis.
    if (m_options.Dialogs == nullptr) {
        LogNotBuiltOnce(what);
    }
    return m_options.Dialogs;
}

void MainWindowViewModel::ApplyThrottling() {
    // Limits are applied to a peer that exists now. They are read from the settings page at this
    // moment, so a change there takes effect when this runs again.
    if (!m_peer) {
        return;
    }
    m_peer->SetUploadLimitBytesPerSecond(m_settings->UploadBytesPerSecond());
    m_peer->SetDownloadLimitBytesPerSecond(m_settings->DownloadBytesPerSecond());
}

// ---- Last mode ----

boost::asio::awaitable<void> MainWindowViewModel::RestoreLastModeAsync() {
    QPointer<MainWindowViewModel> self(this);
    const CancellationToken lifetime = m_lifetime->Token();
    // Yield once, so that the constructor and the first events finish first.
    TaskCompletionSource<void> yielded;
    // The copy in the posted lambda completes the same task as the local source, so the method
    // goes on once the dispatcher has reached this post. The lifetime token ends the wait if
    // shut-down comes first.
    m_dispatcher->Post([yielded]() mutable { yielded.TrySetResult(); });
    co_await yielded.GetTask().WaitAsync(lifetime);
    // The restore must not pull the user away from anything: it needs the lobby, an accepted
    // current agreement, no invite in progress and no room being joined or connected. The command
    // is created on first use, so a null join command means that no join was started through it.
    const auto mayRestore = [&self, &lifetime] {
        if (!self || lifetime.IsCancellationRequested()) {
            return false;
        }
        const MainWindowViewModel& model = *self;
        const bool joining = model.m_joinRoomCommand && model.m_joinRoomCommand->running();
        return model.m_state == AppState::Lobby && model.m_config.AcceptedEulaHash == EulaContent::GetHash() &&
               model.m_inviteHandler->State() == QuickTransferInviteState::Idle && !model.m_room->isConnecting() &&
               !joining;
    };
    if (!mayRestore()) {
        co_return;
    }
    std::optional<std::string> mode;
    // A read error leaves `mode` empty, which does not equal "Hub", so the lobby stays open.
    try {
        auto load = m_loadLastMode;
        mode = co_await RunBlocking(std::move(load));
    } catch (const std::exception& e) {
        LogException(spdlog::level::warn, "[Settings] Could not read the last mode.", e);
    }
    // Checked again: the user may have moved on while the mode was read. Only the exact text counts.
    if (mode == "Hub" && mayRestore()) {
        co_await self->OpenHubAsync();
    }
}

// ---- Links and folders ----

void MainWindowViewModel::SetReceivedOutputPath(const QString& value) {
    UpdateProgress([&](Progress& p) { p.ReceivedOutputPath = value; });
}

boost::asio::awaitable<void> MainWindowViewModel::OpenFolderAsync(std::string path, QString failure) {
    QPointer<MainWindowViewModel> self(this);
    // The callback may be called after the model is gone, so it tests the guarded pointer itself.
    auto message = [self](const std::string& text) {
        if (self) {
            self->ShowToast(QStringLiteral("Not supported"), ToQString(text), 0, 5);
        }
    };
    const ExternalFileOpenResult result = co_await StaticUtils::OpenInExplorerAsync(std::move(path), message, *m_runtime);
    // Just the Failed result shows the caller's error text; other results either need no message
    // or have given theirs through the callback.
    if (self && result == ExternalFileOpenResult::Failed) {
        self->ShowToast(QStringLiteral("Error"), failure, 3, 5);
    }
}

// ---- Commands ----

CommandBase* MainWindowViewModel::acceptEulaCommand() {
    // Like the other commands here, it is created on first request and then reused, with the model
    // as parent. An empty second function means that the command has no condition of its own.
    return LazyCommand(m_acceptEulaCommand, [this] {
        return new AsyncCommand(
            m_executor, [this](QVariant) { return AcceptEulaAsync(); }, {}, "accept the agreement", this);
    });
}

CommandBase* MainWindowViewModel::openAboutCommand() {
    return LazyCommand(m_openAboutCommand, [this] {
        return new RelayCommand([this](const QVariant&) { TryFire(AppTrigger::OpenAbout); }, {}, this);
    });
}

CommandBase* MainWindowViewModel::closeAboutCommand() {
    return LazyCommand(m_closeAboutCommand, [this] {
        return new RelayCommand([this](const QVariant&) { TryFire(AppTrigger::CloseAbout); }, {}, this);
    });
}

CommandBase* MainWindowViewModel::openHubCommand() {
    return LazyCommand(m_openHubCommand, [this] {
        return new AsyncCommand(
            m_executor, [this](QVariant) { return OpenHubAsync(); }, {}, "open the hub page", this);
    });
}

CommandBase* MainWindowViewModel::closeHubCommand() {
    return LazyCommand(m_closeHubCommand, [this] {
        return new AsyncCommand(
            m_executor, [this](QVariant) { return CloseHubAsync(); }, {}, "close the hub page", this);
    });
}

// Takes away failure toasts that are out of date. A toast goes if its kind is 3 and both title and
// message match a given pair, so other failures stay, and repeated copies of the same one all go.
void MainWindowViewModel::CloseFailureToasts(std::vector<std::pair<QString, QString>> shown) {
    if (shown.empty()) {
        return;
    }
    QPointer<MainWindowViewModel> self(this);
    m_dispatcher->Post([self, shown = std::move(shown)] {
        if (!self) {
            return;
        }
        ObjectListModel<AppToast>& list = *self->m_toasts;
        // Goes from the last row to the first, because a removal shifts the rows behind it.
        // Removing row 2 of 4 moves row 3 to place 2, which was already visited, and row 1 comes
        // next unchanged.
        for (int row = list.count() - 1; row >= 0; --row) {
            const AppToast* toast = list.At(row);
            const auto same = [toast](const std::pair<QString, QString>& entry) {
                return toast->title() == entry.first && toast->message() == entry.second;
            };
            if (toast->kind() == 3 && std::any_of(shown.begin(), shown.end(), same)) {
                list.RemoveAt(row);
            }
        }
    });
}

CommandBase* MainWindowViewModel::closeToastCommand() {
    return LazyCommand(m_closeToastCommand, [this] {
        return new RelayCommand(
            [this](const QVariant& parameter) {
                // A parameter that is no toast, or a null one, gives a null cast result and is
                // ignored.
                if (auto* toast = qobject_cast<AppToast*>(parameter.value<QObject*>())) {
                    RemoveToast(toast);
                }
            },
            {}, this);
    });
}

CommandBase* MainWindowViewModel::openUrlCommand() {
    return LazyCommand(m_openUrlCommand, [this] {
        return new AsyncCommand(
            m_executor,
            [this](QVariant url) -> boost::asio::awaitable<void> {
                // Only absolute web addresses reach the launcher; anything else (a mail link, a path) is dropped.
                if (!IsOpenableWebLink(url.toString().toStdString())) {
                    spdlog::warn("[UI] Not opening a link that is no absolute http or https address.");
                    co_return;
                }
                QPointer<MainWindowViewModel> self(this);
                BrowserLauncher::ShowMessage show = [self](const std::string& title, const std::string& text) {
                    if (self) {
                        // Zero seconds keeps this message on screen until it is closed, so the
                        // user has time to read or copy what it says.
                        self->ShowToast(ToQString(title), ToQString(text), 0, 0);
                    }
                };
                co_await BrowserLauncher::OpenAsync(url.toString().toStdString(), show, m_runtime);
            },
            {}, "open a link", this);
    });
}

CommandBase* MainWindowViewModel::openReceivedPathCommand() {
    return LazyCommand(m_openReceivedPathCommand, [this] {
        return new AsyncCommand(
            m_executor,
            [this](QVariant) { return OpenReceivedPathAsync(); },
            {}, "open the received item", this);
    });
}

CommandBase* MainWindowViewModel::seeLogsCommand() {
    return LazyCommand(m_seeLogsCommand, [this] {
        return new AsyncCommand(
            m_executor,
            [this](QVariant) { return OpenFolderAsync(AppPaths::LogsDirectory(), QStringLiteral("Could not open logs folder.")); },
            {}, "open the logs folder", this);
    });
}

CommandBase* MainWindowViewModel::applyUpdateCommand() {
    return LazyCommand(m_applyUpdateCommand, [this] {
        return new RelayCommand(
            [this](const QVariant&) {
                // The hook is optional; the command is enabled by the flag that
                // CheckForUpdatesAsync sets once an update is staged.
                if (m_options.ApplyUpdate) {
                    m_options.ApplyUpdate();
                }
            },
            [this](const QVariant&) { return m_isUpdateAvailable; }, this);
    });
}

}  // namespace brevantix
