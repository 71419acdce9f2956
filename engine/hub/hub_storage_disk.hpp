#pragma once
// Reads of linked storage: one path, or the entries of one folder. IHubStorageFileSystem is the seam through
// which the storage reader reaches the disk; HubStorageDisk is the real disk.
//
// Failures are thrown by errno kind (ThrowErrno): access refused is UnauthorizedAccessException, a missing
// path FileNotFoundException (an IOException), every other failure IOException; a blank path or one holding a
// null character is refused with ArgumentException before the disk is asked. Symbolic links inside a
// listed folder are never followed and never listed, nor are pipes, sockets and devices: only files and folders.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/hub/hub_storage_entry.hpp"

namespace brevantix {

// Thread-safety: implementations are called from several blocking-pool threads at once.
class IHubStorageFileSystem {
public:
    virtual ~IHubStorageFileSystem() = default;
    // The facts of the path (made absolute), or none when nothing exists there.
    virtual std::optional<HubStorageEntry> ReadPath(const std::string& path) = 0;
    // The folder's entries in the order the file system gives them, links left out; a missing folder throws.
    virtual std::vector<HubStorageEntry> ListDirectory(const std::string& path) = 0;
};

class HubStorageDisk final : public IHubStorageFileSystem {
public:
    // The shared real disk.
    static const std::shared_ptr<HubStorageDisk>& Instance();

    // Follows a link at the path itself (the owner linked that path). A folder's HasChildren reads at most
    // its first entry.
    std::optional<HubStorageEntry> ReadPath(const std::string& path) override { return Read(path); }
    std::vector<HubStorageEntry> ListDirectory(const std::string& path) override { return List(path); }

    static std::optional<HubStorageEntry> Read(const std::string& path);
    // Each entry is described by lstat: folders with Length 0 and HasChildren true, files with their size.
    // An entry that vanishes between the listing and its lstat is left out.
    static std::vector<HubStorageEntry> List(const std::string& path);
    // Visits the folder's files and folders (never symbolic links), in file-system order, until `visit` answers
    // true; the kind comes from the directory entry (lstat only where the file system does not tell), so no
    // other facts are read. Opening or reading the folder throws as List does.
    static void Walk(const std::string& path,
                     const std::function<bool(std::string_view name, const std::string& fullPath, bool isDirectory)>&
                         visit);
    // Opens the folder and reads at most its first entry: true when it holds any entry of any kind.
    static bool HasAnyEntry(const std::string& path);
    // Whether a directory (or, with wantDirectory false, a non-directory) exists at the path, links followed;
    // any failure answers false.
    static bool Exists(const std::string& path, bool wantDirectory);
};

}  // namespace brevantix
