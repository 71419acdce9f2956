// JoinedHubDisplay: one joined hub in the member's list.
#include "app/viewmodels/hub/member/joined_hub_display.hpp"

#include "app/viewmodels/qt_text.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/hub/hub_code.hpp"

namespace brevantix {

// The e-mail is copied from m_hub, not from the parameter, which has already been moved from. This
// relies on m_hub being declared before m_creatorEmail, since members are initialised in
// declaration order.
JoinedHubDisplay::JoinedHubDisplay(JoinedHub hub, QObject* parent)
    : ViewModelBase(parent), m_hub(std::move(hub)), m_creatorEmail(m_hub.CreatorEmail) {}

void JoinedHubDisplay::SetHub(JoinedHub hub) {
    // Every text derived from the record is announced together, even when a single field differs.
    // The subtitle is left out because it reads m_creatorEmail, which this call does not touch.
    SetField(m_hub, std::move(hub), &JoinedHubDisplay::hubChanged, &JoinedHubDisplay::codeDisplayChanged,
             &JoinedHubDisplay::titleChanged, &JoinedHubDisplay::projectIdDisplayChanged,
             &JoinedHubDisplay::hasProjectIdChanged);
}

void JoinedHubDisplay::SetCreatorEmail(std::optional<std::string> email) {
    SetField(m_creatorEmail, std::move(email), &JoinedHubDisplay::creatorEmailChanged,
             &JoinedHubDisplay::subtitleChanged);
}

std::string JoinedHubDisplay::CodeDisplay() const {
    return HubCode::FormatNormalizedClientCode(m_hub.Code);
}

std::string JoinedHubDisplay::Title() const {
    // The dereference is reached only for a name that is not blank, so a missing name must count
    // as blank too.
    return IsBlank(m_hub.DisplayName) ? CodeDisplay() : *m_hub.DisplayName;
}

std::string JoinedHubDisplay::Subtitle() const {
    return IsBlank(m_creatorEmail) ? "Unknown" : *m_creatorEmail;
}

std::string JoinedHubDisplay::ProjectIdDisplay() const {
    return m_hub.ProjectId ? "Project ID: " + m_hub.ProjectId->ToString() : std::string();
}

void JoinedHubDisplay::ApplyIdentity(const std::optional<std::string>& projectName,
                                     const std::optional<std::string>& creatorEmail,
                                     const std::optional<Guid>& projectId) {
    // The merge works on a copy so that SetHub can compare the old record with the new one and
    // announce name and id in one step.
    JoinedHub next = m_hub;
    if (!IsBlank(projectName)) {
        std::string trimmed(TrimWhiteSpace(*projectName));
        if (next.DisplayName != trimmed) {
            next.DisplayName = std::move(trimmed);
        }
    }
    // A missing or empty id leaves the known one in place, so a join that told less does not erase
    // it.
    if (projectId && !projectId->IsEmpty() && next.ProjectId != projectId) {
        next.ProjectId = projectId;
    }
    SetHub(std::move(next));
    // Unlike the name and the id, the e-mail is replaced even by nothing: a blank one clears the
    // former value, and Subtitle falls back to "Unknown".
    SetCreatorEmail(IsBlank(creatorEmail) ? std::nullopt
                                          : std::optional<std::string>(TrimWhiteSpace(*creatorEmail)));
}

QString JoinedHubDisplay::codeDisplayText() const {
    return ToQString(CodeDisplay());
}

QString JoinedHubDisplay::titleText() const {
    return ToQString(Title());
}

QString JoinedHubDisplay::subtitleText() const {
    return ToQString(Subtitle());
}

QString JoinedHubDisplay::projectIdDisplayText() const {
    return ToQString(ProjectIdDisplay());
}

QString JoinedHubDisplay::creatorEmailText() const {
    // Without an e-mail this is a null string; the "Unknown" text belongs to the subtitle alone.
    return m_creatorEmail ? ToQString(*m_creatorEmail) : QString();
}

}  // namespace brevantix
