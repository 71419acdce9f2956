#include "engine/batch/resume_offset_calculator.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <unordered_map>

#include "engine/core/errors.hpp"
#include "engine/batch/batch_file_system.hpp"
#include "engine/core/text/white_space.hpp"

namespace brevantix {

namespace {

std::string Normalize(std::string_view p) {
    std::string s(p);
    std::replace(s.begin(), s.end(), '\\', '/');
    size_t b = s.find_first_not_of('/');
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of('/') - b + 1);
}

ResumeInspectionResult InspectCore(const NetworkManifest& manifest, const std::string& stagingPath) {
    using R = ResumeOffsetCalculator;
    if (manifest.TotalVirtualBytes < 0) return R::Invalid("Manifest total byte count is negative.");
    if (IsBlank(stagingPath)) return R::Invalid("Staging folder path is missing.");
    std::string root = batchfs::FullPath(stagingPath);
    if (root.back() != '/') root.push_back('/');

    std::vector<std::string> targets;
    std::set<std::string> taken;
    int64_t expected = 0;
    for (size_t i = 0; i < manifest.Files.size(); ++i) {
        const auto& f = manifest.Files[i];
        const std::string q = "'" + f.RelativePath + "'";
        if (IsBlank(f.RelativePath) || f.RelativePath.front() == '/')
            return R::Invalid("Manifest file entry " + std::to_string(i) + " has an unsafe path.");
        if (f.Length < 0) return R::Invalid("Manifest file " + q + " has a negative length.");
        if (f.VirtualStartByte != expected) return R::Invalid("Manifest file " + q + " does not start at the expected offset.");
        int64_t sum = 0;
        if (__builtin_add_overflow(expected, f.Length, &sum))
            return R::Invalid("Manifest file " + q + " overflows the virtual range.");
        if (sum != f.VirtualEndByte) return R::Invalid("Manifest file " + q + " has an inconsistent virtual range.");
        std::string target = batchfs::FullPath(root + batchfs::SlashedBatchPath(f.RelativePath));
        if (target.compare(0, root.size(), root) != 0 || target.size() == root.size())
            return R::Invalid("Manifest file " + q + " escapes the staging folder.");
        if (!taken.insert(target).second) return R::Invalid("Manifest path " + q + " is duplicated.");
        targets.push_back(std::move(target));
        expected = sum;
    }
    if (expected != manifest.TotalVirtualBytes)
        return R::Invalid("Manifest total byte count does not match its file ranges.");

    bool gap = false;
    bool complete = true;
    int64_t stagedEnd = 0;
    for (size_t i = 0; i < manifest.Files.size(); ++i) {
        const auto& f = manifest.Files[i];
        const std::string& target = targets[i];
        if (IsDirectoryMarkerPath(f.RelativePath)) {
            std::string folder = batchfs::ParentOf(target);
            struct stat st {};
            if (folder.empty() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) complete = false;
            continue;
        }
        struct stat st {};
        if (::stat(target.c_str(), &st) != 0) {
            if (errno != ENOENT && errno != ENOTDIR) ThrowErrno("stat '" + target + "'", errno);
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
    for (const auto& item : currentItems) byPath[Normalize(item.RelativePath)] = &item;
    SnapshotRestoreResult result;
    auto fail = [](std::string path, std::string reason) {
        return SnapshotRestoreResult{{}, std::move(path), std::move(reason)};
    };
    for (const auto& f : saved.Files) {
        std::string path = Normalize(f.RelativePath);
        auto it = byPath.find(path);
        if (it == byPath.end()) {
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
