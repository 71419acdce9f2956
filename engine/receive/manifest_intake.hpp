#pragma once
// The receiver's rules for what a peer sends and where staged items go: manifest intake, the one path
// rule set, staging folder names, moves to names that do not exist yet, and the sender's last source
// check before streaming.
#include <exception>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "engine/batch/virtual_batch_map.hpp"

namespace brevantix {

class ManifestIntake {
public:
    // Largest number of entries accepted in one manifest.
    static constexpr size_t kMaxManifestEntries = 1'000'000;

    // Reads and validates an offered manifest into the receiver's map (AbsolutePath empty). Member names
    // match exactly. Unsafe or inconsistent content fails with SecurityException; text that is not JSON,
    // members of the wrong kind and dates that do not parse fail with JsonException; a missing member with
    // KeyNotFoundException; a Files member that is no array with InvalidOperationException.
    static VirtualBatchMap DeserializeManifest(std::string_view json);

    // Throws SecurityException naming the broken rule; nothing for a safe relative path.
    static void ValidateRelativePath(std::string_view relativePath);

    static std::string GetStagingFolderName(std::string_view batchId);

    // Moves source to destination, or to "name (n).ext" (n up to 10,000, then "name_xxxxxxxx.ext") when
    // the name is taken. Never replaces: renameat2 with RENAME_NOREPLACE; other failures (EXDEV included)
    // are thrown as their errno kinds.
    static std::string MoveToUniqueDestination(const std::string& source, const std::string& destination, bool isFile,
                                               const std::function<void(const std::string&)>& onCandidate = {});

    // The first source file of the sender's map that is missing, changed, modified or cannot be opened for
    // shared reading, as a SenderFileChangedException, SenderFileLockedException or SenderFileUnreadableException; null when all pass. A stop
    // request ends the check with OperationCanceledException.
    static std::exception_ptr VerifyBatchIntegrity(const VirtualBatchMap* senderMap, std::stop_token cancel = {});
};

}  // namespace brevantix
