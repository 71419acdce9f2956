#pragma once
// Failures of the batch data path. All are I/O kinds, so callers catching I/O failures see them.
#include <string>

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
        : TransferValidationException(relativePath + ": file is locked by another process.", relativePath,
                                      std::move(absolutePath), err) {}
};

class SenderFileChangedException : public TransferValidationException {
public:
    SenderFileChangedException(std::string relativePath, std::string absolutePath, const std::string& detail)
        : TransferValidationException(relativePath + ": " + detail, relativePath, std::move(absolutePath)) {}
};

}  // namespace brevantix

namespace brevantix {

// A required member is missing from a document read from the peer.
class KeyNotFoundException : public InvalidDataException {
public:
    using InvalidDataException::InvalidDataException;
};

}  // namespace brevantix
