#pragma once
// The two failures that mean a transfer's storage is gone or was replaced.
#include <exception>
#include <string>

#include "engine/core/errors.hpp"

namespace brevantix {

// The storage that holds a transfer's files is not reachable. Carries no errno; the cause, when
// there is one, is kept as Inner().
class TransferStorageUnavailableException : public IOException {
public:
    explicit TransferStorageUnavailableException(const std::string& root, std::exception_ptr inner = nullptr)
        : IOException("Waiting for storage to reconnect: " + root), m_root(root), m_inner(std::move(inner)) {}
    const std::string& Root() const noexcept { return m_root; }
    const std::exception_ptr& Inner() const noexcept { return m_inner; }

private:
    std::string m_root;
    std::exception_ptr m_inner;
};

// The mount root answers again but holds a different file system now.
class TransferStorageChangedException : public IOException {
public:
    explicit TransferStorageChangedException(const std::string& root)
        : IOException("A different drive or share is now mounted at '" + root +
                      "'. Restore the original storage to resume."),
          m_root(root) {}
    const std::string& Root() const noexcept { return m_root; }

private:
    std::string m_root;
};

}  // namespace brevantix
