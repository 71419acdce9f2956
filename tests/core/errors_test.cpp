/*
 * Checks that errno values become typed exceptions which keep the number, and that
 * DescribeException joins a nested chain from outermost to innermost message.
 */
#include "engine/core/errors.hpp"

#include <gtest/gtest.h>

namespace brevantix {
namespace {

TEST(Errors, ErrnoMapsToKind) {
    EXPECT_THROW(ThrowErrno("open a", EACCES), UnauthorizedAccessException);
    EXPECT_THROW(ThrowErrno("open a", ENOENT), FileNotFoundException);
    try {
        ThrowErrno("write b", ENOSPC);
        FAIL();
    } catch (const IOException& e) {
        EXPECT_EQ(e.Errno(), ENOSPC);
        EXPECT_NE(std::string(e.what()).find("write b: "), std::string::npos);
    }
}

TEST(Errors, AccessDeniedIsNotIo) {
    try {
        ThrowErrno("x", EPERM);
    } catch (const IOException&) {
        // Handlers are tried in order, so an access error derived from IOException would land here
        // before reaching the handler below.
        FAIL() << "access denied must not be an I/O kind";
    } catch (const UnauthorizedAccessException& e) {
        EXPECT_EQ(e.Errno(), EPERM);
    }
}

TEST(Errors, DescribeFollowsCauseChain) {
    try {
        try {
            throw IOException("disk gone", EIO);
        } catch (...) {
            // Has to run inside the catch block, because it stores the exception being handled as
            // the nested cause.
            std::throw_with_nested(InvalidOperationException("save failed"));
        }
    } catch (const std::exception& e) {
        EXPECT_EQ(DescribeException(e), "save failed: disk gone");
        EXPECT_EQ(DescribeException(std::current_exception()), "save failed: disk gone");
    }
}

}  // namespace
}  // namespace brevantix
