/*
 * Turns remembered or picked folders into URIs and paths, and measures whether a destination can
 * take a transfer. Remembered picker folders are looked up on the blocking pool under a time
 * limit; transfer checks go to the same pool as an operation that the storage recovery runs.
 * LocalFolderLookup and ResolvePath are opposites: one escapes a path into a file URI, the other
 * decodes it. Many failures end as nothing or false with a log line, but AvailableSpace and
 * HasFreeSpaceForTransferAsync let theirs through.
 */
#include "app/utils/file_utils.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <random>
#include <string_view>

#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/when.hpp"
#include "engine/core/errors.hpp"
#include "engine/receive/transfer_storage_recovery.hpp"

namespace brevantix {

namespace {

// stat follows symbolic links, so a link to a directory counts. Any stat failure, denied access
// included, reads as "not a directory".
bool IsDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates and closes a file that never gets a name (O_TMPFILE), or, on file systems without it, a randomly named
// file that is removed at once. Throws IOException / UnauthorizedAccessException.
void ProbeWritable(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // These three codes are how open reports that O_TMPFILE is not supported here. Other errors,
    // such as denied access or a full disk, skip the fallback and are thrown below.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        std::random_device random;
        const std::string name =
            (std::filesystem::path(folder) / (".bx_probe_" + std::to_string(random()) + std::to_string(random())))
                .string();
        // O_EXCL makes the open fail if the name is already taken, so the unlink that follows
        // removes only a file created here.
        fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::unlink(name.c_str());
        }
    }
    if (fd < 0) {
        ThrowErrno("Could not create a file in " + folder, errno);
    }
    ::close(fd);
}

// The nearest existing ancestor of the absolute form of `path` (the path itself when it exists).
std::string NearestExisting(const std::string& path) {
    // Made absolute first so that the walk upwards ends at the root. With only /data present,
    // "/data/in/new" goes to "/data/in" and then "/data". A path whose existence cannot be
    // determined counts as missing and is passed over too.
    std::filesystem::path current = std::filesystem::absolute(path).lexically_normal();
    std::error_code error;
    while (!std::filesystem::exists(current, error) && current.has_parent_path() && current != current.root_path()) {
        current = current.parent_path();
    }
    return current.string();
}

std::int64_t FreeBytes(const std::string& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) {
        ThrowErrno("Could not read the free space of " + path, errno);
    }
    // f_bavail leaves out the blocks reserved for privileged users and is counted in units of
    // f_frsize: 1000 blocks of 4096 give 4096000 bytes. Both factors are widened before
    // multiplying.
    return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

// The -1 for a character that is no hexadecimal digit is what PercentDecode tests for.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string PercentDecode(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // An escape cut off by the end of the text, such as "%4", gets -1 and is rejected like
            // a bad digit. "%41" gives 4 * 16 + 1 = 65, the letter A. Decoded output is not
            // scanned again, so "%2541" becomes "%41".
            const int high = i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
            if (high < 0 || low < 0) {
                throw FormatException("Invalid percent escape in a URI.");
            }
            result.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            result.push_back(text[i]);
        }
    }
    return result;
}

// The jobs are named before they are awaited: GCC 12 destroys a capturing lambda written inside a co_await
// expression twice.
boost::asio::awaitable<std::optional<std::string>> LookupOnBlockingPoolAsync(PickerFolderLookup lookup,
                                                                             std::string path) {
    // The job owns its lookup and path, so it can go on running after the waiting caller has timed
    // out and left.
    auto job = [lookup = std::move(lookup), path = std::move(path)] { return lookup(path); };
    co_return co_await RunBlocking(std::move(job));
}

boost::asio::awaitable<bool> ProbeOnBlockingPoolAsync(std::string folder, std::int64_t requiredBytes,
                                                      TransferStorageRecovery* recovery, bool create) {
    auto job = [folder = std::move(folder), requiredBytes, recovery, create] {
        // The folder must exist before the probe can create a file in it. Without create there is
        // no probe, and a missing folder is measured through its nearest existing ancestor. The
        // recovery is held as a plain pointer and must outlive the job.
        if (create) {
            std::filesystem::create_directories(folder);
            ProbeWritable(folder);
        }
        return FileUtils::AvailableSpace(folder, recovery) >= requiredBytes;
    };
    co_return co_await RunBlocking(std::move(job));
}

