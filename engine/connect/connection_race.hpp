#pragma once
// ConnectionRace<T>: the first connection attempt that yields a result wins; the others are
// cancelled and, should they still succeed, closed.
#include <spdlog/spdlog.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "engine/core/async/cancellation.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/async/when.hpp"
#include "engine/core/errors.hpp"

namespace brevantix {

// Runs over attempts that are already under way. Each attempt yields a shared_ptr<T>; null means
// "no result", and an attempt that fails counts as no result. The winner is the first attempt,
// in list order among those already finished, that yields a result; results are compared by
// pointer. WinnerTask completes as soon as the winner is known (null when there is none).
// Cleanup then cancels the source, waits for every remaining attempt and closes each result that
// is not the winner, then calls the completion callback with the winner; Completion ends after
// that. A failure of a closing or of the callback ends Completion with it (the callback still
// runs after a failed closing, so the caller's bookkeeping is not skipped); WinnerTask is already
// complete by then. The race owns the cancellation source.
// Thread-safety: the race's state is touched only by its own sequential coroutine; the public
// members return shared task handles and may be called from any thread.
template <class T>
class ConnectionRace {
public:
    using Result = std::shared_ptr<T>;
    using CloseLoser = std::function<boost::asio::awaitable<void>(Result)>;
    using CompletionCallback = std::function<void(const Result&)>;

    ConnectionRace(const boost::asio::any_io_executor& executor, std::vector<Task<Result>> attempts,
                   CancellationSource cancellation, CloseLoser closeLoser, CompletionCallback onCompleted = {}) {
        TaskCompletionSource<Result> winner("connection race winner");
        m_winner = winner.GetTask();
        m_completion = SpawnTask(executor,
                                 RunAsync(std::move(attempts), std::move(cancellation), std::move(closeLoser),
                                          std::move(onCompleted), winner),
                                 "client race cleanup");
    }

    Task<Result> WinnerTask() const { return m_winner; }
    Task<void> Completion() const { return m_completion; }

    static boost::asio::awaitable<void> RunAsync(std::vector<Task<Result>> attempts, CancellationSource cancellation,
                                                 CloseLoser closeLoser, CompletionCallback onCompleted,
                                                 TaskCompletionSource<Result> winnerSource) {
        std::vector<Task<Result>> pending = std::move(attempts);
        Result winner;
        std::exception_ptr raceError;
        try {
            while (!pending.empty()) {
                const size_t index = co_await WhenAny(pending);
                Task<Result> finished = pending[index];
                pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(index));
                Result result;
                try {
                    result = co_await finished.WaitAsync();
                } catch (...) {
                    spdlog::debug("[Client] Connection race attempt failed. {}",
                                  DescribeException(std::current_exception()));
                }
                if (result) {
                    winner = std::move(result);
                    break;
                }
            }
            winnerSource.TrySetResult(winner);
        } catch (...) {
            raceError = std::current_exception();
            winnerSource.TrySetException(raceError);
        }

        cancellation.Cancel();
        std::exception_ptr cleanupError;
        const auto executor = co_await boost::asio::this_coro::executor;
        std::vector<Task<void>> closings;
        closings.reserve(pending.size());
        for (auto& attempt : pending) {
            closings.push_back(
                SpawnTask(executor, CloseIfLoserAsync(attempt, winner, closeLoser), "close losing attempt"));
        }
        for (auto& closing : closings) {
            try {
                co_await closing.WaitAsync();
            } catch (...) {
                if (!cleanupError) cleanupError = std::current_exception();
            }
        }
        if (onCompleted) {
            try {
                onCompleted(winner);
            } catch (...) {
                if (!cleanupError) cleanupError = std::current_exception();
            }
        }
        if (raceError) std::rethrow_exception(raceError);
        if (cleanupError) std::rethrow_exception(cleanupError);
    }

private:
    static boost::asio::awaitable<void> CloseIfLoserAsync(Task<Result> attempt, Result winner, CloseLoser closeLoser) {
        Result result;
        try {
            result = co_await attempt.WaitAsync();
        } catch (...) {
            spdlog::debug("[Client] Losing connection attempt finished. {}",
                          DescribeException(std::current_exception()));
            co_return;
        }
        if (result && result != winner) {
            co_await closeLoser(std::move(result));
        }
    }

    Task<Result> m_winner;
    Task<void> m_completion;
};

}  // namespace brevantix
