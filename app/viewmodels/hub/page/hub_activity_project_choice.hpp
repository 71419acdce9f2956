#pragma once
// HubActivityProjectChoice: one entry of the all-projects activity log's project filter: "All projects" without a
// project id, or one project.
#include <QtQml/qqmlregistration.h>
#include <QMetaType>
#include <QString>
#include <optional>
#include <string>

#include "app/viewmodels/qt_text.hpp"
#include "engine/core/guid.hpp"

namespace brevantix {

struct HubActivityProjectChoice {
    Q_GADGET
    QML_VALUE_TYPE(hubActivityProjectChoice)
    Q_PROPERTY(QString name READ name CONSTANT)
    Q_PROPERTY(QString projectId READ projectIdText CONSTANT)

public:
    std::string Name;
    std::optional<Guid> ProjectId;

    QString name() const { return ToQString(Name); }
    // Empty for "All projects".
    QString projectIdText() const { return ProjectId ? ToQString(ProjectId->ToString()) : QString(); }
    // The text form is the name.
    Q_INVOKABLE QString toString() const { return name(); }

    // Equal when the names are equal (ordinal) and both ids are absent or equal.
    bool operator==(const HubActivityProjectChoice&) const = default;
};

}  // namespace brevantix

Q_DECLARE_METATYPE(brevantix::HubActivityProjectChoice)
