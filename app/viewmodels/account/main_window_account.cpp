// Sign-in, sign-out, the account record and the hub account chain of MainWindowViewModel.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "app/services/account/auth_manager.hpp"
#include "app/services/hub/hosting/hub_host.hpp"
#include "app/utils/small_stores.hpp"
#include "app/utils/workspace_port_preferences_store.hpp"
#include "app/viewmodels/qt_text.hpp"
#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "app/viewmodels/start_if_alive.hpp"
#include "app/viewmodels/ui_dispatcher.hpp"
#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/async/cancellable.hpp"
#include "engine/core/async/cancellation.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/logging.hpp"
#include "engine/core/text/white_space.hpp"

namespace brevantix {

namespace {
// The audit upload loop, with the account client kept alive until the loop has ended (the model may go first).
boost::asio::awaitable<void> UploadLoopAsync(std::shared_ptr<AuthManager> auth, CancellationToken token) {
    co_await auth->ProcessPendingUploadsAsync(std::move(token));
}

QString EnabledText(const AccountRecord& record, std::optional<bool> WorkspaceSettings::*setting) {
    const bool on = record.Workspace && record.Workspace->Settings && (*record.Workspace->Settings.*setting).value_or(false);
    return on ? QStringLiteral("Enabled") : QStringLiteral("Disabled");
}
}  // namespace

// ---- Derived values ----

bool MainWindowViewModel::isLoggedIn() const {
    return m_accountRecord.CachedEmail && !m_accountRecord.CachedEmail->empty();
}

QString MainWindowViewModel::loggedInEmail() const {
    return ToQString(m_accountRecord.CachedEmail.value_or(""));
}

QStringList MainWindowViewModel::workspaceMemberEmails() const {
    QStringList emails;
    if (m_accountRecord.Workspace && m_accountRecord.Workspace->Members) {
        for (const std::string& email : *m_accountRecord.Workspace->Members) {
            if (!ToQString(email).trimmed().isEmpty()) {
                emails.append(ToQString(email));
            }
        }
    }
    return emails;
}

QString MainWindowViewModel::blockUnknownText() const {
    return EnabledText(m_accountRecord, &WorkspaceSettings::BlockUnknown);
}

QString MainWindowViewModel::auditLoggingText() const {
    return EnabledText(m_accountRecord, &WorkspaceSettings::AuditLogging);
}

QString MainWindowViewModel::internalOnlyText() const {
    return EnabledText(m_accountRecord, &WorkspaceSettings::InternalOnly);
}

QString MainWindowViewModel::twoFactorText() const {
    return EnabledText(m_accountRecord, &WorkspaceSettings::TwoFactorMandated) == QStringLiteral("Enabled")
               ? QStringLiteral("Enabled")
               : QStringLiteral("Optional");
}

bool MainWindowViewModel::hasWebhookUrl() const {
    const auto& workspace = m_accountRecord.Workspace;
    return workspace && workspace->Settings && workspace->Settings->WebhookUrl &&
           !ToQString(*workspace->Settings->WebhookUrl).trimmed().isEmpty();
}

// ---- Account record ----

void MainWindowViewModel::SetAccountRecord(AccountRecord record) {
    if (record == m_accountRecord) {
        return;
    }
    const AccountRecord previous = std::exchange(m_accountRecord, std::move(record));
    OnAccountRecordChanged(previous, m_accountRecord);
    emit accountRecordChanged();
}

void MainWindowViewModel::OnAccountRecordChanged(const AccountRecord& previous, const AccountRecord& next) {
    m_settings->ApplyWorkspacePortAccount(previous, next);
    if (m_hubHost) {
        m_hubHost->ApplyAccountChange(HubAccountSnapshot::From(next));
        const auto email = NormalizeHubAccount(next.CachedEmail.value_or(""));
        const bool tellPrimary = email != m_hostedAccount;
        QueueHubAccountUpdate(email, false, tellPrimary);
    }
}

std::optional<std::string> MainWindowViewModel::NormalizeHubAccount(const std::string& text) {
    std::string trimmed(TrimWhiteSpace(text));
    if (trimmed.empty()) {
        return std::nullopt;
    }
    std::transform(trimmed.begin(), trimmed.end(), trimmed.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return trimmed;
}

boost::asio::awaitable<void> MainWindowViewModel::RefreshHubAccountFromSharedStoreAsync(bool rescan) {
    QPointer<MainWindowViewModel> self(this);
    AccountRecord reloaded;
    try {
        reloaded = co_await LoadAccountRecordAsync();
    } catch (const std::exception& e) {
        LogException(spdlog::level::warn, "[AuthManager] Could not reload the account record.", e);
        co_return;
    }
    if (!self) {
        co_return;
    }
    const auto previous = NormalizeHubAccount(m_accountRecord.CachedEmail.value_or(""));
    const auto next = NormalizeHubAccount(reloaded.CachedEmail.value_or(""));
    SetAccountRecord(std::move(reloaded));
    if (rescan && next && next == previous && m_hubHost) {
        QueueHubAccountUpdate(next, true, false);
    }
}

boost::asio::awaitable<AccountRecord> MainWindowViewModel::ReloadAccountRecordForPortsAsync() {
    if (m_options.PortStore) {
        std::function<AccountRecord()> load = [store = m_options.PortStore] { return store->LoadAccountRecord(); };
        co_return co_await ReadAccountRecordInOrderAsync(std::move(load));
    }
    co_return co_await LoadAccountRecordAsync();
}

boost::asio::awaitable<AccountRecord> MainWindowViewModel::LoadAccountRecordAsync() {
    if (!m_loadAccountRecord) {
        co_return m_accountRecord;
    }
    auto load = m_loadAccountRecord;
    co_return co_await ReadAccountRecordInOrderAsync(std::move(load));
}

// Reads of the stored record run on the blocking pool and may finish out of order. A read that started before a
// newer one has finished answers what that newer read found, which is at least as new as what it read itself: a
// slow read from start-up must not put back the record a sign-in has just replaced.
boost::asio::awaitable<AccountRecord> MainWindowViewModel::ReadAccountRecordInOrderAsync(
    std::function<AccountRecord()> read) {
    QPointer<MainWindowViewModel> self(this);
    const std::uint64_t ticket = ++m_accountReadsStarted;
    AccountRecord record = co_await RunBlocking(std::move(read));
    if (!self) {
        co_return record;
    }
    if (ticket < m_newestAccountReadDone) {
        co_return m_newestAccountRead;
    }
    m_newestAccountReadDone = ticket;
    m_newestAccountRead = record;
    co_return record;
}

void MainWindowViewModel::QueueHubAccountUpdate(std::optional<std::string> email, bool rescan, bool tellPrimary) {
    m_hostedAccount = email;
    m_accountChain = SpawnTask(m_executor,
                               StartIfAlive(this, ApplyHubAccountUpdateAsync(m_accountChain, &m_hubHost->Runtime(),
                                                                             std::move(email), rescan, tellPrimary)),
                               "apply the signed-in account to hub hosting");
}

boost::asio::awaitable<void> MainWindowViewModel::ApplyHubAccountUpdateAsync(Task<void> previous,
                                                                            IHubRuntimeManager* runtime,
                                                                            std::optional<std::string> email,
                                                                            bool rescan, bool tellPrimary) {
    try {
        co_await previous.WaitAsync();
    } catch (...) {
        // The previous update logged its own failure; this one still runs.
    }
    try {
        co_await runtime->SetAccountAsync(std::move(email), rescan);
        if (tellPrimary) {
            co_await runtime->NotifyAccountChangedAsync();
        }
    } catch (const std::exception& e) {
        LogException(spdlog::level::warn, "[Hub] Could not apply the signed-in account to Hub hosting.", e);
    }
}

// ---- Pages ----

boost::asio::awaitable<void> MainWindowViewModel::OpenAccountAsync() {
    if (m_state != AppState::Hub) {
        TryFire(AppTrigger::OpenAccount);
        co_return;
    }
    HubViewModel::Continuation open = [this]() -> boost::asio::awaitable<void> {
        co_await m_hub->DeactivateJoinedHubAsync();
        TryFire(AppTrigger::OpenAccount);
    };
    co_await m_hub->RequestDepartureAsync(open, false);
}

void MainWindowViewModel::Close2fa() {
    SetLoginRequires2fa(false);
    SetLoginOtpCode({});
    SetLoginError({});
    TryFire(AppTrigger::Close2fa);
}

void MainWindowViewModel::CloseAccount() {
    SetLoginRequires2fa(false);
    TryFire(AppTrigger::CloseAccount);
}

boost::asio::awaitable<void> MainWindowViewModel::LoginAsync() {
    if (m_loginRequires2fa && m_loginOtpCode.trimmed().isEmpty()) {
        co_return;
    }
    if (!m_auth) {
        ShowToast(QStringLiteral("Login Failed"), QStringLiteral("Sign-in is not available."), 3, 5);
        co_return;
    }
    const std::string email = m_loginEmail.toStdString();
    spdlog::info("[Auth] Attempting login for user: {}", email);
    SetLoginError({});
    const std::optional<std::string> code =
        m_loginOtpCode.isEmpty() ? std::nullopt : std::optional<std::string>(m_loginOtpCode.toStdString());
    QPointer<MainWindowViewModel> self(this);
    auto auth = m_auth;
    LoginResponse response;
    try {
        std::string password = m_loginPassword.toStdString();
        auto signingIn = auth->LoginAsync(email, std::move(password), code);
        response = co_await std::move(signingIn);
    } catch (const std::exception& e) {
        response.Error = e.what();
    }
    if (!self) {
        co_return;
    }
    // Signed in only when the account client stored a key; a reply without one is the two-factor step or a failure.
    const bool signedIn = response.ApiKey && !TrimWhiteSpace(*response.ApiKey).empty();
    if (signedIn) {
        spdlog::info("[Auth] Login successful for user {}", email);
        ShowToast(QStringLiteral("Login Successful"), QStringLiteral("You have successfully logged in."), 1, 5);
        SetLoginRequires2fa(false);
        std::optional<AccountRecord> record;
        try {
            record = co_await LoadAccountRecordAsync();
        } catch (const std::exception& e) {
            // Signed in all the same: the refresh loop reads the record again.
            LogException(spdlog::level::warn, "[Auth] Could not read the account record after signing in.", e);
        }
        if (!self) {
            co_return;
        }
        if (record) SetAccountRecord(std::move(*record));
        TryFire(AppTrigger::Close2fa);
        TryFire(AppTrigger::CloseAccount);
        SetLoginEmail({});
        SetLoginPassword({});
        SetLoginOtpCode({});
        if (!m_refreshLoopRunning && m_options.ServicesEnabled) {
            // The sign-in has just stored a fresh record: the first refresh is one interval away.
            Spawn(m_executor, StartIfAlive(this, AccountRefreshLoopAsync(false)), "refresh the account record");
        }
        co_return;
    }
    // A reply to a sent code that still asks for one but carries an error (a wrong code) is a failure to show.
    const bool codeRefused = code.has_value() && response.Error && !TrimWhiteSpace(*response.Error).empty();
    if (response.Requires2fa.value_or(false) && !codeRefused) {
        spdlog::info("[Auth] 2FA required for user {}", email);
        SetLoginRequires2fa(true);
        SetLoginError({});
        TryFire(AppTrigger::Open2fa);
        co_return;
    }
    QString error = ToQString(response.Error.value_or("")).trimmed();
    if (error.isEmpty()) {
        error = QStringLiteral("An unexpected error occurred while connecting to the server.");
    }
    spdlog::warn("[Auth] Login failed for user {}: {}", email, error.toStdString());
    SetLoginError(error);
    ShowToast(QStringLiteral("Login Failed"), error, 3, 5);
}

boost::asio::awaitable<void> MainWindowViewModel::LogoutAsync() {
    spdlog::info("[Auth] Logging out user");
    QPointer<MainWindowViewModel> self(this);
    if (auto auth = m_auth) {
        // The client signs out locally whatever the service says; anything it lets through is only logged.
        std::exception_ptr failure;
        try {
            co_await auth->LogoutAsync();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            LogException(spdlog::level::warn, "[Auth] Sign-out did not complete cleanly.", failure);
        }
    }
    if (!self) {
        co_return;
    }
    AccountRecord record;
    try {
        record = co_await LoadAccountRecordAsync();
    } catch (const std::exception& e) {
        LogException(spdlog::level::warn, "[Auth] Could not reload the account record after sign-out.", e);
    }
    if (!self) {
        co_return;
    }
    SetAccountRecord(std::move(record));
    TryFire(AppTrigger::CloseAccount);
    ShowToast(QStringLiteral("Logged Out"), QStringLiteral("You have successfully logged out."), 1, 5);
}

// ---- Start-up ----

boost::asio::awaitable<void> MainWindowViewModel::InitializeAuthManagerAsync() {
    if (!m_auth) {
        co_return;
    }
    QPointer<MainWindowViewModel> self(this);
    auto auth = m_auth;
    co_await auth->InitializeAsync();
    if (!self || m_disposed) {
        co_return;
    }
    AccountRecord record = co_await LoadAccountRecordAsync();
    if (!self || m_disposed) {
        co_return;
    }
    SetAccountRecord(std::move(record));
    Spawn(m_executor, StartIfAlive(this, AccountRefreshLoopAsync(true)), "refresh the account record");
    m_uploadCancellation = std::make_unique<CancellationSource>();
    Spawn(m_executor, UploadLoopAsync(auth, m_uploadCancellation->Token()), "upload audit logs");
}

boost::asio::awaitable<bool> MainWindowViewModel::RefreshAccountRecordAsync() {
    if (!m_auth) {
        co_return false;
    }
    QPointer<MainWindowViewModel> self(this);
    auto auth = m_auth;
    bool refreshed = false;
    try {
        refreshed = co_await auth->RefreshAccountRecordAsync();
    } catch (const std::exception& e) {
        LogException(spdlog::level::warn, "[AuthManager] Could not refresh the account record.", e);
    }
    // A failed refresh keeps the record as it is.
    if (!refreshed || !self || self->m_disposed) {
        co_return false;
    }
    AccountRecord record;
    try {
        record = co_await self->LoadAccountRecordAsync();
    } catch (const std::exception& e) {
        LogException(spdlog::level::warn, "[AuthManager] Could not reload the account record.", e);
        co_return false;
    }
    if (!self || self->m_disposed) {
        co_return false;
    }
    self->SetAccountRecord(std::move(record));
    co_return true;
}

boost::asio::awaitable<void> MainWindowViewModel::AccountRefreshLoopAsync(bool refreshFirst) {
    QPointer<MainWindowViewModel> self(this);
    const CancellationToken lifetime = m_lifetime->Token();
    m_refreshLoopRunning = true;
    for (bool refresh = refreshFirst;; refresh = true) {
        if (refresh) {
            co_await self->RefreshAccountRecordAsync();
            if (!self) {
                co_return;
            }
        }
        if (self->m_disposed || !self->isLoggedIn()) {
            self->m_refreshLoopRunning = false;
            co_return;
        }
        const auto interval = self->m_options.Timeouts.AccountRefreshInterval;
        co_await Delay(interval, lifetime);
        if (!self) {
            co_return;
        }
    }
}

// ---- Commands ----

CommandBase* MainWindowViewModel::openAccountCommand() {
    return LazyCommand(m_openAccountCommand, [this] {
        return new AsyncCommand(
            m_executor, [this](QVariant) { return OpenAccountAsync(); }, {}, "open the account page", this);
    });
}

CommandBase* MainWindowViewModel::closeAccountCommand() {
    return LazyCommand(m_closeAccountCommand, [this] {
        return new RelayCommand([this](const QVariant&) { CloseAccount(); }, {}, this);
    });
}

CommandBase* MainWindowViewModel::close2faCommand() {
    return LazyCommand(m_close2faCommand, [this] {
        return new RelayCommand([this](const QVariant&) { Close2fa(); }, {}, this);
    });
}

CommandBase* MainWindowViewModel::loginCommand() {
    return LazyCommand(m_loginCommand, [this] {
        return new AsyncCommand(m_executor, [this](QVariant) { return LoginAsync(); }, {}, "sign in", this);
    });
}

CommandBase* MainWindowViewModel::logoutCommand() {
    return LazyCommand(m_logoutCommand, [this] {
        return new AsyncCommand(m_executor, [this](QVariant) { return LogoutAsync(); }, {}, "sign out", this);
    });
}

}  // namespace brevantix
