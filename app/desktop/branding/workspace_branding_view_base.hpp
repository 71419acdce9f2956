#pragma once
// WorkspaceBrandingViewBase (QML type in the module Brevantix): the logic under WorkspaceBrandingView.qml. It owns
// the view's WorkspaceBrandingViewModel and drives its logo loads by the item's place in a window: loads run only
// while the item is in a window (attached), leaving the window stops them and drops the images, and a new
// `branding` updates the model with the current attachment. The item hides itself while the branding has nothing
// to show.
//
// Made by QML, the model uses the application's shared logo cache unless `logoCache` (an object that is an
// IWorkspaceLogoCache) is given with the initial properties; C++ may pass the cache to the constructor.
//
// Thread-safety: UI thread only; a UiContext must exist. The cache must outlive the item.
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QQuickItem>
#include <memory>

#include "app/viewmodels/quick_transfer/peer_branding_value.hpp"

namespace brevantix {

class IWorkspaceLogoCache;
class WorkspaceBrandingViewModel;

class WorkspaceBrandingViewBase : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(brevantix::PeerBrandingValue branding READ branding WRITE setBranding NOTIFY brandingChanged)
    Q_PROPERTY(QObject* viewModel READ viewModel NOTIFY viewModelChanged)
    Q_PROPERTY(bool isAttached READ isAttached NOTIFY isAttachedChanged)
    Q_PROPERTY(QObject* logoCache READ logoCache WRITE setLogoCache NOTIFY viewModelChanged)

public:
    explicit WorkspaceBrandingViewBase(QQuickItem* parent = nullptr);
    explicit WorkspaceBrandingViewBase(IWorkspaceLogoCache& cache, QQuickItem* parent = nullptr);
    ~WorkspaceBrandingViewBase() override;

    PeerBrandingValue branding() const { return m_branding; }
    void setBranding(const PeerBrandingValue& value);
    QObject* viewModel() const;
    WorkspaceBrandingViewModel* Model() const { return m_model.get(); }
    bool isAttached() const { return m_attached; }
    QObject* logoCache() const { return m_cacheObject; }
    // Taken only before the model exists (with the initial properties); later it is ignored.
    void setLogoCache(QObject* cache);

signals:
    void brandingChanged();
    void viewModelChanged();
    void isAttachedChanged();

protected:
    void componentComplete() override;
    void itemChange(ItemChange change, const ItemChangeData& data) override;

private:
    void CreateModel(IWorkspaceLogoCache& cache);
    void SetAttached(bool attached);

    PeerBrandingValue m_branding;
    QObject* m_cacheObject = nullptr;
    std::unique_ptr<WorkspaceBrandingViewModel> m_model;
    bool m_attached = false;
};

}  // namespace brevantix
