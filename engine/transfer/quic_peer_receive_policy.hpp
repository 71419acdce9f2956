#pragma once
// The receive-policy state a QuicPeer holds for the offer being negotiated, and the access to the session's
// batch that the policy needs from the batch flow.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/async/cancellation.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/text/utf.hpp"
#include "engine/receive/receive_collisions.hpp"
#include "engine/transfer/receive_policy_exchange.hpp"
#include "engine/batch/receive_storage_policy.hpp"
#include "engine/batch/transfer_records.hpp"
#include "engine/batch/file_transfer_status.hpp"
#include "engine/batch/virtual_batch_map.hpp"

namespace brevantix {

// An asynchronous check of offered paths: completes when they are acceptable, throws otherwise.
using ValidateReceivePathsHook = std::function<boost::asio::awaitable<void>(const NetworkManifest&, CancellationToken)>;

// What the receive policy reads and changes of the session's batch; the session installs its own at construction.
struct ReceivePolicyBatchAccess {
    // The current attempt id: the transfer id of the offer being sent or received; none outside an attempt.
    std::function<std::optional<std::string>()> AttemptId;
    // The local batch: the sender's manifest while sending, the receiver's current (reduced) manifest otherwise.
    std::function<std::optional<NetworkManifest>()> LocalManifest;
    // Drops top-level items from the offer being negotiated (the session's RejectReceiverTopLevelItems).
    std::function<void(const std::vector<std::string>&)> RejectTopLevelItems;
    // Records the rejection status the peer reported (the session's LastReceiveRejection).
    std::function<void(FileTransferStatus)> RecordRejection;
    // The save folder of the accepted offer decision.
    std::function<std::optional<std::string>()> AcceptedSaveFolder;
};

// Guarded by its own mutex; the approval machine has its own lock.
struct QuicPeerReceivePolicyState {
    mutable std::mutex Mutex;
    std::optional<std::string> Destination;
    ReceiveStoragePolicy Policy = ReceiveStoragePolicy::Rename;
    std::map<std::string, ApprovedReceiveOverwrite, OrdinalLessComparer> Approved;
    ValidateReceivePathsHook ValidatePaths;
    ReceivePolicyBatchAccess Batch;
    std::optional<ReceivePolicyNotice> LastNotice;
    ReceiveApprovalMachine Approval;
    // Handlers of "RECEIVE_POLICY:" texts that were handed on and have not finished, and the completion the
    // last of them sets; present only while the count is above zero.
    int HandlersRunning = 0;
    std::optional<TaskCompletionSource<void>> HandlersIdle;
};

}  // namespace brevantix
