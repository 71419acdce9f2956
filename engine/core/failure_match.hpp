#pragma once
// Asks what kind a captured failure is, and what caused it.
#include <exception>
#include <vector>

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

// The failure and its chain of nested causes, outermost first (at most 64 links).
inline std::vector<std::exception_ptr> FailureChain(std::exception_ptr failure) {
    std::vector<std::exception_ptr> chain;
    while (failure && chain.size() < 64) {
        chain.push_back(failure);
        std::exception_ptr next;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            try {
                std::rethrow_if_nested(e);
            } catch (...) {
                next = std::current_exception();
            }
        } catch (...) {  // not a std::exception: it carries no nested cause
        }
        failure = next;
    }
    return chain;
}

}  // namespace brevantix
