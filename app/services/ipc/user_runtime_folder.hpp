#pragma once
// The per-user folder of the local pipes between instances of one user: the single-instance pipe's sockets, the
// host election's lock file and the hub broker's socket all live in it. Also the checks those endpoints share: the
// peer's uid on a connected local socket, whether a socket file is ours, and removing a socket file only while it
// is still the inode its owner created.
//
// Thread-safety: every function may be called from any thread.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "app/utils/environment.hpp"

namespace brevantix {

// Why no folder could be used.
enum class RuntimeFolderProblem { None, CannotCreate, NotOwnFolder, CannotMakePrivate };

struct RuntimeFolderResult {
    std::optional<std::string> Folder{};  // without a trailing "/"; none on a problem
    std::string Candidate{};              // the folder that was tried
    RuntimeFolderProblem Problem = RuntimeFolderProblem::None;
    int Errno = 0;                        // of CannotCreate
};

// The identity of a file, to recognise the socket file one created after others may have replaced it.
struct FileIdentity {
    dev_t Device = 0;
    ino_t Inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

class UserRuntimeFolder {
public:
    // "$XDG_RUNTIME_DIR" when that is an absolute path short enough for the sockets' paths (FitsSockets), else
    // "/tmp/brevantix-<uid>" created 0700; refused when that folder is a link, not a folder, not ours, or cannot be
    // made private. Logs nothing: callers say what is off.
    static RuntimeFolderResult Resolve(const EnvironmentLookup& environment = ProcessEnvironment());

    // The longest file name of a socket in the folder ("brevantix-hub-broker-" and a 12-character hash), with room.
    static constexpr std::size_t LongestSocketName = 40;
    // Whether a socket named up to LongestSocketName fits a local socket address under `folder`.
    static bool FitsSockets(const std::string& folder);
    // Whether `path` fits a local socket address (with its terminating zero).
    static bool FitsSocketAddress(const std::string& path);

    // The first 12 characters of the upper-case hexadecimal SHA-256 of the effective user's name (the uid in
    // decimal when the user database has no name for it). Every instance of one user computes the same text.
    static std::string UserHash();

    // The uid of the peer of a connected local socket (SO_PEERCRED), or none when it cannot be read.
    static std::optional<uid_t> PeerUid(int socketFd);
    // Whether the peer runs as this process's real user.
    static bool IsOwnPeer(int socketFd);

    // Whether `path` is a socket file (not a link) of this user, so that a stale one may be removed.
    static bool IsOwnSocketFile(const std::string& path);
    // Whether anybody accepts a connection at `path` within `limit`.
    static bool Answers(const std::string& path, std::chrono::milliseconds limit);
    // Removes `path` when it is an own socket file that nobody answers on (a crashed instance left it).
    static bool RemoveStaleSocket(const std::string& path, std::chrono::milliseconds limit);

    static std::optional<FileIdentity> IdentityOf(const std::string& path);
    // Unlinks `path` only while it is still the file of `identity`; false when it was left.
    static bool RemoveIfSame(const std::string& path, const FileIdentity& identity);
};

}  // namespace brevantix
