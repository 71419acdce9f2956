#include "tests/app/qml/controls_harness.hpp"

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QQmlEngine>

#include "app/desktop/branding/workspace_branding_view_base.hpp"
#include "app/desktop/branding/workspace_logo_renderer.hpp"
#include "app/desktop/branding/workspace_logo_view_model.hpp"
#include "app/services/http/http_client.hpp"
#include "app/viewmodels/object_list_model.hpp"
#include "app/viewmodels/upload_picker_view_model.hpp"
#include "engine/store/database_manager.hpp"
#include "engine/store/sqlite.hpp"
#include "tests/app/services/https_standin.hpp"
#include "tests/standin/logo_host.hpp"

namespace brevantix {

namespace {

constexpr const char* kScriptedOrigin = "https://logos.test/";
constexpr const char* kStandInLogoPath = "/w/1/logo.png";

std::string Png(QColor color) {
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

std::optional<std::string> Text(const QVariantMap& members, const char* key) {
    const QVariant value = members.value(QString::fromLatin1(key));
    if (!value.isValid() || value.isNull()) {
        return std::nullopt;
    }
    return value.toString().toStdString();
}

}  // namespace

boost::asio::awaitable<WorkspaceLogoLoad> TestLogoCache::LoadAsync(std::string url, CancellationToken token) {
    {
        std::lock_guard lock(m_mutex);
        ++m_loads[url];
    }
    QMetaObject::invokeMethod(this, &TestLogoCache::loadsChanged, Qt::QueuedConnection);
    if (m_real != nullptr) {
        co_return co_await m_real->LoadAsync(std::move(url), token);
    }
    if (url.find("none") != std::string::npos) {
        co_return WorkspaceLogoLoad{};
    }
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
    const auto found = m_loads.find(url.toStdString());
    return found == m_loads.end() ? 0 : found->second;
}

// The stand-in's logo host behind TLS, a migrated database and the application's cache over both.
struct ControlsHarness::StandIn {
    StandIn() {
        DatabaseManager::Migrate(ConnectionString);
        standin::LogoAsset asset;
        asset.Body = Png(Qt::red);
        asset.CacheControl = "max-age=3600";
        Host->SetAsset(kStandInLogoPath, std::move(asset));
        HttpClientOptions client = WorkspaceLogoCache::ClientOptions();
        client.CaFile = Server.CaFile();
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
    return new TestLogoCache(nullptr, this);
}

QObject* ControlsHarness::standInLogoCache() {
    if (!m_standIn) {
        m_standIn = std::make_unique<StandIn>();
    }
    return new TestLogoCache(m_standIn->Cache.get(), this);
}

QString ControlsHarness::logoHostUrl() const {
    return QStringLiteral("https://") + QString::fromLatin1(testing::kTestLogoHost) +
           QString::fromLatin1(kStandInLogoPath);
}

bool ControlsHarness::logoTimersActive(QObject* view) const {
    auto* base = qobject_cast<WorkspaceBrandingViewBase*>(view);
    WorkspaceBrandingViewModel* model = base != nullptr ? base->Model() : nullptr;
    return model != nullptr && (model->LocalLogo().IsRetryTimerActive() || model->RemoteLogo().IsRetryTimerActive());
}

QObject* ControlsHarness::stagedList() {
    m_lists.push_back(std::make_unique<ObjectListModel<StagedItem>>());
    QQmlEngine::setObjectOwnership(m_lists.back().get(), QQmlEngine::CppOwnership);
    return m_lists.back().get();
}

void ControlsHarness::stage(QObject* list, const QString& path) {
    if (auto* items = static_cast<ObjectListModel<StagedItem>*>(qobject_cast<ObjectListModelBase*>(list))) {
        items->Append(new StagedItem(path));
    }
}

bool ControlsHarness::unstage(QObject* list, const QString& path) {
    auto* items = static_cast<ObjectListModel<StagedItem>*>(qobject_cast<ObjectListModelBase*>(list));
    if (items == nullptr) {
        return false;
    }
    return items->Remove(items->Find([&path](const StagedItem& item) { return item.path() == path; }));
}

QObject* ControlsHarness::picker() {
    QObject* list = stagedList();
    auto* items = static_cast<ObjectListModelBase*>(list);
    auto noBrowse = []() -> boost::asio::awaitable<void> { co_return; };
    m_pickers.push_back(std::make_unique<UploadPickerViewModel>(
        *items,
        [this, list](const QString& path) {
            m_removals.append(path);
            unstage(list, path);
        },
        [items] { items->Clear(); }, noBrowse, noBrowse, m_ui.GetExecutor()));
    QQmlEngine::setObjectOwnership(m_pickers.back().get(), QQmlEngine::CppOwnership);
    return m_pickers.back().get();
}

}  // namespace brevantix
