/*
 * Wraps one PeerBranding record so that QML can read it as properties. C++ code builds the value
 * from a record; each getter then either copies a stored field, turning std::string into QString,
 * or asks the record for a derived answer such as ShowDivider(). No property has a setter or a
 * change signal, so new branding reaches QML only as a whole new value.
 */
#pragma once
// A PeerBranding as a QML value type: hosts hand it to WorkspaceBrandingView, which reads its members. Absent texts
// read as null strings.
#include <QtQml/qqmlregistration.h>
#include <QMetaType>
#include <QString>
#include <optional>
#include <string>
#include <utility>

#include "app/services/branding/peer_branding.hpp"
#include "app/viewmodels/qt_text.hpp"

namespace brevantix {

class PeerBrandingValue {
    Q_GADGET
    QML_VALUE_TYPE(peerBrandingValue)
    Q_PROPERTY(QString localWorkspaceName READ localWorkspaceName)
    Q_PROPERTY(QString remoteWorkspaceName READ remoteWorkspaceName)
    Q_PROPERTY(bool hasLocalWorkspace READ hasLocalWorkspace)
    Q_PROPERTY(bool hasPeer READ hasPeer)
    Q_PROPERTY(bool isSameWorkspace READ isSameWorkspace)
    Q_PROPERTY(QString localLogoUrl READ localLogoUrl)
    Q_PROPERTY(QString remoteLogoUrl READ remoteLogoUrl)
    Q_PROPERTY(bool showLocalBranding READ showLocalBranding)
    Q_PROPERTY(bool showRemoteBranding READ showRemoteBranding)
    Q_PROPERTY(bool showDivider READ showDivider)
    Q_PROPERTY(bool hasBranding READ hasBranding)
    Q_PROPERTY(bool showExternalBadge READ showExternalBadge)
    Q_PROPERTY(QString localDisplayName READ localDisplayName)
    Q_PROPERTY(QString remoteDisplayName READ remoteDisplayName)

public:
    PeerBrandingValue() = default;
    explicit PeerBrandingValue(PeerBranding record) : m_record(std::move(record)) {}

    // Gives C++ callers the record itself, without conversion; the reference is good only as long
    // as this value lives.
    const PeerBranding& Record() const { return m_record; }

    QString localWorkspaceName() const { return Text(m_record.LocalWorkspaceName); }
    QString remoteWorkspaceName() const { return Text(m_record.RemoteWorkspaceName); }
    bool hasLocalWorkspace() const { return m_record.HasLocalWorkspace; }
    bool hasPeer() const { return m_record.HasPeer; }
    bool isSameWorkspace() const { return m_record.IsSameWorkspace; }
    QString localLogoUrl() const { return Text(m_record.LocalLogoUrl); }
    QString remoteLogoUrl() const { return Text(m_record.RemoteLogoUrl); }
    // The display rules stay in PeerBranding and are worked out on each read, so a change of a
    // rule there needs no change here.
    bool showLocalBranding() const { return m_record.ShowLocalBranding(); }
    bool showRemoteBranding() const { return m_record.ShowRemoteBranding(); }
    bool showDivider() const { return m_record.ShowDivider(); }
    bool hasBranding() const { return m_record.HasBranding(); }
    bool showExternalBadge() const { return m_record.ShowExternalBadge(); }
    QString localDisplayName() const { return ToQString(m_record.LocalDisplayName()); }
    QString remoteDisplayName() const { return ToQString(m_record.RemoteDisplayName()); }

    // Compares the wrapped records, so PeerBranding must itself be comparable with ==; a field
    // left out of its comparison would also go unnoticed here.
    bool operator==(const PeerBrandingValue&) const = default;

private:
    // Tests for presence, not for content: a text that is present but empty still goes through
    // ToQString.
    static QString Text(const std::optional<std::string>& text) { return text ? ToQString(*text) : QString(); }

    PeerBranding m_record;
};

}  // namespace brevantix
