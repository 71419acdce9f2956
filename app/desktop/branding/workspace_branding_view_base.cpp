/*
 * Keeps a logo view model in step with a QML item: a new branding or a change of window ends in an
 * Update or a Stop on the model. An item made by QML gets its model in componentComplete, once the
 * initial properties are set, while one constructed with a cache makes it at once. Until a model
 * exists the setters just store their values, and CreateModel replays the stored branding.
 */
#include "app/desktop/branding/workspace_branding_view_base.hpp"

#include <QQmlEngine>
#include <QQuickWindow>
#include <spdlog/spdlog.h>

#include "app/desktop/branding/workspace_logo_image_provider.hpp"
#include "app/desktop/branding/workspace_logo_view_model.hpp"
#include "app/services/branding/workspace_logo_cache.hpp"
#include "app/viewmodels/ui_executor.hpp"

namespace brevantix {

WorkspaceBrandingViewBase::WorkspaceBrandingViewBase(QQuickItem* parent) : QQuickItem(parent) {
    setVisible(false);
}

WorkspaceBrandingViewBase::WorkspaceBrandingViewBase(IWorkspaceLogoCache& cache, QQuickItem* parent)
    : QQuickItem(parent) {
    setVisible(false);
    CreateModel(cache);
}

WorkspaceBrandingViewBase::~WorkspaceBrandingViewBase() = default;

QObject* WorkspaceBrandingViewBase::viewModel() const {
    return m_model.get();
}

void WorkspaceBrandingViewBase::setLogoCache(QObject* cache) {
    if (m_model || cache == m_cacheObject) {
        return;
    }
    m_cacheObject = cache;
}

void WorkspaceBrandingViewBase::setBranding(const PeerBrandingValue& value) {
    if (value == m_branding) {
        return;
    }
    m_branding = value;
    setVisible(m_branding.hasBranding());
    if (m_model) {
        m_model->Update(m_branding.Record(), m_attached);
    }
    emit brandingChanged();
}

void WorkspaceBrandingViewBase::componentComplete() {
    QQuickItem::componentComplete();
    if (QQmlEngine* engine = qmlEngine(this)) {
        WorkspaceLogoImageProvider::InstallOn(*engine);
    }
    if (!m_model) {
        // A null m_cacheObject also casts to null, so leaving the cache out takes the shared one
        // without a warning.
        auto* given = dynamic_cast<IWorkspaceLogoCache*>(m_cacheObject);
        if (m_cacheObject != nullptr && given == nullptr) {
            spdlog::warn("[Branding] The given logo cache is not one; the shared cache is used.");
        }
        CreateModel(given != nullptr ? *given : WorkspaceLogoCache::Shared());
    }
    SetAttached(window() != nullptr);
}

void WorkspaceBrandingViewBase::itemChange(ItemChange change, const ItemChangeData& data) {
    QQuickItem::itemChange(change, data);
    // Before completion the change is skipped, since componentComplete reads window() itself at
    // the end.
    if (change == ItemSceneChange && isComponentComplete()) {
        SetAttached(data.window != nullptr);
    }
}

void WorkspaceBrandingViewBase::CreateModel(IWorkspaceLogoCache& cache) {
    UiContext* ui = UiContext::Current();
    if (ui == nullptr) {
        spdlog::error("[Branding] No UI context: the workspace logos cannot be shown.");
        return;
    }
    m_model = std::make_unique<WorkspaceBrandingViewModel>(cache, ui->GetExecutor());
    // The unique_ptr deletes the model, so the QML garbage collector must not.
    QQmlEngine::setObjectOwnership(m_model.get(), QQmlEngine::CppOwnership);
    // Handed over as detached; SetAttached reports the window later.
    m_model->Update(m_branding.Record(), false);
    emit viewModelChanged();
}

void WorkspaceBrandingViewBase::SetAttached(bool attached) {
    const bool changed = attached != m_attached;
    m_attached = attached;
    if (m_model) {
        // Attaching updates the model even when nothing changed, whereas Stop runs just on the
        // step from attached to detached.
        if (attached) {
            m_model->Update(m_branding.Record(), true);
        } else if (changed) {
            m_model->Stop();
        }
    }
    if (changed) {
        emit isAttachedChanged();
    }
}

}  // namespace brevantix
