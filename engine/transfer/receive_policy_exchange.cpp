/*
 * Builds, encodes, decodes and judges receive-policy control messages, turns outcomes into local
 * notices, and runs the approval states. Incoming text passes through TryDecode, which checks only
 * its form, and then through Classify, which checks it against the session and the batch and names
 * an action for the caller to carry out. Encode writes what NewMessage and Reply build in the form
 * that TryDecode reads. The free functions keep no state between calls, while
 * ReceiveApprovalMachine guards its state with its own mutex.
 */
#include "engine/transfer/receive_policy_exchange.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>

#include "engine/core/errors.hpp"
#include "engine/core/json/core_json_context.hpp"
#include "engine/core/text/utf.hpp"
#include "engine/batch/batch_file_system.hpp"
#include "engine/batch/top_level_transfer_selection.hpp"
#include "engine/batch/transfer_status_messages.hpp"

namespace brevantix {

namespace receive_policy {

namespace {

using OrdinalSet = std::set<std::string, OrdinalLessComparer>;

bool EndsWithIgnoringAsciiCase(std::string_view text, std::string_view suffix) {
    // The length test comes first because the unsigned subtraction below would wrap for a shorter
    // text and substr would then throw.
    if (text.size() < suffix.size()) {
        return false;
    }
    return EqualsOrdinalIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
}

// An empty-folder marker stands for the folder that holds it.
std::string ShownPath(std::string path) {
    // The search starts at index 1, so a path is cut only if a slash follows its first character,
    // and the cut leaves a non-empty path. "docs/empty/.brevantix-temp" becomes "docs/empty",
    // while a bare ".brevantix-temp" stays as it is.
    const auto slash = path.size() > 1 ? path.find('/', 1) : std::string::npos;
    if (slash != std::string::npos && EndsWithIgnoringAsciiCase(path, ".brevantix-temp")) {
        path.erase(path.rfind('/'));
    }
    return path;
}

}  // namespace

PeerReceivePolicyMessage NewMessage(std::string kind, std::string batchId, std::string attemptId, Guid requestId) {
    PeerReceivePolicyMessage m;
    m.Kind = std::move(kind);
    m.BatchId = std::move(batchId);
    m.AttemptId = std::move(attemptId);
    m.RequestId = requestId;
    m.Revision = std::string();
    m.ConfirmationOwner = std::string("sender");
    // Both lists are set empty rather than left absent because Classify ignores a message without
    // a collision list, and a skipped, notice or rejected message without an item list.
    m.Collisions = std::vector<ReceiveCollision>();
    m.Items = std::vector<std::string>();
    return m;
}

PeerReceivePolicyMessage Reply(const PeerReceivePolicyMessage& request, std::string kind) {
    // Copying the whole request keeps its batch, attempt and request ids in the reply. The
    // collision list is emptied but stays present, as in NewMessage.
    PeerReceivePolicyMessage reply = request;
    reply.Kind = std::move(kind);
    reply.Collisions = std::vector<ReceiveCollision>();
    return reply;
}

std::string Encode(const PeerReceivePolicyMessage& message) {
    return std::string(kPrefix) + CoreJsonContext::Default().Serialize(message);
}

std::optional<PeerReceivePolicyMessage> TryDecode(std::string_view text) {
    if (!text.starts_with(kPrefix)) {
        return std::nullopt;
    }
    const std::string_view body = text.substr(kPrefix.size());
    // The bound covers the JSON without the prefix and is inclusive: a body of exactly 4194304
    // bytes is still parsed. Testing it before the parse keeps an oversized text from costing more
    // than a length comparison.
    if (body.size() > kMaxMessageBytes) {
        return std::nullopt;
    }
    try {
        return CoreJsonContext::Default().Deserialize<PeerReceivePolicyMessage>(body);
    } catch (const std::exception&) {
        return std::nullopt;  // the reader refuses everything the record rules do not allow
    }
}

ReceivePolicyNoticeKind NoticeKindFor(std::string_view kind) {
    if (kind == "skipped") {
        return ReceivePolicyNoticeKind::Skipped;
    }
    if (kind == "notice") {
        return ReceivePolicyNoticeKind::Overwrite;
    }
    return ReceivePolicyNoticeKind::Blocked;
}

ReceivePolicyNoticeStage StageFor(const std::optional<std::string>& stage) {
    if (stage == std::optional<std::string>("offer")) {
        return ReceivePolicyNoticeStage::Offer;
    }
    if (stage == std::optional<std::string>("publication")) {
        return ReceivePolicyNoticeStage::Publication;
    }
    return ReceivePolicyNoticeStage::Unknown;
}

std::optional<std::string> ReasonFor(std::optional<FileTransferStatus> status) {
    if (!status) {
        return std::nullopt;
    }
    return TransferStatusMessages::RejectionCode(*status);
}

ReceivePolicyNotice BuildNotice(std::string_view kind, const NetworkManifest& manifest,
                                const std::vector<std::string>& items, std::string detail,
                                const std::vector<ReceiveCollision>& collisions,
                                std::optional<FileTransferStatus> rejectionStatus, ReceivePolicyNoticeStage stage) {
    ReceivePolicyNotice notice;
    notice.Kind = NoticeKindFor(kind);
    notice.BatchId = manifest.BatchId;
    notice.Detail = std::move(detail);
    notice.Items = items;
    notice.RejectionStatus = rejectionStatus;
    notice.Stage = stage;

    OrdinalSet paths;
    if (kind == "notice") {
        for (const auto& c : collisions) {
            if (c.RelativePath) {
                paths.insert(*c.RelativePath);
            }
        }
    } else {
        const std::set<std::string> wanted(items.begin(), items.end());
        for (const auto& file : manifest.Files) {
            std::string path = batchfs::SlashedBatchPath(file.RelativePath);
            if (wanted.contains(TopLevelTransferSelection::ItemName(path))) {
                paths.insert(ShownPath(std::move(path)));
            }
        }
        // Adding the names themselves keeps an item listed even when no manifest path matched it;
        // the set absorbs a name equal to a path already there.
        paths.insert(items.begin(), items.end());
    }
    notice.Paths.assign(paths.begin(), paths.end());

    std::set<std::string> seen;
    for (const auto& c : collisions) {
        // The seen set is touched last, so only a conflict marks a path: a non-conflicting entry
        // for "a.txt" does not hide a later conflicting one. This list is filled for every kind of
        // notice.
        if (c.IsConflict() && c.RelativePath && seen.insert(*c.RelativePath).second) {
            notice.ConflictPaths.push_back(*c.RelativePath);
        }
    }
    return notice;
}

IncomingVerdict Classify(const PeerReceivePolicyMessage& message, const IncomingContext& context) {
    const IncomingVerdict ignore;
    // Each optional is tested before it is dereferenced, which relies on left-to-right evaluation,
    // so new conditions have to keep that order. A message for another attempt or batch ends here
    // without a reply.
    if (message.RequestId.IsEmpty() || !message.Collisions || !message.AttemptId || !context.AttemptId ||
        *message.AttemptId != *context.AttemptId || !context.Manifest || !message.BatchId ||
        *message.BatchId != context.Manifest->BatchId) {
        return ignore;
    }
    if (context.State != PeerState::Negotiating && context.State != PeerState::Transferring &&
        context.State != PeerState::Paused) {
        return ignore;
    }
    if (!context.IsSending || !message.Kind) {
        return ignore;
    }
    const std::string& kind = *message.Kind;
    const NetworkManifest& manifest = *context.Manifest;
    const std::vector<ReceiveCollision>& collisions = *message.Collisions;

    if (kind == "skipped" || kind == "notice" || kind == "rejected") {
        const std::vector<std::string> offered = TopLevelTransferSelection::ItemNames(manifest);
        const std::set<std::string> names(offered.begin(), offered.end());
        // A list longer than the set of offered names must hold a duplicate or an unknown name, so
        // it is refused before the loop. An empty list passes.
        if (!message.Items || message.Items->size() > names.size()) {
            return ignore;
        }
        std::set<std::string> listed;
        for (const auto& item : *message.Items) {
            if (!names.contains(item) || !listed.insert(item).second) {
                return ignore;
            }
        }
        std::set<std::string> known;  // every offered file and every folder above it
        for (const auto& file : manifest.Files) {
            const std::string path = batchfs::SlashedBatchPath(file.RelativePath);
            known.insert(path);
            // Adds each parent folder: "a/b/c.txt" also enters "a" and "a/b". Collisions of these
            // three kinds may therefore name a folder, unlike those of a request.
            for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
                known.insert(path.substr(0, slash));
            }
        }
        for (const auto& c : collisions) {
            if (!c.RelativePath || !known.contains(*c.RelativePath)) {
                return ignore;
            }
        }
        IncomingVerdict verdict{IncomingAction::PublishNotice, std::nullopt};
        if (kind == "rejected") {
            // A reason that maps to no status drops the whole message, so a published rejection
            // carries a status. Skipped and notice verdicts leave it empty.
            verdict.Status = TransferStatusMessages::StatusForRejectionCode(message.Reason);
            if (!verdict.Status) {
                return ignore;
            }
        }
        return verdict;
    }
    if (kind == "probe") {
        return {IncomingAction::ReplySupported, std::nullopt};
    }
    if (kind == "request" && !collisions.empty()) {
        if (collisions.size() > manifest.Files.size()) {
            return ignore;
        }
        std::set<std::string> files;
        for (const auto& file : manifest.Files) {
            files.insert(batchfs::SlashedBatchPath(file.RelativePath));
        }
        std::set<std::string> named;
        for (const auto& c : collisions) {
            // One bad entry drops the whole request. An absent kind on either side compares
            // unequal to "file" and so counts as bad too.
            if (!c.RelativePath || !named.insert(*c.RelativePath).second || !files.contains(*c.RelativePath) ||
                c.IncomingKind != std::optional<std::string>("file") ||
                c.ExistingKind != std::optional<std::string>("file")) {
                return ignore;
            }
        }
        return {IncomingAction::ReplyReceivedAndDecision, std::nullopt};
    }
    return ignore;
}

}  // namespace receive_policy

