/*
 * Builds the C++ objects that the QML control tests work with and keeps them alive for as long as
 * the harness exists. Logo caches either answer from a script or pass requests to the
 * application's cache over a local TLS server; both kinds count their loads. Staged lists feed
 * upload pickers, and a picker's callbacks lead back into its list. Each account model gets a
 * bench with its own folder, database, server and key store. The account functions act on the
 * newest bench, so those that change the server need accountModel() to be called first.
 */
#include "tests/app/qml/controls_harness.hpp"

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QQmlEngine>
#include <mutex>

#include "app/desktop/branding/workspace_branding_view_base.hpp"
#include "app/desktop/branding/workspace_logo_renderer.hpp"
#include "app/desktop/branding/workspace_logo_view_model.hpp"
#include "app/services/account/auth_manager.hpp"
#include "app/services/http/http_client.hpp"
#include "app/services/secrets/secret_store.hpp"
#include "app/services/shell/startup_service.hpp"
#include "app/utils/app_runtime.hpp"
#include "app/utils/data_store.hpp"
#include "app/utils/eula_content.hpp"
#include "app/utils/small_stores.hpp"
#include "app/utils/workspace_port_preferences_store.hpp"
#include "app/viewmodels/object_list_model.hpp"
#include "app/viewmodels/quick_transfer/upload_picker_view_model.hpp"
#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "engine/store/database_manager.hpp"
#include "engine/store/sqlite.hpp"
#include "tests/app/services/https_standin.hpp"
#include "tests/standin/account_api.hpp"
#include "tests/standin/logo_host.hpp"

namespace brevantix {

namespace {

constexpr const char* kScriptedOrigin = "https://logos.test/";
// Used both to publish the image and to build its address, so the two cannot drift apart.
constexpr const char* kStandInLogoPath = "/w/1/logo.png";

std::string Png(QColor color) {
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    // The buffer has to be open for writing before the image can be saved into it.
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    // Copies by length, because PNG data contains zero bytes and a copy up to the first one would
    // cut it short.
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

std::optional<std::string> Text(const QVariantMap& members, const char* key) {
    const QVariant value = members.value(QString::fromLatin1(key));
    // A key that is missing and a key set to null both give no value, while an empty string stays
    // an empty string. A test can so tell a workspace without a name from one whose name is empty.
    if (!value.isValid() || value.isNull()) {
        return std::nullopt;
    }
    return value.toString().toStdString();
}

}  // namespace

boost::asio::awaitable<WorkspaceLogoLoad> TestLogoCache::LoadAsync(std::string url, CancellationToken token) {
    {
        // The lock ends with this block, before any co_await: a coroutine may go on in another
        // thread, and a mutex must be released by the thread that took it.
        std::lock_guard lock(m_mutex);
        // Counted before the answer is known, so loads that fail or find nothing are included.
        ++m_loads[url];
    }
    // Queued, so that the signal is sent from this object's own thread whichever thread the load
    // runs on, and after the count has changed.
    QMetaObject::invokeMethod(this, &TestLogoCache::loadsChanged, Qt::QueuedConnection);
    if (m_real != nullptr) {
        co_return co_await m_real->LoadAsync(std::move(url), token);
    }
    // In script mode an address that contains "none" stands for a logo that gives no image.
    if (url.find("none") != std::string::npos) {
        co_return WorkspaceLogoLoad{};
    }
    // The remainder is a hue from 0 to 359, the range fromHsv takes. The same address gets the
    // same colour throughout a run, so a view can be checked for showing the right logo.
    const QColor color = QColor::fromHsv(static_cast<int>(std::hash<std::string>{}(url) % 360), 200, 220);
    co_return WorkspaceLogoLoad{Png(color), std::nullopt};
}

std::optional<std::string> TestLogoCache::TryGetAllowedUri(std::string_view text) const {
    if (m_real != nullptr) {
        return m_real->TryGetAllowedUri(text);
    }
    if (!text.starts_with(kScriptedOrigin)) {
        return std::nullopt;
    }
    return std::string(text.substr(0, text.find('#')));
}

int TestLogoCache::totalLoads() const {
    std::lock_guard lock(m_mutex);
    int total = 0;
    for (const auto& [url, count] : m_loads) {
        total += count;
    }
    return total;
}

int TestLogoCache::loads(const QString& url) const {
    std::lock_guard lock(m_mutex);
    // Looks the address up without adding it, so asking about one that was never loaded gives 0
    // and leaves the counts alone. It must be spelled as it was passed to LoadAsync.
    const auto found = m_loads.find(url.toStdString());
    return found == m_loads.end() ? 0 : found->second;
}

// The stand-in's logo host behind TLS, a migrated database and the application's cache over both.
struct ControlsHarness::StandIn {
    StandIn() {
        // The tables must exist before the cache below is given the same database.
        DatabaseManager::Migrate(ConnectionString);
        standin::LogoAsset asset;
        asset.Body = Png(Qt::red);
        asset.CacheControl = "max-age=3600";
        Host->SetAsset(kStandInLogoPath, std::move(asset));
        // Starts from the options the cache itself asks for, so its limits apply here too, and
        // adds only what is needed to reach the local server.
        HttpClientOptions client = WorkspaceLogoCache::ClientOptions();
        client.CaFile = Server.CaFile();
        // Reads as host, port, then the host and port to connect to instead. Addresses keep the
        // logo host's name and port 443, which the certificate check and the cache's host rule
        // see, while the connection goes to the local TLS port.
        client.ConnectTo = {std::string(testing::kTestLogoHost) + ":443:127.0.0.1:" +
                            std::to_string(Server.TlsPort())};
        Cache = std::make_unique<WorkspaceLogoCache>(WorkspaceLogoCacheOptions{
            .Client = std::make_shared<HttpClient>(client),
            .LogoHost = testing::kTestLogoHost,
            .Folder = Folder.Path() / "WorkspaceLogos",
            .ConnectionString = ConnectionString,
            .ByteBudget = WorkspaceLogoCacheStore::kSharedByteBudget,
            .Clock = nullptr,
            .Renderer = &WorkspaceLogoRenderer::Render,
        });
    }

