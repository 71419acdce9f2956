#pragma once
// Asks what kind a captured failure is.
#include <exception>

namespace brevantix {

// True when `failure` holds an E or a type derived from it; false for no failure.
template <class E>
bool IsFailureOf(const std::exception_ptr& failure) {
    if (!failure) {
        return false;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const E&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace brevantix
