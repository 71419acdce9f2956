#pragma once
// The answer of a session's owner to an offered batch. The default value is a refusal.
#include <cstdint>
#include <optional>
#include <string>

namespace brevantix {

struct FileOfferDecision {
    bool Accepted = false;
    std::optional<std::string> SaveFolder;
    std::optional<std::string> StagingFolderPath;
    std::int64_t ResumeOffset = 0;

    bool operator==(const FileOfferDecision&) const = default;
};

}  // namespace brevantix
