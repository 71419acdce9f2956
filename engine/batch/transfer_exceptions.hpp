#pragma once
// Failures of the batch data path. All are I/O kinds, so callers catching I/O failures see them.
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/core/errors.hpp"

namespace brevantix {

class TransferSourceUnavailableException : public IOException {
public:
    TransferSourceUnavailableException(std::string path, std::string reason, int err = 0)
        : IOException("Could not read '" + path + "'. " + reason, err), m_path(std::move(path)),
          m_reason(std::move(reason)) {}
    const std::string& Path() const noexcept { return m_path; }
    const std::string& Reason() const noexcept { return m_reason; }

private:
    std::string m_path;
    std::string m_reason;
};

class DuplicateTransferPathException : public IOException {
public:
    explicit DuplicateTransferPathException(std::string path)
        : IOException("More than one selected item maps to '" + path + "'."), m_path(std::move(path)) {}
    const std::string& Path() const noexcept { return m_path; }

private:
    std::string m_path;
};

// "<path>: <text>", the message of the failures below (built out of line: GCC 12 warns falsely about the inlined
// concatenation in Release builds).
std::string PathMessage(const std::string& path, std::string_view text);

// A source file that no longer matches the batch; the message may be passed to the peer.
class TransferValidationException : public IOException {
public:
    const std::string& RelativePath() const noexcept { return m_relativePath; }
    const std::string& AbsolutePath() const noexcept { return m_absolutePath; }

protected:
    TransferValidationException(const std::string& message, std::string relativePath, std::string absolutePath,
                                int err = 0)
        : IOException(message, err), m_relativePath(std::move(relativePath)), m_absolutePath(std::move(absolutePath)) {}

private:
    std::string m_relativePath;
    std::string m_absolutePath;
};

class SenderFileLockedException : public TransferValidationException {
public:
    SenderFileLockedException(std::string relativePath, std::string absolutePath, int err = 0)
        : TransferValidationException(PathMessage(relativePath, "file is locked by another process."), relativePath,
                                      std::move(absolutePath), err) {}
};

// A source file that cannot be opened for a reason other than a lock (permission denied, a read error).
class SenderFileUnreadableException : public TransferValidationException {
public:
    SenderFileUnreadableException(std::string relativePath, std::string absolutePath, int err)
        : TransferValidationException(PathMessage(relativePath, CauseOf(err)), relativePath, std::move(absolutePath),
                                      err) {}
    static bool IsPermissionDenied(int err) noexcept { return err == EACCES || err == EPERM; }
    static std::string CauseOf(int err) {
        if (IsPermissionDenied(err)) return "you do not have permission to read this file.";
        return std::string("the file could not be opened (") + std::strerror(err) + ").";
    }
};

class SenderFileChangedException : public TransferValidationException {
public:
    SenderFileChangedException(std::string relativePath, std::string absolutePath, const std::string& detail)
        : TransferValidationException(PathMessage(relativePath, detail), relativePath, std::move(absolutePath)) {}
};

// Whether a failed open of a source means another process holds it (a refused shared flock, a busy file).
inline bool IsSharingViolation(int err) noexcept { return err == EWOULDBLOCK || err == ETXTBSY || err == EBUSY; }

// Throws, over the errno failure of opening `absolutePath`, what that failure means for a source file: vanished
// (TransferSourceUnavailableException), locked (SenderFileLockedException) or unreadable for its own cause.
[[noreturn]] void ThrowSourceOpenFailure(const std::string& relativePath, const std::string& absolutePath, int err);

}  // namespace brevantix

namespace brevantix {

// A required member is missing from a document read from the peer.
class KeyNotFoundException : public InvalidDataException {
public:
    using InvalidDataException::InvalidDataException;
};

}  // namespace brevantix
