#pragma once
// The UI thread as view models and services see it: post work to it, ask whether the caller is on it, or run
// work on it and wait for the result.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace brevantix {

class UiContext;
namespace detail {
struct UiQueue;
}

// Thread-safety: every member may be called from any thread.
class IUiDispatcher {
public:
    virtual ~IUiDispatcher() = default;

    // Queues `action` on the UI thread and returns at once; actions run in posting order.
    virtual void Post(std::function<void()> action) = 0;
    virtual bool IsUiThread() const = 0;
    // Runs `action` on the UI thread and waits for it: inline when already there, otherwise queued and waited
    // for. Its exception reaches the caller. It blocks the calling thread, so it must never be called from a
    // thread the UI thread may be waiting for; prefer Post when no result is needed.
    virtual void Invoke(const std::function<void()>& action) = 0;

    // Invoke with a result.
    template <class F>
    std::invoke_result_t<F&> InvokeResult(F fn) {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            Invoke(fn);
        } else {
            std::optional<R> result;
            Invoke([&] { result.emplace(fn()); });
            return std::move(*result);
        }
    }
};

// IUiDispatcher over a UiContext (the Qt event loop).
class QtUiDispatcher final : public IUiDispatcher {
public:
    // May outlive the context: its work is then dropped, and Invoke from another thread throws.
    explicit QtUiDispatcher(UiContext& context);

    void Post(std::function<void()> action) override;
    bool IsUiThread() const override;
    // Throws InvalidOperationException when the context is destroyed before the action ran.
    void Invoke(const std::function<void()>& action) override;

private:
    std::shared_ptr<detail::UiQueue> m_queue;
};

}  // namespace brevantix