    // The order of these members matters: the connection string is made from Folder, Server takes
    // Host, and Cache comes last so that it is destroyed before the server, the database and the
    // folder.
    testkit::TempDir Folder;
    std::string ConnectionString = FormatConnectionString((Folder.Path() / "brevantix.db").string());
    std::shared_ptr<standin::LogoHost> Host = std::make_shared<standin::LogoHost>();
    testing::HttpsStandIn Server{{Host}};
    std::unique_ptr<WorkspaceLogoCache> Cache;
};

ControlsHarness::ControlsHarness(UiContext& ui, QObject* parent) : QObject(parent), m_ui(ui) {}

ControlsHarness::~ControlsHarness() {
    // Views and pickers go before the lists and caches they use.
    m_pickers.clear();
    m_lists.clear();
}

// Flags left out of the map read as false and texts left out as no value, so a test names only the
// members it cares about.
QVariant ControlsHarness::branding(const QVariantMap& members) const {
    PeerBranding record;
    record.LocalWorkspaceName = Text(members, "localName");
    record.RemoteWorkspaceName = Text(members, "remoteName");
    record.HasLocalWorkspace = members.value(QStringLiteral("hasLocalWorkspace")).toBool();
    record.HasPeer = members.value(QStringLiteral("hasPeer")).toBool();
    record.IsSameWorkspace = members.value(QStringLiteral("sameWorkspace")).toBool();
    record.LocalLogoUrl = Text(members, "localLogo");
    record.RemoteLogoUrl = Text(members, "remoteLogo");
    return QVariant::fromValue(PeerBrandingValue(std::move(record)));
}

QObject* ControlsHarness::logoCache() {
    // Without a real cache behind it the object answers from the script. The harness is its parent
    // and deletes it.
    return new TestLogoCache(nullptr, this);
}

QObject* ControlsHarness::standInLogoCache() {
    // The server and its cache are made on first use and then shared. Each call still returns a
    // new wrapper with its own load counts, though images fetched earlier may already be in the
    // cache.
    if (!m_standIn) {
        m_standIn = std::make_unique<StandIn>();
    }
    return new TestLogoCache(m_standIn->Cache.get(), this);
}

QString ControlsHarness::logoHostUrl() const {
    // Carries no port: the client's ConnectTo rule sends the standard one to the local server.
    return QStringLiteral("https://") + QString::fromLatin1(testing::kTestLogoHost) +
           QString::fromLatin1(kStandInLogoPath);
}

bool ControlsHarness::logoTimersActive(QObject* view) const {
    // A null object, a view of another type and a view without a model all answer false.
    auto* base = qobject_cast<WorkspaceBrandingViewBase*>(view);
    WorkspaceBrandingViewModel* model = base != nullptr ? base->Model() : nullptr;
    return model != nullptr && (model->LocalLogo().IsRetryTimerActive() || model->RemoteLogo().IsRetryTimerActive());
}

QObject* ControlsHarness::stagedList() {
    m_lists.push_back(std::make_unique<ObjectListModel<StagedItem>>());
    // An object without a parent that is returned to QML would otherwise belong to the JavaScript
    // engine, which could delete it while the unique_ptr still holds it.
    QQmlEngine::setObjectOwnership(m_lists.back().get(), QQmlEngine::CppOwnership);
    return m_lists.back().get();
}

void ControlsHarness::stage(QObject* list, const QString& path) {
    // The cast goes by way of the base class because a class template cannot have its own
    // meta-object. The second step is unchecked, so the list must be one made by stagedList().
    // Null passes through both casts and nothing is added.
    if (auto* items = static_cast<ObjectListModel<StagedItem>*>(qobject_cast<ObjectListModelBase*>(list))) {
        items->Append(new StagedItem(path));
    }
}

bool ControlsHarness::unstage(QObject* list, const QString& path) {
    auto* items = static_cast<ObjectListModel<StagedItem>*>(qobject_cast<ObjectListModelBase*>(list));
    // Reached for null or an object that is no list model.
    if (items == nullptr) {
        return false;
    }
    return items->Remove(items->Find([&path](const StagedItem& item) { return item.path() == path; }));
}

QObject* ControlsHarness::picker() {
    // Each picker gets a new list of its own, kept in m_lists. The callbacks hold plain pointers
    // to it, which is why the destructor clears the pickers first.
    QObject* list = stagedList();
    auto* items = static_cast<ObjectListModelBase*>(list);
    // Finishes at once, so the browse actions open no dialog that would wait for a user.
    auto noBrowse = []() -> boost::asio::awaitable<void> { co_return; };
    m_pickers.push_back(std::make_unique<UploadPickerViewModel>(
        *items,
        [this, list](const QString& path) {
            // Notes the path before the item goes, so a test can see what the picker asked to
            // remove even if the list had no such item.
            m_removals.append(path);
            unstage(list, path);
        },
        [items] { items->Clear(); }, noBrowse, noBrowse, m_ui.GetExecutor()));
    QQmlEngine::setObjectOwnership(m_pickers.back().get(), QQmlEngine::CppOwnership);
    return m_pickers.back().get();
}

// ---- Account and settings pages ----

namespace {

// The workspace of "hooks@studio.test": a webhook address, port ranges and every policy switched on.
std::string HooksRecordJson() {
    // The webhook address contains '&' and a bold tag, so a page that treats it as markup instead
    // of text would show something else.
    return R"({"workspace": {"id": 7, "name": "Hook Works", "public_name": "Hook Works", "logo_url": null,
        "is_active": true, "members": null, "settings": {"forwarded_port_ranges": "40000-40099",
        "internal_only": true, "block_unknown": true, "audit_logging": true, "two_factor_mandated": true,
        "block_list": null, "webhook_url": "https://hooks.studio.test/quick?team=7&kind=<b>all</b>"}},
        "settings": null, "cached_email": null})";
}

