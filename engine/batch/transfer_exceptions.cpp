/*
 * Builds the text of source file failures and maps the errno of a failed open to the exception
 * type that describes it, with the plain errno failure nested inside.
 */
#include "engine/batch/transfer_exceptions.hpp"

namespace brevantix {

std::string PathMessage(const std::string& path, std::string_view text) {
    std::string message;
    // The 2 covers the colon and the space, so the appends need no reallocation.
    message.reserve(path.size() + 2 + text.size());
    message.append(path).append(": ").append(text);
    return message;
}

void ThrowSourceOpenFailure(const std::string& relativePath, const std::string& absolutePath, int err) {
    // Throwing first makes the errno failure the current exception, which throw_with_nested then
    // attaches.
    try {
        ThrowErrno("open '" + absolutePath + "'", err);
    } catch (...) {
        if (err == ENOENT || err == ENOTDIR)
            std::throw_with_nested(TransferSourceUnavailableException(
                relativePath, "The file or folder no longer exists or its storage is unavailable.", err));
        if (IsSharingViolation(err))
            std::throw_with_nested(SenderFileLockedException(relativePath, absolutePath, err));
        std::throw_with_nested(SenderFileUnreadableException(relativePath, absolutePath, err));
    }
    // ThrowErrno always throws.
    throw SenderFileUnreadableException(relativePath, absolutePath, err);
}

}  // namespace brevantix
