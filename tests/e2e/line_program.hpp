#pragma once
// What the line-driven test programs share: answers on standard output, one per line, from any thread; the
// "[Hub" log lines forwarded as "log <text>"; a coroutine run to its end from the command loop.
#include <spdlog/sinks/base_sink.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <iostream>
#include <mutex>
#include <string>
#include <utility>

namespace brevantix::testkit {

inline void PrintLine(const std::string& line) {
    static std::mutex output;
    std::lock_guard lock(output);
    std::cout << line << std::endl;
}

class HubLogLineSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        const std::string text(message.payload.data(), message.payload.size());
        if (text.starts_with("[Hub")) PrintLine("log " + text);
    }
    void flush_() override {}
};

template <class T>
T RunToEnd(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> operation) {
    return boost::asio::co_spawn(executor, std::move(operation), boost::asio::use_future).get();
}

}  // namespace brevantix::testkit
