/*
 * Turns one HubProject record and three counters into the texts a QML card binds to. The setters
 * hand SetField the new value together with the signals of the properties that read it, and the
 * getters build their strings from the stored fields on each read, so no text is cached. The
 * member entry at the end takes both its own text and its hash from the member's ToString.
 */
#include "app/viewmodels/hub/owner/hub_project_display.hpp"

#include <utility>

#include "app/viewmodels/qt_text.hpp"
#include "engine/hub/hub_code.hpp"

namespace brevantix {

HubProjectDisplay::HubProjectDisplay(HubProject project, QObject* parent)
    : ViewModelBase(parent), m_project(std::move(project)) {}

// The name has no signal of its own and refreshes through projectChanged. A new property read from
// m_project needs its signal in this list, or its bindings keep the old text.
void HubProjectDisplay::SetProject(HubProject value) {
    SetField(m_project, std::move(value), &HubProjectDisplay::projectChanged, &HubProjectDisplay::codeDisplayChanged,
             &HubProjectDisplay::statusTextChanged, &HubProjectDisplay::projectIdDisplayChanged);
}

void HubProjectDisplay::SetActiveTransferCount(std::int32_t value) {
    SetField(m_activeTransferCount, value, &HubProjectDisplay::activeTransferCountChanged,
             &HubProjectDisplay::monitoringTextChanged);
}

void HubProjectDisplay::SetPendingTransferCount(std::int32_t value) {
    SetField(m_pendingTransferCount, value, &HubProjectDisplay::pendingTransferCountChanged,
             &HubProjectDisplay::monitoringTextChanged);
}

void HubProjectDisplay::SetUnseenActivityCount(std::int32_t value) {
    SetField(m_unseenActivityCount, value, &HubProjectDisplay::unseenActivityCountChanged,
             &HubProjectDisplay::monitoringTextChanged);
}

QString HubProjectDisplay::Name() const {
    return m_project.Name ? ToQString(*m_project.Name) : QString();
}

QString HubProjectDisplay::CodeDisplay() const {
    // A bound property must not throw: a damaged code shows nothing.
    if (!HubCode::IsValidServerCode(m_project.ServerCode)) return {};
    // The text shown is the client code derived from the server code, not the server code itself.
    return QString::fromStdString(HubCode::GroupClientCode(HubCode::DeriveClientCode(m_project.ServerCode)));
}

QString HubProjectDisplay::ProjectIdDisplay() const {
    return QString::fromStdString(m_project.ProjectId.ToString());
}

QString HubProjectDisplay::StatusText() const {
    // A status other than Inactive reads as "Active".
    return m_project.Status == HubProjectStatus::Inactive ? QStringLiteral("Inactive") : QStringLiteral("Active");
}

QString HubProjectDisplay::MonitoringText() const {
    // A negative count is treated like zero and gives no text.
    if (m_activeTransferCount <= 0) return {};
    return QString::number(m_activeTransferCount) + QStringLiteral(" active");
}

std::string ToString(const HubMemberDisplay& value) {
    return "HubMemberDisplay { Member = " + ToString(value.Member) + " }";
}

}  // namespace brevantix

std::size_t std::hash<brevantix::HubMemberDisplay>::operator()(const brevantix::HubMemberDisplay& value) const noexcept {
    // Equal members have equal texts.
    return std::hash<std::string>()(brevantix::ToString(value.Member));
}
