#pragma once
// A TCP listener on 127.0.0.1 that accepts connections and never sends or reads a byte: a TLS client that
// connects to it waits for the server's half of the handshake until its connect time-out (or its cancellation)
// ends the attempt. Connections stay open until the listener is destroyed.
//
// Thread-safety: every member may be called from any thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace brevantix::standin {

class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    uint16_t Port() const;
    // Waits until `count` connections have been accepted; false after `timeout`.
    bool WaitForConnections(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace brevantix::standin
