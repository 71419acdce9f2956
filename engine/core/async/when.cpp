/*
 * Races several tasks by parking one callback on each and suspending until a shared winner state
 * is completed with an index. Tasks already done are found by a plain scan first. Whether the wait
 * returns or throws, a guard in the coroutine frame unlinks the callbacks.
 */
#include "engine/core/async/when.hpp"

namespace brevantix::detail {

boost::asio::awaitable<size_t> WhenAnyCoreAsync(std::vector<std::shared_ptr<TaskCore>> cores,
                                                CancellationToken token) {
    if (cores.empty()) {
        throw ArgumentException("WhenAny needs at least one task.");
    }
    for (size_t i = 0; i < cores.size(); ++i) {
        if (cores[i]->IsCompleted()) {
            co_return i;
        }
    }
    auto winner = std::make_shared<TaskState<size_t>>();
    std::vector<std::shared_ptr<CallbackWaiter>> links;
    links.reserve(cores.size());
    // Drop the links from tasks that are still pending, so that long-lived tasks used in many
    // WhenAny calls do not accumulate them.
    struct Unlink {
        const std::vector<std::shared_ptr<TaskCore>>& cores;
        const std::vector<std::shared_ptr<CallbackWaiter>>& links;
        ~Unlink() {
            // links can be shorter than cores, because parking stops once there is a winner;
            // links[i] still belongs to cores[i].
            for (size_t i = 0; i < links.size(); ++i) {
                cores[i]->Unlink(*links[i]);
            }
        }
    } unlink{cores, links};
    for (size_t i = 0; i < cores.size() && !winner->IsCompleted(); ++i) {
        // The error is ignored, so a faulted or canceled task wins too.
        links.push_back(std::make_shared<CallbackWaiter>([winner, i](std::exception_ptr) {
            winner->TryComplete(nullptr, [&] { winner->m_value = i; });
        }));
        cores[i]->Park(links.back());
    }
    co_await TaskCore::WhenCompletedAsync(winner, std::move(token));
    co_return *winner->m_value;
}

}  // namespace brevantix::detail
