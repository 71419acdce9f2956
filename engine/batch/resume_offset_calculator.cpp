/*
 * InspectCore first validates the whole manifest and resolves each entry to a target path, then
 * looks the targets up in manifest order to find how far the staged bytes reach without a gap.
 * Inspect wraps it and turns the exception kinds it catches into an Invalid result. Restore works
 * apart from both: it matches saved entries to freshly scanned items by normalised path and gives
 * up at the first mismatch.
 */
#include "engine/batch/resume_offset_calculator.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "engine/core/errors.hpp"
#include "engine/batch/batch_file_system.hpp"
#include "engine/batch/normal_relative_path.hpp"
#include "engine/core/text/white_space.hpp"

namespace brevantix {

namespace {

// Turns backslashes into slashes and strips slashes from both ends, so \a\b/ becomes a/b, and a
// path of slashes alone becomes empty. Segments such as .. stay as they are.
std::string Normalize(std::string_view p) {
    std::string s(p);
    std::replace(s.begin(), s.end(), '\\', '/');
    size_t b = s.find_first_not_of('/');
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of('/') - b + 1);
}

// Answers as stat(2) on a full path would, looking consecutive files of one folder up from a handle on that folder:
// the path above them is walked once per folder instead of once per file.
class FolderStat {
public:
    // 0, or the errno stat(2) gives for `path`.
    int Stat(const std::string& path, struct stat& st) {
        const size_t slash = path.find_last_of('/');
        if (slash == std::string::npos || slash == 0) return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
        const std::string_view folder(path.data(), slash);
        if (!m_opened || folder != m_folder) {
            m_folder.assign(folder);
            m_handle.Reset();
            m_error = 0;
            m_opened = true;
            const int fd = ::open(m_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0)
                m_error = errno;
            else
                m_handle = batchfs::UniqueFd(fd);
        }
        // A failed open is remembered with the folder, so further files of that folder get the
        // same errno without another attempt.
        if (m_error != 0) return m_error;
        return ::fstatat(m_handle.Get(), path.c_str() + slash + 1, &st, 0) == 0 ? 0 : errno;
    }

private:
    bool m_opened = false;
    std::string m_folder;
    batchfs::UniqueFd m_handle;
    int m_error = 0;  // of opening m_folder
};

ResumeInspectionResult InspectCore(const NetworkManifest& manifest, const std::string& stagingPath) {
    using R = ResumeOffsetCalculator;
    if (manifest.TotalVirtualBytes < 0) return R::Invalid("Manifest total byte count is negative.");
    if (IsBlank(stagingPath)) return R::Invalid("Staging folder path is missing.");
    std::string root = batchfs::FullPath(stagingPath);
    // The trailing slash makes the prefix test below end at a folder boundary: with root /s/in/
    // the target /s/inbox/a does not pass.
    if (root.back() != '/') root.push_back('/');

    std::vector<std::string> targets;
    targets.reserve(manifest.Files.size());
    std::unordered_set<std::string> taken;
    taken.reserve(manifest.Files.size());
    int64_t expected = 0;
    for (size_t i = 0; i < manifest.Files.size(); ++i) {
        const auto& f = manifest.Files[i];
        const auto q = [&f] { return "'" + f.RelativePath + "'"; };
        if (IsBlank(f.RelativePath) || f.RelativePath.front() == '/')
            return R::Invalid("Manifest file entry " + std::to_string(i) + " has an unsafe path.");
        if (f.Length < 0) return R::Invalid("Manifest file " + q() + " has a negative length.");
        // Ranges must follow each other from 0 without holes: lengths 10, 0 and 5 need 0-10, 10-10
        // and 10-15. Only then can a single offset describe the progress of the whole batch.
        if (f.VirtualStartByte != expected)
            return R::Invalid("Manifest file " + q() + " does not start at the expected offset.");
        int64_t sum = 0;
        if (__builtin_add_overflow(expected, f.Length, &sum))
            return R::Invalid("Manifest file " + q() + " overflows the virtual range.");
        if (sum != f.VirtualEndByte) return R::Invalid("Manifest file " + q() + " has an inconsistent virtual range.");
        // A path already in normal form is joined as it is; only others go through the normalisation.
        std::string relative = batchfs::SlashedBatchPath(f.RelativePath);
        std::string target =
            batchfs::IsNormalRelativePath(relative) ? root + relative : batchfs::FullPath(root + relative);
        // The prefix test catches a path whose .. segments lead out of the root, the size test one
        // that leaves nothing after it.
        if (target.compare(0, root.size(), root) != 0 || target.size() == root.size())
            return R::Invalid("Manifest file " + q() + " escapes the staging folder.");
        // Targets are compared after normalisation, so a/b and a/./b count as the same file.
        if (!taken.insert(target).second) return R::Invalid("Manifest path " + q() + " is duplicated.");
        targets.push_back(std::move(target));
        expected = sum;
    }
    if (expected != manifest.TotalVirtualBytes)
        return R::Invalid("Manifest total byte count does not match its file ranges.");

    // gap is set at the first file with missing bytes and stays set; stagedEnd is the virtual end
    // of the unbroken staged data. With lengths 10 and 20 and staged sizes 10 and 5, stagedEnd
    // becomes 15 and the result is Resumable at 15.
    bool gap = false;
    bool complete = true;
    int64_t stagedEnd = 0;
    FolderStat status;
    for (size_t i = 0; i < manifest.Files.size(); ++i) {
        const auto& f = manifest.Files[i];
        const std::string& target = targets[i];
        if (IsDirectoryMarkerPath(f.RelativePath)) {
            // A marker entry is judged by its parent folder alone; a missing folder rules out
            // Complete but opens no gap in the bytes.
            std::string folder = batchfs::ParentOf(target);
            struct stat st {};
            if (folder.empty() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) complete = false;
            continue;
        }
        struct stat st {};
        if (const int err = status.Stat(target, st); err != 0) {
            // ENOENT and ENOTDIR mean that nothing is staged at this path yet. Any other errno
            // leaves the size unknown, so it is thrown.
            if (err != ENOENT && err != ENOTDIR) ThrowErrno("stat '" + target + "'", err);
            // An absent zero-length file lacks no bytes, so later files can still extend
            // stagedEnd.
            if (f.Length > 0) gap = true;
            complete = false;
            continue;
        }
        if (S_ISDIR(st.st_mode))
            return R::Invalid("Staged path '" + f.RelativePath + "' is a directory instead of a file.");
        const int64_t size = static_cast<int64_t>(st.st_size);
        if (size > f.Length) return R::Invalid("Staged file '" + f.RelativePath + "' is larger than its manifest length.");
        if (f.Length == 0) continue;
        if (gap) {
            // One offset can only describe an unbroken prefix, so bytes after a gap make the
            // result Invalid, while an empty file there is accepted.
            if (size > 0) return R::Invalid("Staged file '" + f.RelativePath + "' contains data after a gap.");
            complete = false;
            continue;
        }
        stagedEnd = f.VirtualStartByte + size;
        if (size != f.Length) {
            gap = true;
            complete = false;
        }
    }
    // Complete is tested before the offset, so a batch of zero-length files that are all present
    // gives Complete with offset 0 rather than None.
    if (complete) return {ResumeInspectionStatus::Complete, manifest.TotalVirtualBytes, std::nullopt};
    if (stagedEnd > 0) return {ResumeInspectionStatus::Resumable, stagedEnd, std::nullopt};
    return {ResumeInspectionStatus::None, 0, std::nullopt};
}

}  // namespace

