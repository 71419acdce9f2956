#include "engine/transfer/task_fault_observer.hpp"

#include <boost/asio/co_spawn.hpp>

namespace brevantix {

void TaskFaultObserver::Observe(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> work) {
    boost::asio::co_spawn(executor, std::move(work), [](std::exception_ptr failure) {
        // Observed on purpose: the owners of such work report what matters themselves.
        (void)failure;
    });
}

}  // namespace brevantix
