#include "engine/core/errors.hpp"

#include <cstring>

namespace brevantix {

void ThrowErrno(const std::string& what, int err) {
    std::string message = what + ": " + std::strerror(err);
    switch (err) {
    case EACCES:
    case EPERM:
        throw UnauthorizedAccessException(message, err);
    case ENOENT:
        throw FileNotFoundException(message, err);
    default:
        throw IOException(message, err);
    }
}

namespace {
void AppendNested(std::string& out, const std::exception& e) {
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        out += ": ";
        out += inner.what();
        AppendNested(out, inner);
    } catch (...) {
        out += ": unknown failure";
    }
}
}  // namespace

std::string DescribeException(const std::exception& e) {
    std::string out = e.what();
    AppendNested(out, e);
    return out;
}

std::string DescribeException(std::exception_ptr e) {
    if (!e) return {};
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return DescribeException(ex);
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace brevantix
