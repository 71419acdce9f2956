// HubViewModel: the members of the selected own project, by e-mail.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "app/viewmodels/hub/hub_project_display.hpp"
#include "app/viewmodels/hub/hub_project_editor_view_model.hpp"
#include "app/viewmodels/hub/hub_view_model.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/logging.hpp"
#include "engine/hub/hub_member_repository.hpp"

namespace brevantix {

namespace {

// Empty text counts as blank. Taking unsigned char matters because std::isspace is undefined for
// negative values, which bytes above 127 can be as plain char.
bool IsBlank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

// Created on first use and then shared. Callers keep their own shared_ptr across an await, so the
// repository outlives this view model if that is destroyed meanwhile.
std::shared_ptr<const HubMemberRepository> HubViewModel::Members() {
    if (!m_members) {
        m_members = m_database.empty() ? std::make_shared<HubMemberRepository>()
                                       : std::make_shared<HubMemberRepository>(m_database);
    }
    return m_members;
}

bool HubViewModel::IsValidEmail(std::string_view text) {
    if (IsBlank(text)) {
        return false;
    }
    const std::size_t at = text.find('@');
    if (at == std::string_view::npos || IsBlank(text.substr(0, at))) {
        return false;
    }
    return text.substr(at + 1).find('.') != std::string_view::npos;
}

const std::vector<HubMemberDisplay>& HubViewModel::Emails() const {
    return *m_emails;
}

bool HubViewModel::HasMembers() const {
    return !m_emails->empty();
}

std::string HubViewModel::MembersCountText() const {
    const std::size_t count = m_emails->size();
    if (count == 0) {
        // No members gives empty text rather than "0 members".
        return {};
    }
    return count == 1 ? std::string("1 member") : std::to_string(count) + " members";
}

void HubViewModel::SetEmailToAdd(std::string value) {
    SetField(m_emailToAdd, std::move(value), &HubViewModel::emailToAddChanged);
}

void HubViewModel::SetMembersError(std::optional<std::string> message) {
    SetField(m_membersError, std::move(message), &HubViewModel::membersErrorMessageChanged);
}

// The list is changed in place, so nothing signals by itself; code that adds or removes entries
// must call this afterwards. It also passes the new state on to an open editor.
void HubViewModel::NotifyMembersChanged() {
    Notify(&HubViewModel::emailsChanged);
    Notify(&HubViewModel::hasMembersChanged);
    Notify(&HubViewModel::membersCountTextChanged);
    if (m_editor != nullptr) {
        m_editor->SetHasMembers(HasMembers());
    }
}

boost::asio::awaitable<void> HubViewModel::LoadEmailsAsync(QPointer<HubProjectDisplay> card) {
    // Turns null if the view model is destroyed while the coroutine is suspended, so it must be
    // tested after an await before any member is touched.
    QPointer<HubViewModel> self(this);
    // Cleared before the load, so the previous project's members are not kept while the new ones
    // are fetched.
    m_emails->clear();
    if (!card) {
        NotifyMembersChanged();
        co_return;
    }
    const auto members = Members();
    std::vector<HubMember> loaded = co_await members->ListForProjectAsync(card->Project().ProjectId);
    // A load for a selection that moved on adds nothing: the new selection fills the list.
    if (!self || !card || card != m_selectedProject) {
        co_return;
    }
    for (HubMember& member : loaded) {
        m_emails->push_back(HubMemberDisplay{std::move(member)});
    }
    NotifyMembersChanged();
}

boost::asio::awaitable<void> HubViewModel::AddEmailAsync() {
    QPointer<HubViewModel> self(this);
    QPointer<HubProjectDisplay> card(m_selectedProject);
    if (!card) {
        co_return;
    }
    // The normalized form is what gets validated, compared and stored, so two spellings that
    // normalize alike count as one member.
    const std::string email = HubMemberRepository::NormalizeEmail(m_emailToAdd);
    // These checks come before SetBusy(true), so their early returns have no busy state to undo.
    if (email.empty() || !IsValidEmail(email)) {
        SetMembersError("Enter a valid email address.");
        co_return;
    }
    const bool listed = std::any_of(m_emails->begin(), m_emails->end(), [&](const HubMemberDisplay& entry) {
        return entry.Member.NormalizedEmail == email;
    });
    if (listed) {
        SetMembersError("This email address is already a member.");
        co_return;
    }
    SetBusy(true);
    SetMembersError(std::nullopt);
    try {
        const HubMember member(card->Project().ProjectId, email, email, Clock::System()->UtcNow());
        const auto members = Members();
        HubMember stored = co_await members->UpsertAsync(member);
        // If another project was selected during the save, the member is stored but not added to
        // the list now shown, and the typed address is kept.
        if (self && card == m_selectedProject) {
            m_emails->push_back(HubMemberDisplay{std::move(stored)});
            NotifyMembersChanged();
            SetEmailToAdd({});
        }
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[Hub] Failed to add email.", e);
        // The failure is logged in any case, but the message needs a view model that still exists.
        if (self) {
            SetMembersError("Failed to add the email address.");
        }
    }
    // Runs after success and failure alike, and also when the selection has changed; otherwise the
    // page would stay busy.
    if (self) {
        SetBusy(false);
    }
}

// The entry is taken by value because the list it came from may change while the deletion is
// awaited.
boost::asio::awaitable<void> HubViewModel::RemoveEmailAsync(HubMemberDisplay entry) {
    QPointer<HubViewModel> self(this);
    QPointer<HubProjectDisplay> card(m_selectedProject);
    if (!card) {
        co_return;
    }
    SetBusy(true);
    SetMembersError(std::nullopt);
    try {
        const std::string email = HubMemberRepository::NormalizeEmail(
            entry.Member.NormalizedEmail.value_or(entry.Member.EnteredEmail.value_or("")));
        // Project id and revision are copied before the await, since the card may be gone when the
        // callback needs them.
        const Guid projectId = card->Project().ProjectId;
        const std::int32_t revision = card->Project().Revision;
        const auto members = Members();
        co_await members->DeleteAsync(projectId, email);
        // Reached only when the deletion did not throw, so a failed one leaves the list as it was
        // and does not report a removal.
        if (self) {
            const auto gone = std::remove_if(m_emails->begin(), m_emails->end(), [&](const HubMemberDisplay& listed) {
                return listed.Member.NormalizedEmail == entry.Member.NormalizedEmail;
            });
            m_emails->erase(gone, m_emails->end());
            NotifyMembersChanged();
            // The callback is optional, and calling an empty std::function would throw into the
            // handler below and show a failure for a member already deleted.
            if (MemberRemoved) {
                MemberRemoved(projectId.ToString(), revision, email);
            }
        }
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[Hub] Failed to remove email.", e);
        if (self) {
            SetMembersError("Failed to remove the email address.");
        }
    }
    if (self) {
        SetBusy(false);
    }
}

}  // namespace brevantix
