#pragma once
// The start/response time-out of one visitor transfer run, shared by downloads and uploads.
#include <mutex>

#include "app/services/hub/visitor/hub_visitor_session.hpp"

namespace brevantix {

// The run's start/response time-out: disarmed while the receiver inspects, asks or waits for storage, re-armed
// with its full length from now.
struct HubVisitorSession::RunTimeout {
    RunTimeout(std::shared_ptr<Clock> clock, boost::asio::any_io_executor executor, CancellationSource target,
               Clock::Duration length)
        : Time(std::move(clock)), Executor(std::move(executor)), Target(std::move(target)), Length(length) {}

    void Arm() {
        std::lock_guard lock(Mutex);
        if (Stopped) return;
        Timer = ClockTimeout(Time, Executor, Target, Length);
    }
    void Disarm() {
        std::lock_guard lock(Mutex);
        Timer.Stop();
    }
    void Stop() {
        std::lock_guard lock(Mutex);
        Stopped = true;
        Timer.Stop();
    }

    std::shared_ptr<Clock> Time;
    boost::asio::any_io_executor Executor;
    CancellationSource Target;
    Clock::Duration Length;
    std::mutex Mutex;
    ClockTimeout Timer;
    bool Stopped = false;
};

}  // namespace brevantix
