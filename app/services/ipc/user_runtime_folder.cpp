/*
 * Chooses the folder in which one user's instances keep their sockets, and checks whose those
 * sockets are. Resolve prefers the session's runtime directory and falls back to a folder under
 * /tmp, which it inspects before handing it out. The two removal functions build on the smaller
 * checks: one deletes after an owner test and a trial connect, the other after comparing device
 * and inode.
 */
#include "app/services/ipc/user_runtime_folder.hpp"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "engine/receive/sha256_hex.hpp"

namespace brevantix {

RuntimeFolderResult UserRuntimeFolder::Resolve(const EnvironmentLookup& environment) {
    RuntimeFolderResult result;
    if (const auto runtime = environment("XDG_RUNTIME_DIR"); runtime && runtime->starts_with('/')) {
        std::string folder = *runtime;
        while (folder.size() > 1 && folder.ends_with('/')) {
            folder.pop_back();
        }
        if (FitsSockets(folder)) {
            result.Candidate = folder;
            result.Folder = folder;
            return result;
        }
        // Too deep for a socket's address: the private folder below serves instead.
    }
    const std::string folder = "/tmp/brevantix-" + std::to_string(getuid());
    result.Candidate = folder;
    // An existing folder is no error yet: the checks below decide whether it may be used.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        result.Problem = RuntimeFolderProblem::CannotCreate;
        result.Errno = errno;
        return result;
    }
    struct stat info {};
    // lstat does not follow links, so a link under this name fails the folder test even when it
    // points to a folder of ours.
    if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid()) {
        result.Problem = RuntimeFolderProblem::NotOwnFolder;
        return result;
    }
    if ((info.st_mode & 0777) != 0700 && chmod(folder.c_str(), 0700) != 0) {
        result.Problem = RuntimeFolderProblem::CannotMakePrivate;
        return result;
    }
    result.Folder = folder;
    return result;
}

bool UserRuntimeFolder::FitsSocketAddress(const std::string& path) {
    return path.size() < sizeof(sockaddr_un::sun_path);
}

bool UserRuntimeFolder::FitsSockets(const std::string& folder) {
    // Adds the slash and 40 characters: with a 108-byte sun_path, a folder of at most 66 bytes
    // passes, since 66 + 1 + 40 = 107 leaves room for the terminating zero.
    return FitsSocketAddress(folder + "/" + std::string(LongestSocketName, 'x'));
}

std::string UserRuntimeFolder::UserHash() {
    std::string name = std::to_string(geteuid());
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit; 16384 bytes serve then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A failed lookup and a missing entry both keep the uid's text as the name to hash.
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name) {
        name = found->pw_name;
    }
    return Sha256Hex::Of(name).substr(0, 12);
}

std::optional<uid_t> UserRuntimeFolder::PeerUid(int socketFd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        return std::nullopt;
    }
    return credentials.uid;
}

bool UserRuntimeFolder::IsOwnPeer(int socketFd) {
    const auto uid = PeerUid(socketFd);
    return uid && *uid == getuid();
}

bool UserRuntimeFolder::IsOwnSocketFile(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == getuid();
}

bool UserRuntimeFolder::Answers(const std::string& path, std::chrono::milliseconds limit) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    // A blocking local connect waits for room in a full backlog at most the send time-out.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
    // A limit of 1,500 ms becomes 1 s and 500,000 µs. Zero in both fields would mean no time-out
    // at all.
    timeval timeout{static_cast<time_t>(micros / 1'000'000), static_cast<suseconds_t>(micros % 1'000'000)};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

bool UserRuntimeFolder::RemoveStaleSocket(const std::string& path, std::chrono::milliseconds limit) {
    // The owner test comes first, so no connection is tried at a path that is not our socket.
    if (!IsOwnSocketFile(path) || Answers(path, limit)) {
        return false;
    }
    return unlink(path.c_str()) == 0;
}

std::optional<FileIdentity> UserRuntimeFolder::IdentityOf(const std::string& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return FileIdentity{info.st_dev, info.st_ino};
}

bool UserRuntimeFolder::RemoveIfSame(const std::string& path, const FileIdentity& identity) {
    // A file that has vanished has no identity, compares unequal and gives false without an
    // unlink.
    return IdentityOf(path) == identity && unlink(path.c_str()) == 0;
}

}  // namespace brevantix
