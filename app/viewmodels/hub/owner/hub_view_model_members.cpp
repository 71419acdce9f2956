// HubViewModel: the members of the selected own project, by e-mail.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "app/utils/small_stores.hpp"
#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/hub/editor/hub_project_editor_view_model.hpp"
#include "app/viewmodels/hub/owner/hub_project_display.hpp"
#include "app/viewmodels/hub/page/hub_view_model.hpp"
#include "app/viewmodels/qt_text.hpp"
#include "app/viewmodels/room/room_support.hpp"
#include "app/viewmodels/start_if_alive.hpp"
#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/logging.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/hub/hub_member_repository.hpp"

namespace brevantix {

// The repository is created on first use and kept, with the default store when no database is
// named. Callers keep the returned pointer in a local across co_await, so the repository outlives
// a page destroyed while a query is running.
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
    // An empty list gives an empty text rather than "0 members"; one entry gives "1 member" and
    // three give "3 members".
    if (count == 0) {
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

// Has to be called after every change to m_emails, since the list itself signals nothing. It
// raises the three properties derived from the list and then hands the editor, if one is open, its
// own copy of the members, so that page and editor agree.
void HubViewModel::NotifyMembersChanged() {
    Notify(&HubViewModel::emailsChanged);
    Notify(&HubViewModel::hasMembersChanged);
    Notify(&HubViewModel::membersCountTextChanged);
    if (m_editor != nullptr) {
        m_editor->SetHasMembers(HasMembers());
        std::vector<HubMember> members;
        members.reserve(m_emails->size());
        for (const HubMemberDisplay& entry : *m_emails) {
            members.push_back(entry.Member);
        }
        m_editor->Access().SetMembers(std::move(members));
    }
}

// Refills the list for one project. The old entries go before the query starts, so members of the
// former project can't be taken for the new one's, but the signals wait until the new entries are
// in. Without a card the list stays empty and that is announced at once.
boost::asio::awaitable<void> HubViewModel::LoadEmailsAsync(QPointer<HubProjectDisplay> card) {
    QPointer<HubViewModel> self(this);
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

// Checks the typed address, stores it and appends the stored record to the list. The validation
// exits come before SetBusy(true), so they need no reset; from there on each path that still has a
// page ends at SetBusy(false).
boost::asio::awaitable<void> HubViewModel::AddEmailAsync() {
    QPointer<HubViewModel> self(this);
    QPointer<HubProjectDisplay> card(m_selectedProject);
    if (!card) {
        co_return;
    }
    const std::string email = HubMemberRepository::NormalizeEmail(m_emailToAdd);
    if (email.empty() || !IsValidEmail(email)) {
        SetMembersError("Enter a valid email address.");
        co_return;
    }
    // Both sides are compared in normalized form, so another spelling that normalizes to the same
    // text counts as a duplicate. An entry without a normalized address never matches.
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
        // The project id is read before the first suspension, while the card is known to exist.
        // The normalized address is passed for both address arguments, so the text as typed is not
        // what gets stored.
        const HubMember member(card->Project().ProjectId, email, email, Clock::System()->UtcNow());
        const auto members = Members();
        HubMember stored = co_await members->UpsertAsync(member);
        // The member is stored by now whatever is selected. If the user moved to another project
        // during the write, the list belongs to that one and must not receive this entry. The
        // input is cleared only here, so an address that failed stays in the box for another try.
        if (self && card == m_selectedProject) {
            m_emails->push_back(HubMemberDisplay{std::move(stored)});
            NotifyMembersChanged();
            SetEmailToAdd({});
        }
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[Hub] Failed to add email.", e);
        if (self) {
            SetMembersError("Failed to add the email address.");
        }
    }
    if (self) {
        SetBusy(false);
    }
}

// Deletes first and changes the list only after the store succeeded, so a failed delete leaves the
// entry visible with an error. The entry is taken by value because m_emails may be refilled while
// the delete is awaited.
boost::asio::awaitable<void> HubViewModel::RemoveEmailAsync(HubMemberDisplay entry) {
    QPointer<HubViewModel> self(this);
    QPointer<HubProjectDisplay> card(m_selectedProject);
    if (!card) {
        co_return;
    }
    SetBusy(true);
    SetMembersError(std::nullopt);
    try {
        // The normalized address is preferred; the entered one is the fallback, and an entry with
        // neither yields an empty text.
        const std::string email = HubMemberRepository::NormalizeEmail(
            entry.Member.NormalizedEmail.value_or(entry.Member.EnteredEmail.value_or("")));
        // Id and revision are copied before the await. A refresh may replace the card meanwhile,
        // and the notification below still has to name the project the member was removed from.
        const Guid projectId = card->Project().ProjectId;
        const std::int32_t revision = card->Project().Revision;
        const auto members = Members();
        co_await members->DeleteAsync(projectId, email);
        if (self) {
            // The list shows another project once the selection moved on meanwhile.
            if (card && card == m_selectedProject) {
                const auto gone =
                    std::remove_if(m_emails->begin(), m_emails->end(), [&](const HubMemberDisplay& listed) {
                        return listed.Member.NormalizedEmail == entry.Member.NormalizedEmail;
                    });
                m_emails->erase(gone, m_emails->end());
                NotifyMembersChanged();
            }
            // Stands outside the selection check on purpose: the member is gone from that project
            // even when the page now shows another one.
            NotifyMemberRemoved(projectId, revision, email);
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

// Does nothing when no MemberRemoved handler is set. Otherwise the telling runs as its own task,
// so the removal command doesn't stay busy through a retry delay.
void HubViewModel::NotifyMemberRemoved(Guid projectId, std::int64_t revision, std::string email) {
    if (!MemberRemoved) {
        return;
    }
    Spawn(Ui(), StartIfAlive(this, MemberRemovedWithRetryAsync(projectId, revision, std::move(email))),
          "tell hub hosting about a removed member");
}

// Tells the handler about the removal, at most twice. Attempt 0 failing is logged at debug level
// and followed by the delay; attempt 1 failing is logged as a warning, ends the loop and shows the
// toast. Cancellation is passed on and never retried.
boost::asio::awaitable<void> HubViewModel::MemberRemovedWithRetryAsync(Guid projectId, std::int64_t revision,
                                                                       std::string email) {
    QPointer<HubViewModel> self(this);
    // Handler, clock, delay and id text are copied up front, so the loop can run without reading
    // members of a page that may be destroyed at a suspension.
    const auto removed = MemberRemoved;
    const std::shared_ptr<Clock> time = m_time;
    const auto retry = std::chrono::duration_cast<Clock::Duration>(m_timeouts.HubMemberRemovedRetry);
    const std::string id = projectId.ToString();
    for (int attempt = 0;; ++attempt) {
        try {
            auto telling = removed(id, revision, email);
            co_await std::move(telling);
            co_return;
        } catch (const OperationCanceledException&) {
            throw;
        } catch (const std::exception& e) {
            if (attempt > 0) {
                LogException(spdlog::level::warn, "[Hub] Could not close the removed member's connections.", e);
                break;
            }
            spdlog::debug("[Hub] Closing a removed member's connections failed; trying again. {}", e.what());
        }
        // The wait stands after the handlers because C++ doesn't allow co_await inside a catch
        // block.
        auto waiting = time->DelayAsync(retry, {});
        co_await std::move(waiting);
        if (!self) {
            co_return;
        }
    }
    if (self) {
        ShowToastText("Member removed", "Their open connection could not be closed right away.", 2, 0);
    }
}

const std::vector<ContactItem>& HubViewModel::AvailableContacts() const {
    return *m_availableContacts;
}

// Reads the contacts off the UI thread and signals only when the result differs from the present
// list, so an unchanged read causes no redraw of the suggestions.
boost::asio::awaitable<void> HubViewModel::RefreshAvailableContactsAsync() {
    QPointer<HubViewModel> self(this);
    // The pool thread works on a copy of the reader function, not on the page, which may be gone
    // before the read has finished.
    auto contacts = m_contacts;
    auto reading = RunBlocking([contacts] { return contacts(); });
    std::vector<ContactItem> read = co_await std::move(reading);
    if (self && read != *m_availableContacts) {
        *m_availableContacts = std::move(read);
        Notify(&HubViewModel::availableContactsChanged);
    }
}

// The addresses serve only as suggestions, so a missing workspace, a missing member list and a
// failed read all give an empty list instead of an error.
std::vector<std::string> HubViewModel::ReadWorkspaceEmails(const std::optional<std::string>& database) {
    try {
        const AccountRecord record = AccountRecordStore::Load(database);
        if (!record.Workspace || !record.Workspace->Members) {
            return {};
        }
        return *record.Workspace->Members;
    } catch (const std::exception& e) {
        spdlog::debug("[Hub] Could not read workspace members for invite suggestions. {}", e.what());
        return {};
    }
}

CommandBase* HubViewModel::AddEmailCommand() {
    return MakeCommand(m_addEmailCommand, "AddEmail",
                       [this](QVariant) -> boost::asio::awaitable<void> { co_await AddEmailAsync(); });
}

// The command receives the address as text and looks up the matching entry by its normalized form.
// An address no longer in the list is ignored.
CommandBase* HubViewModel::RemoveEmailCommand() {
    return MakeCommand(m_removeEmailCommand, "RemoveEmail", [this](QVariant email) -> boost::asio::awaitable<void> {
        const std::string normalized = HubMemberRepository::NormalizeEmail(email.toString().toStdString());
        for (const HubMemberDisplay& entry : *m_emails) {
            if (entry.Member.NormalizedEmail == normalized) {
                // The coroutine must return right after this await: the removal erases from
                // m_emails, which invalidates the loop's iterators and the entry reference.
                auto removing = RemoveEmailAsync(entry);
                co_await std::move(removing);
                co_return;
            }
        }
    });
}

QString HubViewModel::emailToAddText() const {
    return ToQString(m_emailToAdd);
}

void HubViewModel::setEmailToAddText(const QString& text) {
    SetEmailToAdd(text.toStdString());
}

QString HubViewModel::membersErrorMessageText() const {
    return m_membersError ? ToQString(*m_membersError) : QString();
}

QString HubViewModel::membersCountText() const {
    return ToQString(MembersCountText());
}

// Keeps one row for each member, in list order; a member without a normalized address gives an
// empty string and is not skipped.
QStringList HubViewModel::emailList() const {
    QStringList emails;
    for (const HubMemberDisplay& entry : *m_emails) {
        emails.append(ToQString(entry.Member.NormalizedEmail.value_or("")));
    }
    return emails;
}

QStringList HubViewModel::availableContactList() const {
    QStringList emails;
    for (const ContactItem& contact : *m_availableContacts) {
        emails.append(ToQString(contact.Email));
    }
    return emails;
}

}  // namespace brevantix
