#pragma once
// Guards the start of a spawned member coroutine of a QObject. Include from sources only.
#include <boost/asio/awaitable.hpp>

#include <QObject>
#include <QPointer>
#include <type_traits>
#include <utility>

#include "engine/core/errors.hpp"

namespace brevantix {

namespace detail {
template <class T>
boost::asio::awaitable<T> StartIfAliveAsync(QPointer<const QObject> owner, boost::asio::awaitable<T> work) {
    if (!owner) {
        throw OperationCanceledException("The object that started the work is gone.");
    }
    if constexpr (std::is_void_v<T>) {
        co_await std::move(work);
    } else {
        co_return co_await std::move(work);
    }
}
}  // namespace detail

// Wraps `work` (a coroutine of `owner` or of something `owner` owns) for Spawn or SpawnTask: a spawned coroutine
// starts only when the executor runs it, possibly after `owner` was destroyed, and its body reads members before
// any check of its own. The wrapper starts the body only while `owner` exists; otherwise the body never runs and the
// operation ends as canceled (Spawn logs nothing above Debug; a SpawnTask task is canceled).
template <class T>
boost::asio::awaitable<T> StartIfAlive(const QObject* owner, boost::asio::awaitable<T> work) {
    return detail::StartIfAliveAsync(QPointer<const QObject>(owner), std::move(work));
}

}  // namespace brevantix
