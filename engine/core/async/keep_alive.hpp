#pragma once
// Ties an object's lifetime to a coroutine of it that runs in the background.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <utility>

namespace brevantix {

// Runs `work` while holding `owner`: a spawned member coroutine cannot outlive the object it runs on.
template <class T, class Owner>
boost::asio::awaitable<T> KeepAlive(std::shared_ptr<Owner> owner, boost::asio::awaitable<T> work) {
    (void)owner;
    co_return co_await std::move(work);
}

}  // namespace brevantix