// "file://" and the path with every byte outside the unreserved characters and "/" percent-escaped.
std::string ToFileUri(const std::string& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const char c : path) {
        // Unsigned, because isalnum is undefined for negative values and the shift below must
        // yield an index from 0 to 15. A space (0x20) becomes "%20".
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || std::string_view("-._~/").find(c) != std::string_view::npos) {
            uri.push_back(c);
        } else {
            uri.push_back('%');
            uri.push_back(kHex[byte >> 4]);
            uri.push_back(kHex[byte & 0xF]);
        }
    }
    return uri;
}

}  // namespace

std::optional<std::string> FileUtils::LocalFolderLookup(const std::string& path) {
    if (!IsDirectory(path)) {
        return std::nullopt;
    }
    return ToFileUri(std::filesystem::absolute(path).lexically_normal().string());
}

boost::asio::awaitable<std::optional<std::string>> FileUtils::GetPickerStartLocationAsync(std::string rememberedPath,
                                                                                          AppRuntime runtime) {
    co_return co_await ResolvePickerStartLocationAsync(&LocalFolderLookup, std::move(rememberedPath),
                                                       std::move(runtime));
}

boost::asio::awaitable<std::optional<std::string>> FileUtils::ResolvePickerStartLocationAsync(
    PickerFolderLookup lookup, std::string rememberedPath, AppRuntime runtime) {
    const std::string mapped = runtime.ResolvePickerFolder(rememberedPath);
    if (runtime.Profile() == WindowPresentationProfile::Desktop) {
        co_return co_await TryGetFolderAsync(std::move(lookup), mapped);
    }
    std::optional<std::string> root;
    // This call comes before the lookup is moved away below. A failure here is only logged, so the
    // remembered folder still gets its turn.
    try {
        root = lookup(ContainerPickerRoot);
    } catch (const std::exception& e) {
        spdlog::debug("Could not resolve the container picker root {}: {}", ContainerPickerRoot, e.what());
    }
    // The remembered folder is the root itself, so the answer already at hand is returned without
    // a second lookup.
    if (mapped == ContainerPickerRoot) {
        co_return root;
    }
    auto folder = co_await TryGetFolderAsync(std::move(lookup), mapped);
    co_return folder ? folder : root;
}

boost::asio::awaitable<std::optional<std::string>> FileUtils::TryGetFolderAsync(PickerFolderLookup lookup,
                                                                                std::string path) {
    const bool blank = path.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
    if (blank || !lookup) {
        co_return std::nullopt;
    }
    // The lookup may hang on a vanished mount: it keeps a blocking-pool thread, never the caller.
    auto lookupTask = SpawnTask(co_await boost::asio::this_coro::executor, LookupOnBlockingPoolAsync(lookup, path),
                                "picker folder lookup");
    std::optional<std::string> folder;
    std::exception_ptr failure;
    try {
        folder = co_await WaitAsync(lookupTask, LookupLimit);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Cancellation is passed on to the caller instead of being taken for a missing folder;
        // other standard exceptions end as nothing.
        try {
            std::rethrow_exception(failure);
        } catch (const OperationCanceledException&) {
            throw;
        } catch (const std::exception& e) {
            spdlog::debug("[FileUtils] No picker folder for {}: {}", path, e.what());
        }
    }
    co_return folder;
}

std::optional<std::string> FileUtils::ResolveFolderPath(const std::string& folder) {
    if (!folder.empty() && folder[0] == '/') {
        return folder;
    }
    return ResolvePath(folder);
}

