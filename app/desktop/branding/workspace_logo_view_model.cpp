/*
 * Loads one workspace logo at a time, turns the result into a leased image for QML and keeps a
 * state machine in step with it. SetUrl stops the earlier load, keeps the allowed URL and starts
 * LoadAsync, whose results return through Apply to ReplaceLease and Fire. The retry timer calls
 * Refresh, which repeats the load under the same generation. Stop raises that generation, so a
 * result from before it is dropped. The branding view model feeds one record to two such logos.
 */
#include "app/desktop/branding/workspace_logo_view_model.hpp"

#include <spdlog/spdlog.h>

#include "app/desktop/branding/workspace_logo_image_provider.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/text/white_space.hpp"

namespace brevantix {

namespace {

// Gives the constructor a finished task, so that Refresh can test m_loadTask and callers can await
// it before a first load.
Task<void> CompletedTask() {
    TaskCompletionSource<void> source;
    source.TrySetResult();
    return source.GetTask();
}

}  // namespace

WorkspaceLogoViewModel::WorkspaceLogoViewModel(IWorkspaceLogoCache& cache, UiExecutor executor,
                                               ViewModelTimeouts timeouts, QObject* parent)
    : ViewModelBase(parent), m_cache(cache), m_executor(executor), m_loadTask(CompletedTask()) {
    m_retryTimer.setInterval(timeouts.WorkspaceLogoRetry);
    // The timer repeats until Stop; SetUrl starts it together with the first load.
    connect(&m_retryTimer, &QTimer::timeout, this, &WorkspaceLogoViewModel::Refresh);
}

WorkspaceLogoViewModel::~WorkspaceLogoViewModel() {
    // Cancels the load and releases the image; the running coroutine finds this object gone.
    Stop();
}

QString WorkspaceLogoViewModel::imageSource() const {
    return WorkspaceLogoImageProvider::SourceFor(m_lease.Key());
}

void WorkspaceLogoViewModel::SetUrl(const std::optional<std::string>& url, bool active) {
    const std::optional<std::string> normalized = url ? m_cache.TryGetAllowedUri(*url) : std::nullopt;
    // A URL first kept with active false has no cancellation source, so the same URL with active
    // true gets past this test and starts loading. Once the source exists, repeated calls change
    // nothing and do not restart the load.
    if (normalized == m_url && (!active || m_loadCancellation)) {
        return;
    }
    // Stop clears m_url, so the new value must be assigned after it.
    Stop();
    m_url = normalized;
    if (!active || !m_url) {
        return;
    }
    // StartLoad dereferences both this source and m_url, so both must be set first. The source
    // stays after a load ends and marks the logo as active for Refresh.
    m_loadCancellation.emplace();
    Fire(WorkspaceLogoTrigger::Load);
    StartLoad();
    m_retryTimer.start();
}

void WorkspaceLogoViewModel::Refresh() {
    // The task test keeps a timer tick from starting a second load beside a slow one.
    if (!m_url || !m_loadCancellation || !m_loadTask.IsCompleted()) {
        return;
    }
    // Only a failed logo goes back through Load; a shown image keeps its state while it is loaded
    // again.
    if (State() == WorkspaceLogoState::Unavailable) {
        Fire(WorkspaceLogoTrigger::Load);
    }
    StartLoad();
}

void WorkspaceLogoViewModel::Stop() {
    m_retryTimer.stop();
    // Raised before the cancellation, so code that resumes because of it already sees its load as
    // stale.
    ++m_generation;
    if (m_loadCancellation) {
        m_loadCancellation->Cancel();
        m_loadCancellation.reset();
    }
    m_url.reset();
    m_thumbnail.reset();
    ReplaceLease(WorkspaceLogoImages::Lease());
    Fire(WorkspaceLogoTrigger::Reset);
}

void WorkspaceLogoViewModel::StartLoad() {
    // The coroutine takes the URL, generation and token by value, because Stop may reset the
    // members while it is suspended.
    m_loadTask = SpawnTask(m_executor,
                           LoadAsync(QPointer<WorkspaceLogoViewModel>(this), &m_cache, *m_url, m_generation,
                                     m_loadCancellation->Token()),
                           "Workspace logo load");
}

// Static, with a guarded pointer, so that the coroutine can outlive the view model. One load can
// apply two thumbnails: the one returned at once, then the one its refresh brings.
boost::asio::awaitable<void> WorkspaceLogoViewModel::LoadAsync(QPointer<WorkspaceLogoViewModel> self,
                                                               IWorkspaceLogoCache* cache, std::string url,
                                                               std::uint64_t generation, CancellationToken token) {
    // Runs on the UI executor: `self` is checked after every wait.
    std::exception_ptr failure;
    try {
        WorkspaceLogoLoad load = co_await cache->LoadAsync(url, token);
        if (!self) {
            co_return;
        }
        self->Apply(load.Thumbnail, generation, token);
        if (load.Refresh) {
            WorkspaceLogoThumbnail newer = co_await load.Refresh->WaitAsync(token);
            if (!self) {
                co_return;
            }
            if (newer != load.Thumbnail) {
                self->Apply(newer, generation, token);
            }
        }
    } catch (const OperationCanceledException&) {
        // A cancellation asked for through this token ends the load silently; one raised for
        // another reason counts as a failure.
        if (token.IsCancellationRequested()) {
            co_return;
        }
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_return;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        spdlog::debug("[Branding] Workspace logo could not be displayed. {}", DescribeException(e));
    }
    // A load begun at generation 3 that fails after SetUrl has moved to 4 must not mark the new
    // logo as failed.
    if (self && self->m_generation == generation) {
        self->Fire(WorkspaceLogoTrigger::Failed);
    }
}

void WorkspaceLogoViewModel::Apply(const WorkspaceLogoThumbnail& thumbnail, std::uint64_t generation,
                                   const CancellationToken& token) {
    if (generation != m_generation || token.IsCancellationRequested()) {
        return;
    }
    if (!thumbnail) {
        Fire(WorkspaceLogoTrigger::Failed);
        return;
    }
    if (m_thumbnail == thumbnail) {
        return;
    }
    // Acquired before any member changes: if this throws, the old image stays and LoadAsync fires
    // Failed.
    WorkspaceLogoImages::Lease lease = WorkspaceLogoImages::Shared().Acquire(*thumbnail);
    m_thumbnail = thumbnail;
    ReplaceLease(std::move(lease));
    Fire(WorkspaceLogoTrigger::Loaded);
}

void WorkspaceLogoViewModel::ReplaceLease(WorkspaceLogoImages::Lease lease) {
    // Going from no image to no image raises no notice, so repeated Stop calls stay quiet here.
    if (lease.Key().empty() && m_lease.Key().empty()) {
        return;
    }
    // Published before imageChanged, because a binding may read imageSource and request the new
    // key as soon as the signal arrives.
    if (!lease.Key().empty()) {
        WorkspaceLogoImageProvider::Publish(lease.Key(), lease.Image());
    }
    WorkspaceLogoImages::Lease previous = std::move(m_lease);
    m_lease = std::move(lease);
    emit imageChanged();
    // The previous image goes only after the new one is announced.
    if (!previous.Key().empty()) {
        WorkspaceLogoImageProvider::Withdraw(previous.Key());
        previous.Dispose();
    }
}

// A transition that throws is logged and not passed on to the caller. The image and fallback flags
// derive from the state, so their notices go out with every state change, even when their own
// values stay the same.
void WorkspaceLogoViewModel::Fire(WorkspaceLogoTrigger trigger) {
    const WorkspaceLogoState before = State();
    try {
        m_machine.TryFire(trigger);
    } catch (const std::exception& e) {
        spdlog::debug("[Branding] Workspace logo state transition failed: {}. {}", EnumName(trigger),
                      DescribeException(e));
    }
    if (State() != before) {
        emit stateChanged();
        emit hasImageChanged();
        emit showFallbackChanged();
    }
}

WorkspaceBrandingViewModel::WorkspaceBrandingViewModel(IWorkspaceLogoCache& cache, UiExecutor executor,
                                                       ViewModelTimeouts timeouts, QObject* parent)
    : ViewModelBase(parent), m_localLogo(cache, executor, timeouts), m_remoteLogo(cache, executor, timeouts) {}

void WorkspaceBrandingViewModel::SetBranding(const PeerBranding& branding) {
    SetField(m_branding, branding, &WorkspaceBrandingViewModel::brandingChanged);
}

void WorkspaceBrandingViewModel::Update(const PeerBranding& branding, bool active) {
    SetBranding(branding);
    // A blank workspace name hides the logo even when the record has a URL.
    m_localLogo.SetUrl(IsBlank(m_branding.LocalWorkspaceName) ? std::nullopt : m_branding.LocalLogoUrl, active);
    m_remoteLogo.SetUrl(m_branding.ShowRemoteBranding() ? m_branding.RemoteLogoUrl : std::nullopt, active);
}

// The branding record stays, but both logos forget their URLs, so an active Update with the same
// record loads them again.
void WorkspaceBrandingViewModel::Stop() {
    m_localLogo.Stop();
    m_remoteLogo.Stop();
}

}  // namespace brevantix
