/*
 * Supplies a table of folder layouts with the verdict a deletion must reach for each. A store's
 * test calls make with a fresh root, records the returned path, runs its deletion and compares
 * what is left with the deleted flag. The accepted cases are real folders with the .bx_part_
 * prefix below root/save, reached without any link or "..".
 */
#pragma once
// Staging folders that a deletion may or may not remove, each below its own root whose save folder is root/save:
// shared by every store that deletes staging folders.
#include <filesystem>
#include <functional>
#include <vector>

#include "tests/testkit/temp_dir.hpp"

namespace brevantix::testing {

struct StagingDeletionCase {
    // Labels the case, for use in a failure message.
    const char* name;
    // Makes the case's files below `root` (its save folder is root/save); the staging path to record.
    std::function<std::filesystem::path(const std::filesystem::path& root)> make;
    // True when the deletion must remove the folder, false when it must leave it in place.
    bool deleted;
};

inline std::vector<StagingDeletionCase> StagingDeletionCases() {
    namespace fs = std::filesystem;
    // Returns the folder it filled, so a case can hand it straight back as the staging path. The
    // cases capture this lambda by copy because they outlive the function.
    const auto folderWithFile = [](const fs::path& folder) {
        testkit::WriteFile(folder / "part.bin", "data");
        return folder;
    };
    return {
        {"staging folder in the save folder", [=](const fs::path& r) { return folderWithFile(r / "save" / ".bx_part_x"); },
         true},
        {"staging folder one level down",
         [=](const fs::path& r) { return folderWithFile(r / "save" / "sub" / ".bx_part_x"); }, true},
        {"name without the prefix", [=](const fs::path& r) { return folderWithFile(r / "save" / "Photos"); }, false},
        {"outside the save folder", [=](const fs::path& r) { return folderWithFile(r / "outside" / ".bx_part_x"); },
         false},
        {"the save folder itself", [=](const fs::path& r) { return folderWithFile(r / "save"); }, false},
        {"climbs out with ..",
         [=](const fs::path& r) {
             folderWithFile(r / "outside" / ".bx_part_x");
             // The path passes through save before climbing out, so save has to exist for it to
             // resolve to the real folder outside.
             fs::create_directories(r / "save");
             return r / "save" / ".." / "outside" / ".bx_part_x";
         },
         false},
        {"a .. that stays inside",
         [=](const fs::path& r) {
             fs::create_directories(r / "save" / "sub");
             // This is the same folder as in the first case, which may be deleted; here the ".."
             // in the recorded path is enough to refuse it.
             folderWithFile(r / "save" / ".bx_part_x");
             return r / "save" / "sub" / ".." / ".bx_part_x";
         },
         false},
        {"link below the save folder to a folder outside",
         [=](const fs::path& r) {
             folderWithFile(r / "outside" / ".bx_part_x");
             fs::create_directories(r / "save");
             // By its text the returned path lies below save and has the right prefix; only
             // looking at hop itself shows that it leads outside.
             fs::create_directory_symlink(r / "outside", r / "save" / "hop");
             return r / "save" / "hop" / ".bx_part_x";
         },
         false},
        {"link below the save folder even to a folder inside",
         [=](const fs::path& r) {
             folderWithFile(r / "save" / "real" / ".bx_part_x");
             // The target is inside save, so comparing resolved locations would accept it; the
             // case demands refusal for the link alone.
             fs::create_directory_symlink(r / "save" / "real", r / "save" / "hop");
             return r / "save" / "hop" / ".bx_part_x";
         },
         false},
        {"the staging folder itself a link to a folder outside",
         [=](const fs::path& r) {
             folderWithFile(r / "outside" / "data");
             fs::create_directories(r / "save");
             // Here the last component is the link. Its name carries the prefix, while the folder
             // it points to does not.
             fs::create_directory_symlink(r / "outside" / "data", r / "save" / ".bx_part_x");
             return r / "save" / ".bx_part_x";
         },
         false},
    };
}

}  // namespace brevantix::testing