std::optional<std::string> FileUtils::ResolvePath(const std::string& absoluteUri) {
    try {
        constexpr std::string_view scheme = "file:";
        // The length is checked first because std::equal reads as many characters from the URI as
        // the scheme has. Only the URI's side is lowered, so "FILE:" is accepted too.
        if (absoluteUri.size() < scheme.size() ||
            !std::equal(scheme.begin(), scheme.end(), absoluteUri.begin(),
                        [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
            throw FormatException("Not a file URI.");
        }
        std::string_view rest = std::string_view(absoluteUri).substr(scheme.size());
        if (rest.starts_with("//")) {
            rest.remove_prefix(2);
            const auto slash = rest.find('/');
            const std::string_view host = rest.substr(0, slash);
            if (!host.empty() && host != "localhost") {
                throw FormatException("A file URI of another host.");
            }
            rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
        }
        // Tested before decoding, so that a raw "?" or "#" is refused while a folder name
        // containing one, escaped as "%3F" or "%23", gets through.
        if (rest.empty() || rest[0] != '/' || rest.find_first_of("?#") != std::string_view::npos) {
            throw FormatException("Not an absolute local path.");
        }
        std::string path = PercentDecode(rest);
        // "%00" decodes to a NUL, at which system calls taking a C string would cut the path short
        // and act on a different folder.
        if (path.find('\0') != std::string::npos) {
            throw FormatException("A path with a NUL character.");
        }
        return path;
    } catch (const std::exception& e) {
        spdlog::error("[FileUtils] Failed to resolve path: {}", e.what());
        return std::nullopt;
    }
}

// Runs on the calling thread and without a recovery, so a hung mount blocks the caller, unlike
// CanWriteToTransferFolderAsync.
bool FileUtils::CanWriteToFolder(const std::string& folder, std::int64_t requiredBytes) {
    try {
        if (!IsDirectory(folder)) {
            return false;
        }
        ProbeWritable(folder);
        return FreeBytes(folder) >= requiredBytes;
    } catch (const std::exception& e) {
        spdlog::debug("[FileUtils] {} is not writable: {}", folder, e.what());
        return false;
    }
}

namespace {

// The check of a transfer folder under the recovery; errors propagate.
boost::asio::awaitable<bool> CheckTransferFolderAsync(std::string folder, std::int64_t requiredBytes,
                                                      TransferStorageRecovery& recovery, CancellationToken token,
                                                      bool create) {
    TransferStorageRecovery* const target = &recovery;
    // Each call builds a new awaitable from copied values, so the operation can be started more
    // than once. The token it receives is ignored: a probe already running on the pool does not
    // look at it.
    auto operation = [folder, requiredBytes, target, create](CancellationToken) {
        return ProbeOnBlockingPoolAsync(folder, requiredBytes, target, create);
    };
    std::vector<std::string> watched{folder};
    co_return co_await recovery.RunAsync(std::move(operation), std::move(watched), std::move(token));
}

}  // namespace

boost::asio::awaitable<bool> FileUtils::CanWriteToTransferFolderAsync(std::string folder, std::int64_t requiredBytes,
                                                                      TransferStorageRecovery& recovery,
                                                                      CancellationToken token) {
    // The failure is taken out of the handler before it is judged: no co_await inside a try block with temporaries.
    std::exception_ptr failure;
    bool writable = false;
    try {
        // The folder is passed as a copy because the log lines below still need it.
        writable = co_await CheckTransferFolderAsync(folder, requiredBytes, recovery, std::move(token), true);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_return writable;
    }
    // Only these three error types mean "not writable"; anything else leaves the coroutine from
    // this rethrow.
    try {
        std::rethrow_exception(failure);
    } catch (const IOException& e) {
        spdlog::warn("[FileUtils] Cannot write to {}: {}", folder, e.what());
    } catch (const UnauthorizedAccessException& e) {
        spdlog::warn("[FileUtils] Cannot write to {}: {}", folder, e.what());
    } catch (const std::filesystem::filesystem_error& e) {
        spdlog::warn("[FileUtils] Cannot write to {}: {}", folder, e.what());
    }
    co_return false;
}

boost::asio::awaitable<bool> FileUtils::HasFreeSpaceForTransferAsync(std::string folder, std::int64_t requiredBytes,
                                                                     TransferStorageRecovery& recovery,
                                                                     CancellationToken token) {
    // With create false nothing is written, so a folder with enough room gives true even if it is
    // read-only.
    co_return co_await CheckTransferFolderAsync(std::move(folder), requiredBytes, recovery, std::move(token), false);
}

std::int64_t FileUtils::AvailableSpace(const std::string& folder, ITransferStorageRecovery* recovery) {
    if (recovery != nullptr) {
        // A known root is measured directly, so if it has vanished the call throws. Walking up
        // from a missing /mnt/usb would instead stop at /mnt and report the space of another disk.
        if (const auto identity = recovery->GetIdentity(folder);
            identity && identity->Root && !identity->Root->empty()) {
            return FreeBytes(*identity->Root);
        }
    }
    return FreeBytes(NearestExisting(folder));
}

}  // namespace brevantix
