#pragma once
// File routines of the view models: where pickers open, how a picked folder becomes a local path, and whether a
// destination folder can be written and has room for a transfer. Stateless; safe from any thread.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/utils/app_runtime.hpp"
#include "engine/core/async/cancellation.hpp"

namespace brevantix {

class TransferStorageRecovery;
class ITransferStorageRecovery;

// A picker-folder lookup: the folder a picker can open in (its URI), or nothing. It may block on a hung mount.
using PickerFolderLookup = std::function<std::optional<std::string>(const std::string& path)>;

class FileUtils {
public:
    // A picker never waits longer than this for a remembered folder.
    static constexpr std::chrono::milliseconds LookupLimit{250};
    static constexpr const char* ContainerPickerRoot = "/my-stuff";

    // The lookup of local folders: the file URI (percent-escaped) of an existing folder, or nothing.
    static std::optional<std::string> LocalFolderLookup(const std::string& path);

    // ResolvePickerStartLocationAsync with the local lookup.
    static boost::asio::awaitable<std::optional<std::string>> GetPickerStartLocationAsync(
        std::string rememberedPath, AppRuntime runtime = AppRuntime::Current());
    // Desktop: the remembered folder (mapped through the runtime) or nothing. Container: the remembered folder,
    // else the container root ("/my-stuff", looked up without a time limit on the caller's executor).
    static boost::asio::awaitable<std::optional<std::string>> ResolvePickerStartLocationAsync(
        PickerFolderLookup lookup, std::string rememberedPath, AppRuntime runtime = AppRuntime::Current());
    // Nothing for a blank path; otherwise the lookup run on the blocking pool for at most LookupLimit. A time-out,
    // a failure or a missing folder give nothing.
    static boost::asio::awaitable<std::optional<std::string>> TryGetFolderAsync(PickerFolderLookup lookup,
                                                                                std::string path);

    // The local path of a picked folder (a file URI or a local path), percent-escapes decoded; nothing (logged)
    // when it is not one.
    static std::optional<std::string> ResolveFolderPath(const std::string& folder);
    // The local path of an absolute file URI; nothing (logged) for anything else.
    static std::optional<std::string> ResolvePath(const std::string& absoluteUri);

    // False when the folder is missing (it is not created), when an anonymous probe file cannot be created in it,
    // or when less than `requiredBytes` is free on the file system that holds it.
    static bool CanWriteToFolder(const std::string& folder, std::int64_t requiredBytes);
    // Creates the folder if missing, probes it and checks the space, on the blocking pool under `recovery` (a
    // vanished drive is waited for). I/O and access errors give false; other errors and cancellation propagate.
    static boost::asio::awaitable<bool> CanWriteToTransferFolderAsync(std::string folder, std::int64_t requiredBytes,
                                                                      TransferStorageRecovery& recovery,
                                                                      CancellationToken token);
    // AvailableSpace >= requiredBytes, on the blocking pool under `recovery`; creates nothing, errors propagate.
    static boost::asio::awaitable<bool> HasFreeSpaceForTransferAsync(std::string folder, std::int64_t requiredBytes,
                                                                     TransferStorageRecovery& recovery,
                                                                     CancellationToken token);
    // Bytes available to this user on the file system of the remembered storage root of the folder, else of the
    // folder itself (its nearest existing ancestor when it does not exist yet). Throws IOException.
    static std::int64_t AvailableSpace(const std::string& folder, ITransferStorageRecovery* recovery);
};

}  // namespace brevantix
