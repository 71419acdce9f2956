#include "engine/receive/transfer_storage.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "engine/core/errors.hpp"
#include "engine/receive/receive_conflict_exception.hpp"
#include "engine/batch/batch_file_system.hpp"

namespace brevantix {

namespace {

dev_t DeviceOf(const std::string& path) {
    std::string current = batchfs::FullPath(path);
    for (;;) {
        struct stat st {};
        if (::stat(current.c_str(), &st) == 0) return st.st_dev;
        const int err = errno;
        if ((err != ENOENT && err != ENOTDIR) || current == "/") ThrowErrno("stat '" + current + "'", err);
        current = batchfs::ParentOf(current);
    }
}

}  // namespace

ITransferPublicationStore& ITransferStorageCheckpointStore::Publications() {
    throw InvalidOperationException("This checkpoint store keeps no publication journal.");
}

boost::asio::awaitable<void> ITransferStorageRecovery::EnsureSameFileSystemAsync(const std::string& first,
                                                                                  const std::string& second,
                                                                                  std::stop_token cancel) {
    if (cancel.stop_requested()) throw OperationCanceledException();
    if (DeviceOf(first) != DeviceOf(second))
        throw ReceiveConflictException(
            "Publication crosses a filesystem boundary. Choose a destination on the staging filesystem.");
    co_return;
}

}  // namespace brevantix
