#pragma once
// JoinedHubDisplay: one row of the member's list of joined hubs: the stored record, its grouped code, title and
// subtitle, and what a successful join learned about the hub.
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

#include <optional>
#include <string>

#include "app/viewmodels/view_model_base.hpp"
#include "engine/core/guid.hpp"
#include "engine/hub/hub_member_records.hpp"

namespace brevantix {

// Thread-safety: UI thread only.
class JoinedHubDisplay : public ViewModelBase {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("created by the hub page")
    Q_PROPERTY(QString codeDisplay READ codeDisplayText NOTIFY codeDisplayChanged)
    Q_PROPERTY(QString title READ titleText NOTIFY titleChanged)
    Q_PROPERTY(QString subtitle READ subtitleText NOTIFY subtitleChanged)
    Q_PROPERTY(bool hasSubtitle READ HasSubtitle CONSTANT)
    Q_PROPERTY(bool hasProjectId READ HasProjectId NOTIFY hasProjectIdChanged)
    Q_PROPERTY(QString projectIdDisplay READ projectIdDisplayText NOTIFY projectIdDisplayChanged)
    Q_PROPERTY(QString creatorEmail READ creatorEmailText NOTIFY creatorEmailChanged)

public:
    explicit JoinedHubDisplay(JoinedHub hub, QObject* parent = nullptr);

    const JoinedHub& Hub() const { return m_hub; }
    // An equal record changes nothing.
    void SetHub(JoinedHub hub);
    const std::optional<std::string>& CreatorEmail() const { return m_creatorEmail; }
    void SetCreatorEmail(std::optional<std::string> email);

    // The normalised code in five groups of four.
    std::string CodeDisplay() const;
    // The display name, or the grouped code when the name is blank.
    std::string Title() const;
    // The creator's e-mail, or "Unknown".
    std::string Subtitle() const;
    bool HasSubtitle() const { return true; }
    bool HasProjectId() const { return m_hub.ProjectId.has_value(); }
    // "Project ID: " and the hyphenated id; empty without one.
    std::string ProjectIdDisplay() const;

    // Merges what an accepted join told (nothing is stored): a name that is not blank (trimmed), a project id that
    // is not the all-zero one, and the creator's e-mail (trimmed, none when blank).
    void ApplyIdentity(const std::optional<std::string>& projectName, const std::optional<std::string>& creatorEmail,
                       const std::optional<Guid>& projectId);

    QString codeDisplayText() const;
    QString titleText() const;
    QString subtitleText() const;
    QString projectIdDisplayText() const;
    QString creatorEmailText() const;

signals:
    void hubChanged();
    void codeDisplayChanged();
    void titleChanged();
    void projectIdDisplayChanged();
    void hasProjectIdChanged();
    void creatorEmailChanged();
    void subtitleChanged();

private:
    JoinedHub m_hub;
    std::optional<std::string> m_creatorEmail;
};

}  // namespace brevantix
