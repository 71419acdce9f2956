/*
 * Turns transfer states into names and back through one shared table, and builds new download
 * requests with a resume map already in place.
 */
#include "engine/hub/hub_transfer_records.hpp"

#include <array>
#include <utility>

namespace brevantix {

namespace {

using L = HubTransferLifecycle;

// Stored rows keep these names, so a renamed entry no longer parses from old rows. With fewer than
// 16 rows, the rest would be Queued with an empty name, and parsing "" would yield Queued.
constexpr std::array<std::pair<L, std::string_view>, 16> kLifecycleNames = {{
    {L::Queued, "Queued"},
    {L::Preparing, "Preparing"},
    {L::PreChecking, "PreChecking"},
    {L::AwaitingApproval, "AwaitingApproval"},
    {L::Transferring, "Transferring"},
    {L::Paused, "Paused"},
    {L::Finalizing, "Finalizing"},
    {L::PostProcessing, "PostProcessing"},
    {L::Completed, "Completed"},
    {L::CancelledByUser, "CancelledByUser"},
    {L::CancelledByOwner, "CancelledByOwner"},
    {L::Failed, "Failed"},
    {L::Deferring, "Deferring"},
    {L::ReadyToResume, "ReadyToResume"},
    {L::Cancelling, "Cancelling"},
    {L::Gathering, "Gathering"},
}};

}  // namespace

std::string_view EnumName(HubTransferLifecycle value) {
    for (const auto& [member, name] : kLifecycleNames) {
        if (member == value) {
            return name;
        }
    }
    return {};
}

std::optional<HubTransferLifecycle> ParseHubTransferLifecycle(std::string_view name) {
    for (const auto& [member, memberName] : kLifecycleNames) {
        if (memberName == name) {
            return member;
        }
    }
    return std::nullopt;
}

HubDownloadRequest HubDownloadRequest::Create() {
    HubDownloadRequest request;
    // The defaulted == compares shared_ptr members by address, so two requests made here are
    // unequal even with both maps empty.
    request.ResumeTransfers = std::make_shared<const HubResumeTransferMap>();
    return request;
}

}  // namespace brevantix
