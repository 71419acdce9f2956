#pragma once
// Several failures of operations that ran side by side, reported as one.
#include <exception>
#include <vector>

#include "engine/core/errors.hpp"

namespace brevantix {

class AggregateException : public EngineException {
public:
    explicit AggregateException(std::vector<std::exception_ptr> failures)
        : EngineException("One or more errors occurred."), m_failures(std::move(failures)) {}
    const std::vector<std::exception_ptr>& Failures() const noexcept { return m_failures; }

private:
    std::vector<std::exception_ptr> m_failures;
};

}  // namespace brevantix
