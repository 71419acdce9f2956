#pragma once
// The shared controls' side of the Quick Test runner (the context property "ControlsHarness"): branding records,
// staged-item lists, logo caches that count their loads (a scripted one, and the application's cache over the
// stand-in's logo host) and the real upload picker view model.
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/services/branding/workspace_logo_cache.hpp"
#include "app/viewmodels/ui_executor.hpp"

namespace brevantix {

class ObjectListModelBase;
class UploadPickerViewModel;

// A logo cache for the views: counts each load by URL. Scripted, it allows "https://logos.test/..." and answers
// every load at once with a thumbnail coloured by the URL ("…/none…": no thumbnail); over a real cache it
// forwards to it.
class TestLogoCache final : public QObject, public IWorkspaceLogoCache {
    Q_OBJECT
    Q_PROPERTY(int totalLoads READ totalLoads NOTIFY loadsChanged)

public:
    explicit TestLogoCache(IWorkspaceLogoCache* real = nullptr, QObject* parent = nullptr)
        : QObject(parent), m_real(real) {}

    boost::asio::awaitable<WorkspaceLogoLoad> LoadAsync(std::string url, CancellationToken token) override;
    std::optional<std::string> TryGetAllowedUri(std::string_view text) const override;

    int totalLoads() const;
    Q_INVOKABLE int loads(const QString& url) const;

signals:
    void loadsChanged();

private:
    IWorkspaceLogoCache* m_real;
    mutable std::mutex m_mutex;  // guards m_loads (a real cache's loads may end on another thread)
    std::map<std::string, int> m_loads;
};

class ControlsHarness final : public QObject {
    Q_OBJECT

public:
    explicit ControlsHarness(UiContext& ui, QObject* parent = nullptr);
    ~ControlsHarness() override;

    // A PeerBrandingValue from { localName, remoteName, hasLocalWorkspace, hasPeer, sameWorkspace, localLogo,
    // remoteLogo }; an absent or null member is none.
    Q_INVOKABLE QVariant branding(const QVariantMap& members) const;
    // A new scripted logo cache.
    Q_INVOKABLE QObject* logoCache();
    // The application's logo cache over the stand-in's logo host, which serves a red PNG at logoHostUrl(); its
    // loads are counted.
    Q_INVOKABLE QObject* standInLogoCache();
    Q_INVOKABLE QString logoHostUrl() const;
    // Whether the refresh timer of either logo of a WorkspaceBrandingView runs.
    Q_INVOKABLE bool logoTimersActive(QObject* view) const;

    // A new staged-items list (rows with `path`), and its editing.
    Q_INVOKABLE QObject* stagedList();
    Q_INVOKABLE void stage(QObject* list, const QString& path);
    Q_INVOKABLE bool unstage(QObject* list, const QString& path);
    // The real picker over a new list whose remove routine unstages the path; removals are recorded.
    Q_INVOKABLE QObject* picker();
    Q_INVOKABLE QStringList pickerRemovals() const { return m_removals; }

private:
    struct StandIn;

    UiContext& m_ui;
    std::vector<std::unique_ptr<ObjectListModelBase>> m_lists;
    std::vector<std::unique_ptr<UploadPickerViewModel>> m_pickers;
    QStringList m_removals;
    std::unique_ptr<StandIn> m_standIn;

public:
    // Account and settings pages: the real main window view model over a temporary database (agreement accepted,
    // in the lobby), its account client on the stand-in's account API over TLS, with the keys in memory. Accounts
    // (password "pw"): "solo@studio.test" (no code, no workspace), "twofa@studio.test" (code "123456", the
    // workspace "Stand-in Studio"), "hooks@studio.test" (no code, the workspace "Hook Works" with a webhook address
    // and port ranges). Each call makes a new model with its own database and service; `container`: the container
    // presentation.
    Q_INVOKABLE QObject* accountModel(bool container = false);
    // How many requests the account API saw on an endpoint ("app-login", "account", ...).
    Q_INVOKABLE int accountRequests(const QString& endpoint) const;
    // The next request on the endpoint waits this long.
    Q_INVOKABLE void delayAccountEndpoint(const QString& endpoint, int milliseconds);
    // The account's record from now on (JSON as the API sends it), and its key refused from now on.
    Q_INVOKABLE void setAccountRecord(const QString& email, const QString& recordJson);
    Q_INVOKABLE void revokeAccountKey(const QString& email);

private:
    struct AccountBench;
    std::vector<std::unique_ptr<AccountBench>> m_accountBenches;  // the last is the current one
};

}  // namespace brevantix
