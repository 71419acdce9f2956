#pragma once
// IRandom: pseudo-random numbers for services and view models (the jitter of reconnect backoffs). Tests pass a
// seeded or scripted source. Thread-safety: Next may be called from any thread.
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>

namespace brevantix {

class IRandom {
public:
    virtual ~IRandom() = default;
    // A uniform value in [0, bound); 0 when bound is not positive.
    virtual int Next(int bound) = 0;
};

// A Mersenne twister, seeded from the system's entropy unless a seed is given.
class MersenneRandom final : public IRandom {
public:
    explicit MersenneRandom(std::optional<std::uint32_t> seed = std::nullopt)
        : m_engine(seed ? *seed : std::random_device{}()) {}

    int Next(int bound) override {
        if (bound <= 0) {
            return 0;
        }
        std::lock_guard lock(m_mutex);
        return std::uniform_int_distribution<int>(0, bound - 1)(m_engine);
    }

private:
    std::mutex m_mutex;
    std::mt19937 m_engine;
};

}  // namespace brevantix