ResumeInspectionResult ResumeOffsetCalculator::Inspect(const NetworkManifest& manifest, const std::string& stagingPath) {
    try {
        return InspectCore(manifest, stagingPath);
    } catch (const IOException& e) {
        return Invalid(e.what());
    } catch (const UnauthorizedAccessException& e) {
        return Invalid(e.what());
    } catch (const ArgumentException& e) {
        return Invalid(e.what());
    } catch (const std::overflow_error& e) {
        return Invalid(e.what());
    }
}

SnapshotRestoreResult SnapshotResume::Restore(const std::vector<TransferItem>& currentItems,
                                              const NetworkManifest& saved) {
    std::unordered_map<std::string, const TransferItem*> byPath;
    // When two items normalise to the same path, the later one replaces the earlier. The map holds
    // pointers into currentItems, not copies.
    for (const auto& item : currentItems) byPath[Normalize(item.RelativePath)] = &item;
    SnapshotRestoreResult result;
    auto fail = [](std::string path, std::string reason) {
        return SnapshotRestoreResult{{}, std::move(path), std::move(reason)};
    };
    for (const auto& f : saved.Files) {
        std::string path = Normalize(f.RelativePath);
        auto it = byPath.find(path);
        if (it == byPath.end()) {
            // A marker without a match is skipped, so Items can hold fewer entries than
            // saved.Files even on success.
            if (IsDirectoryMarkerPath(path)) continue;
            return fail(path, "'" + path + "' no longer exists in the project. Restart the transfer to use the current files.");
        }
        if (it->second->Length != f.Length)
            return fail(path, "'" + path + "' changed size since the transfer was saved. Restart the transfer.");
        if (it->second->LastWriteTimeUtc != f.LastWriteTimeUtc.UtcTicks())
            return fail(path, "'" + path + "' was modified since the transfer was saved. Restart the transfer.");
        result.Items.push_back(*it->second);
    }
    return result;
}

}  // namespace brevantix
