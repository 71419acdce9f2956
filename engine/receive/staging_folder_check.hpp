#pragma once
// The check every deletion of a staging folder passes first, whoever stored the path.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brevantix {

// Staging folders are named ".bx_part_" followed by the batch id.
inline constexpr std::string_view kStagingFolderPrefix = ".bx_part_";

// The resolved staging folder at `path`, ready to delete, or none when nothing exists there. Throws
// UnauthorizedAccessException (touching nothing) unless the last segment starts with ".bx_part_", the path has no
// "..", no segment below `saveFolder` is a symbolic link, and the folder resolves to a folder strictly inside the
// resolved `saveFolder`. Other failures to read the path throw as I/O errors.
std::optional<std::filesystem::path> ResolveStagingFolderForDeletion(const std::string& path,
                                                                      const std::string& saveFolder);

}  // namespace brevantix