// Fills the whole table from DestinationOf, so the state reached depends on the trigger alone. Of
// the 12 pairs, 3 are ignored (Reset in None, Inspect in Inspecting, Approve in Ready) and 9 are
// permitted.
ReceiveApprovalMachine::ReceiveApprovalMachine() {
    for (const auto state : {ReceiveApprovalState::None, ReceiveApprovalState::Inspecting,
                             ReceiveApprovalState::AwaitingConfirmation, ReceiveApprovalState::Ready}) {
        auto configuration = m_machine.Configure(state);
        for (const auto trigger :
             {ReceiveApprovalTrigger::Reset, ReceiveApprovalTrigger::Inspect, ReceiveApprovalTrigger::Approve}) {
            const auto destination = DestinationOf(trigger);
            if (destination == state) {
                configuration.Ignore(trigger);
            } else {
                configuration.Permit(trigger, destination);
            }
        }
    }
}

ReceiveApprovalState ReceiveApprovalMachine::DestinationOf(ReceiveApprovalTrigger trigger) {
    switch (trigger) {
        case ReceiveApprovalTrigger::Reset: return ReceiveApprovalState::None;
        case ReceiveApprovalTrigger::Inspect: return ReceiveApprovalState::Inspecting;
        case ReceiveApprovalTrigger::Approve: return ReceiveApprovalState::Ready;
    }
    return ReceiveApprovalState::None;
}

ReceiveApprovalState ReceiveApprovalMachine::State() const {
    std::lock_guard lock(m_mutex);
    return m_machine.State();
}

std::optional<ReceiveApprovalState> ReceiveApprovalMachine::Fire(ReceiveApprovalTrigger trigger) {
    std::lock_guard lock(m_mutex);
    if (!m_machine.CanFire(trigger)) {
        return std::nullopt;
    }
    // The state is read from m_machine directly because State() would lock the non-recursive
    // m_mutex a second time. Holding one lock throughout ties the result to this call's
    // transition, even if another thread fires straight afterwards.
    const ReceiveApprovalState before = m_machine.State();
    try {
        m_machine.Fire(trigger);
    } catch (const InvalidOperationException&) {
        spdlog::debug("[ReceivePolicy] Ignored an obsolete approval transition.");
        return std::nullopt;
    }
    const ReceiveApprovalState after = m_machine.State();
    // Approve in Inspecting returns Ready; Approve in Ready returns nullopt, so the caller has no
    // change to announce.
    return after != before ? std::optional(after) : std::nullopt;
}

}  // namespace brevantix
