#pragma once
// One shown workspace logo (WorkspaceLogoViewModel) and the pair of the own and the peer's workspace
// (WorkspaceBrandingViewModel). A logo shows its cached thumbnail at once, replaces it when the cache's
// revalidation brings a newer one, loads again on a timer while it is shown, and falls back to a placeholder
// when nothing can be shown. QML shows the image through WorkspaceLogoImageProvider (`imageSource`).
//
// Thread-safety: UI thread only. Loads run as coroutines on the UI executor (the cache does its disk and network
// work on the blocking pool); Stop and destruction cancel them, and a generation counter drops late results. The
// cache must outlive the view models.
#include <QImage>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <optional>
#include <string>

#include "app/desktop/branding/workspace_logo_images.hpp"
#include "app/machines/workspace_logo_machine.hpp"
#include "app/services/branding/peer_branding.hpp"
#include "app/services/branding/workspace_logo_cache.hpp"
#include "app/viewmodels/ui_executor.hpp"
#include "app/viewmodels/view_model_base.hpp"
#include "app/viewmodels/view_model_timeouts.hpp"
#include "engine/core/async/cancellation.hpp"
#include "engine/core/async/task.hpp"

namespace brevantix {

class WorkspaceLogoViewModel final : public ViewModelBase {
    Q_OBJECT
    Q_PROPERTY(int state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString imageSource READ imageSource NOTIFY imageChanged)
    Q_PROPERTY(bool hasImage READ hasImage NOTIFY hasImageChanged)
    Q_PROPERTY(bool showFallback READ showFallback NOTIFY showFallbackChanged)

public:
    WorkspaceLogoViewModel(IWorkspaceLogoCache& cache, UiExecutor executor, ViewModelTimeouts timeouts = {},
                           QObject* parent = nullptr);
    ~WorkspaceLogoViewModel() override;

    WorkspaceLogoState State() const { return m_machine.State(); }
    int state() const { return static_cast<int>(State()); }
    // The decoded thumbnail shown now; a null image when none.
    QImage Image() const { return m_lease.Image(); }
    QString imageSource() const;
    bool hasImage() const { return State() == WorkspaceLogoState::Ready; }
    bool showFallback() const { return !hasImage(); }
    const std::optional<std::string>& CurrentUrl() const { return m_url; }
    bool IsRetryTimerActive() const { return m_retryTimer.isActive(); }

    // Shows the logo at `url` (none, or a URL the cache does not allow: no logo). While `active` is false the URL
    // is only kept; the load starts when the same URL comes again with `active` true.
    void SetUrl(const std::optional<std::string>& url, bool active);
    // Loads the current logo again (the retry timer calls it); nothing while a load runs or nothing is shown.
    void Refresh();
    // Stops loading and shows nothing.
    void Stop();
    // The running or last load; completed when none ran.
    Task<void> LoadTask() const { return m_loadTask; }

signals:
    void stateChanged();
    void imageChanged();
    void hasImageChanged();
    void showFallbackChanged();

private:
    static boost::asio::awaitable<void> LoadAsync(QPointer<WorkspaceLogoViewModel> self, IWorkspaceLogoCache* cache,
                                                  std::string url, std::uint64_t generation, CancellationToken token);
    void StartLoad();
    // Shows `thumbnail` unless the load is stale; none fires Failed.
    void Apply(const WorkspaceLogoThumbnail& thumbnail, std::uint64_t generation, const CancellationToken& token);
    void Fire(WorkspaceLogoTrigger trigger);
    // Makes `lease` the shown image (an empty lease: none), announcing the change.
    void ReplaceLease(WorkspaceLogoImages::Lease lease);

    IWorkspaceLogoCache& m_cache;
    UiExecutor m_executor;
    WorkspaceLogoMachine m_machine;
    std::optional<std::string> m_url;
    WorkspaceLogoThumbnail m_thumbnail;
    WorkspaceLogoImages::Lease m_lease;
    std::uint64_t m_generation = 0;
    std::optional<CancellationSource> m_loadCancellation;
    Task<void> m_loadTask;
    QTimer m_retryTimer;
};

class WorkspaceBrandingViewModel final : public ViewModelBase {
    Q_OBJECT
    Q_PROPERTY(QObject* localLogo READ localLogo CONSTANT)
    Q_PROPERTY(QObject* remoteLogo READ remoteLogo CONSTANT)

public:
    WorkspaceBrandingViewModel(IWorkspaceLogoCache& cache, UiExecutor executor, ViewModelTimeouts timeouts = {},
                               QObject* parent = nullptr);

    const PeerBranding& Branding() const { return m_branding; }
    // Announces brandingChanged only for a different record.
    void SetBranding(const PeerBranding& branding);
    WorkspaceLogoViewModel& LocalLogo() { return m_localLogo; }
    WorkspaceLogoViewModel& RemoteLogo() { return m_remoteLogo; }
    QObject* localLogo() { return &m_localLogo; }
    QObject* remoteLogo() { return &m_remoteLogo; }

    // Sets the branding and shows the own logo when the own workspace has a name, and the peer's when its branding
    // shows.
    void Update(const PeerBranding& branding, bool active);
    void Stop();

signals:
    void brandingChanged();

private:
    PeerBranding m_branding;
    WorkspaceLogoViewModel m_localLogo;
    WorkspaceLogoViewModel m_remoteLogo;
};

}  // namespace brevantix