// Keeps the key blob in memory.
class MemorySecrets final : public ISecretStore {
public:
    std::optional<std::string> Load() override {
        // Gives no value until the first Save. The lock lets loads and saves come from different
        // threads.
        std::lock_guard lock(m_mutex);
        return m_bytes;
    }
    void Save(std::string_view bytes) override {
        std::lock_guard lock(m_mutex);
        m_bytes = std::string(bytes);
    }
    // Nothing to verify, as the bytes are meant to last no longer than the process.
    void VerifyPersistence() override {}

private:
    std::mutex m_mutex;
    std::optional<std::string> m_bytes;
};

}  // namespace

struct ControlsHarness::AccountBench {
    // Runtime is built from Folder, which works because Folder is declared before it.
    explicit AccountBench(bool container)
        : Runtime(container ? WindowPresentationProfile::Container : WindowPresentationProfile::Desktop,
                  Folder.Path().string(), Folder.Path().string()) {
        DatabaseManager::Migrate(ConnectionString);
        AppConfig stored;
        // Stores the hash of the current text as already accepted, and a receiver folder inside
        // the bench. Both must be saved before the model is built on the same database.
        stored.AcceptedEulaHash = EulaContent::GetHash();
        stored.ReceiverPath = Folder.Path().string();
        DataStore::Save(stored, DataStore::ScopeAll, ConnectionString);

        AuthManager::Services services;
        services.ApiClient = std::make_shared<HttpClient>(Server.ClientOptions(Server.Origin() + "/api/"));
        services.UploadClient = std::make_shared<HttpClient>(Server.ClientOptions());
        // The callbacks copy the connection string instead of capturing the bench, so they do not
        // depend on its lifetime.
        services.LoadAccountRecord = [connection = ConnectionString] { return AccountRecordStore::Load(connection); };
        services.SaveAccountRecord = [connection = ConnectionString](const std::optional<AccountRecord>& record) {
            const WorkspacePortPreferencesStore store(connection);
            // No record means that the stored one is cleared, not that there is nothing to do.
            if (record) {
                store.SaveAccountRecord(*record);
            } else {
                store.ClearAccountRecord();
            }
        };
        // The caller wants a store of its own each time, yet a key saved through one must be found
        // through the next. Each call therefore returns a thin Handle that passes its work to the
        // one shared MemorySecrets.
        services.OpenSecretStore = [secrets = Secrets]() -> std::unique_ptr<ISecretStore> {
            class Handle final : public ISecretStore {
            public:
                explicit Handle(std::shared_ptr<MemorySecrets> store) : m_store(std::move(store)) {}
                std::optional<std::string> Load() override { return m_store->Load(); }
                void Save(std::string_view bytes) override { m_store->Save(bytes); }
                void VerifyPersistence() override {}

            private:
                std::shared_ptr<MemorySecrets> m_store;
            };
            return std::make_unique<Handle>(secrets);
        };
        services.Uploader.ConnectionString = ConnectionString;
        // The lock file is in the bench's folder, so two benches do not wait for each other.
        services.Uploader.LockFile = Folder.Path() / "audit-upload.lock";

        MainWindowViewModel::Options options;
        // The model gets a pointer to a member, so the bench must stay at one address and outlive
        // the model; it is held through a unique_ptr.
        options.Runtime = &Runtime;
        options.ConnectionString = ConnectionString;
        options.StartupService = std::make_shared<UnavailableStartupService>("Not offered in the tests.");
        options.Auth = std::make_shared<AuthManager>(std::move(services));
        // Toasts stay until the test looks at them.
        options.Timeouts.ToastSecond = std::chrono::hours(1);
        Model = std::make_unique<MainWindowViewModel>(std::move(options));
        // The bench's unique_ptr owns the model, so the QML engine must not collect it.
        QQmlEngine::setObjectOwnership(Model.get(), QQmlEngine::CppOwnership);
    }

