/*
 * Decides whether a path may be handed on for deletion as a staging folder, and resolves it if so.
 * The entry point makes the path absolute and normalised and ends early when nothing is there; the
 * helper then applies its refusals, first on the spelling of the path, then on what the disk
 * holds. The first rule that fails throws.
 */
#include "engine/receive/staging_folder_check.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "engine/core/errors.hpp"

namespace brevantix {

namespace {

namespace fs = std::filesystem;

// Refuses unless `folder` (absolute, normalised) is a staging folder strictly inside `saveFolder`, reached without
// any symbolic link below the save folder.
fs::path CheckStagingFolder(const fs::path& raw, const fs::path& folder, const std::string& saveFolder) {
    const auto refuse = [&](const std::string& why) {
        throw UnauthorizedAccessException("Refused to delete " + raw.string() + ": " + why);
    };
    if (!folder.filename().string().starts_with(kStagingFolderPrefix)) refuse("it is not a staging folder");
    // Looks at the raw path because normalising has already folded every ".." away in `folder`.
    for (const auto& part : raw) {
        if (part == "..") refuse("the path climbs out with \"..\"");
    }
    if (saveFolder.empty()) refuse("the transfer has no save folder");
    const fs::path save = fs::absolute(saveFolder).lexically_normal();
    std::error_code missing;
    const fs::path resolvedSave = fs::canonical(save, missing);
    if (missing) refuse("its save folder " + saveFolder + " cannot be resolved");
    // The record may spell the save folder itself through a link: match either spelling.
    fs::path base;
    for (const fs::path& candidate : {save, resolvedSave}) {
        // For the save folder /data/in, the path /data/in/x gives "x", while /data/other gives
        // "../other" and is passed over.
        const fs::path relative = folder.lexically_relative(candidate);
        if (!relative.empty() && *relative.begin() != ".." && relative != ".") {
            base = candidate;
            break;
        }
    }
    if (base.empty()) refuse("it is not inside the save folder " + saveFolder);
    fs::path walked = base;
    // Checks one segment at a time from the save folder down, since canonical() below would follow
    // a link silently.
    for (const auto& part : folder.lexically_relative(base)) {
        walked /= part;
        if (fs::is_symlink(fs::symlink_status(walked))) refuse(walked.string() + " is a symbolic link");
    }
    const fs::path resolved = fs::canonical(folder);
    const fs::path inside = resolved.lexically_relative(resolvedSave);
    if (inside.empty() || *inside.begin() == ".." || inside == ".") {
        refuse("it resolves outside the save folder " + saveFolder);
    }
    if (!fs::is_directory(fs::symlink_status(resolved))) refuse("it is not a folder");
    return resolved;
}

}  // namespace

std::optional<fs::path> ResolveStagingFolderForDeletion(const std::string& path, const std::string& saveFolder) {
    const fs::path raw = fs::absolute(path);
    fs::path folder = raw.lexically_normal();
    // A trailing slash leaves an empty last segment, which would fail the name check; "/s/x/"
    // becomes "/s/x".
    if (!folder.has_filename()) folder = folder.parent_path();
    struct stat st {};
    // lstat does not follow a final link, so a dangling link still counts as present and reaches
    // the checks.
    if (::lstat(folder.c_str(), &st) != 0) {
        // Nothing on disk to delete.
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        ThrowErrno("lstat " + folder.string(), errno);
    }
    return CheckStagingFolder(raw, folder, saveFolder);
}

}  // namespace brevantix
