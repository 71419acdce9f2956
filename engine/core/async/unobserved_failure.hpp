#pragma once
// Where failures that nobody observed go: faulted tasks nobody awaited and spawned operations that threw. By
// default a task's failure is logged "[Async] Unobserved failure of task …" at Error and a spawned operation's
// as Spawn describes; the application installs its own handler at start-up (it tells expected failures from
// real ones).
#include <exception>
#include <string_view>

namespace brevantix {

// Called on the thread that releases the task's last reference; must not throw.
using UnobservedFailureHandler = void (*)(std::string_view description, const std::exception_ptr& failure);

// Installs `handler` for the whole process; nullptr restores the default. Safe from any thread.
void SetUnobservedFailureHandler(UnobservedFailureHandler handler);
// The installed handler; nullptr while the defaults apply.
UnobservedFailureHandler InstalledUnobservedFailureHandler();

}  // namespace brevantix