    testkit::TempDir Folder;
    std::string ConnectionString = FormatConnectionString((Folder.Path() / "brevantix.db").string());
    AppRuntime Runtime;
    // Must come before Server, whose initialiser takes it.
    std::shared_ptr<standin::AccountApi> Api = std::make_shared<standin::AccountApi>(std::vector<standin::StandInAccount>{
        {"solo@studio.test", "pw", "", "", R"({"workspace": null, "settings": null, "cached_email": null})"},
        {"twofa@studio.test", "pw", "123456", "", ""},
        {"hooks@studio.test", "pw", "", "", HooksRecordJson()}});
    testing::HttpsStandIn Server{{Api}};
    std::shared_ptr<MemorySecrets> Secrets = std::make_shared<MemorySecrets>();
    // Declared last: goes first, before the service and the database it uses.
    std::unique_ptr<MainWindowViewModel> Model;
};

QObject* ControlsHarness::accountModel(bool container) {
    // The previous model stays until the harness goes: work it queued on the UI thread may still start and look at
    // it, and no test waits on that.
    m_accountBenches.push_back(std::make_unique<AccountBench>(container));
    // From now on this bench is the one the account functions below refer to.
    return m_accountBenches.back()->Model.get();
}

int ControlsHarness::accountRequests(const QString& endpoint) const {
    // Before the first accountModel() call there is no server, and so no request to count.
    if (m_accountBenches.empty()) {
        return 0;
    }
    return static_cast<int>(m_accountBenches.back()->Api->CountRequests(endpoint.toStdString()));
}

void ControlsHarness::delayAccountEndpoint(const QString& endpoint, int milliseconds) {
    standin::EndpointFault fault;
    fault.Delay = std::chrono::milliseconds(milliseconds);
    // The delay is used up by one request. Set it again to slow down another.
    fault.Times = 1;
    fault.LateAnswer = true;
    m_accountBenches.back()->Api->SetFault(endpoint.toStdString(), fault);
}

void ControlsHarness::setAccountRecord(const QString& email, const QString& recordJson) {
    // Changes the server's copy only. The model is not told and can learn of it only through a
    // request.
    m_accountBenches.back()->Api->SetAccountRecord(email.toStdString(), recordJson.toStdString());
}

void ControlsHarness::revokeAccountKey(const QString& email) {
    // The server revokes by key and not by e-mail address, so the account's current key is looked
    // up first.
    m_accountBenches.back()->Api->RevokeKey(m_accountBenches.back()->Api->ApiKeyOf(email.toStdString()));
}

}  // namespace brevantix
