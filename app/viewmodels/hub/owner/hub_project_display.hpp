#pragma once
// HubProjectDisplay: the card of one owner project in the hub page's list (its code, status and transfer
// counts), and HubMemberDisplay: one entry of a project's member list.
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "app/viewmodels/view_model_base.hpp"
#include "engine/hub/hub_member_records.hpp"
#include "engine/hub/hub_project_records.hpp"

namespace brevantix {

// Thread-safety: UI thread only.
class HubProjectDisplay : public ViewModelBase {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("created by its owner")
    Q_PROPERTY(QString codeDisplay READ CodeDisplay NOTIFY codeDisplayChanged)
    Q_PROPERTY(QString name READ Name NOTIFY projectChanged)
    Q_PROPERTY(QString statusText READ StatusText NOTIFY statusTextChanged)
    Q_PROPERTY(QString projectIdDisplay READ ProjectIdDisplay NOTIFY projectIdDisplayChanged)
    Q_PROPERTY(int activeTransferCount READ ActiveTransferCount NOTIFY activeTransferCountChanged)
    Q_PROPERTY(int pendingTransferCount READ PendingTransferCount NOTIFY pendingTransferCountChanged)
    Q_PROPERTY(int unseenActivityCount READ UnseenActivityCount NOTIFY unseenActivityCountChanged)
    Q_PROPERTY(QString monitoringText READ MonitoringText NOTIFY monitoringTextChanged)

public:
    explicit HubProjectDisplay(HubProject project, QObject* parent = nullptr);

    const HubProject& Project() const { return m_project; }
    void SetProject(HubProject value);
    std::int32_t ActiveTransferCount() const { return m_activeTransferCount; }
    void SetActiveTransferCount(std::int32_t value);
    std::int32_t PendingTransferCount() const { return m_pendingTransferCount; }
    void SetPendingTransferCount(std::int32_t value);
    std::int32_t UnseenActivityCount() const { return m_unseenActivityCount; }
    void SetUnseenActivityCount(std::int32_t value);

    // The code members type, in five groups of four; empty for a project without a valid server code.
    QString CodeDisplay() const;
    // The project's name; empty without one.
    QString Name() const;
    QString ProjectIdDisplay() const;
    QString StatusText() const;
    // "3 active" while transfers run, else empty; the pending and unseen counts do not appear.
    QString MonitoringText() const;

signals:
    void projectChanged();
    void codeDisplayChanged();
    void statusTextChanged();
    void projectIdDisplayChanged();
    void activeTransferCountChanged();
    void pendingTransferCountChanged();
    void unseenActivityCountChanged();
    void monitoringTextChanged();

private:
    HubProject m_project;
    std::int32_t m_activeTransferCount = 0;
    std::int32_t m_pendingTransferCount = 0;
    std::int32_t m_unseenActivityCount = 0;
};

struct HubMemberDisplay {
    HubMember Member;

    bool operator==(const HubMemberDisplay&) const = default;
};

// "HubMemberDisplay { Member = <the member's text> }".
std::string ToString(const HubMemberDisplay& value);

}  // namespace brevantix

template <>
struct std::hash<brevantix::HubMemberDisplay> {
    std::size_t operator()(const brevantix::HubMemberDisplay& value) const noexcept;
};
