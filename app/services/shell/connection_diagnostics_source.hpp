#pragma once
// ConnectionDiagnosticsSource: what the connection diagnostics window reads and drives. An immutable record of three
// callbacks; ForPeer binds them to one peer session's diagnostics. Run and Cancel return hot tasks, so a caller on
// the UI thread may start them without awaiting.
//
// Equality follows the callbacks' identity: copies of a source are equal, and so are two sources bound to the same
// diagnostics session; sources built separately from callbacks are not.
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "engine/core/async/task.hpp"
#include "engine/net/connection_diagnostics.hpp"

namespace brevantix {

class ConnectionDiagnosticsSession;
class QuicPeer;

class ConnectionDiagnosticsSource {
public:
    using ReadCallback = std::function<ConnectionDiagnosticsSnapshot()>;
    using OperationCallback = std::function<Task<void>()>;

    // Throws std::invalid_argument when a callback is empty.
    ConnectionDiagnosticsSource(ReadCallback read, OperationCallback run, OperationCallback cancel);

    // Bound to the peer's diagnostics session (created on first use). Throws std::invalid_argument without a peer.
    static ConnectionDiagnosticsSource ForPeer(const std::shared_ptr<QuicPeer>& peer);
    // Bound to `session`; Cancel runs on `executor`.
    static ConnectionDiagnosticsSource ForSession(std::shared_ptr<ConnectionDiagnosticsSession> session,
                                                  boost::asio::any_io_executor executor);

    ConnectionDiagnosticsSnapshot Read() const { return (*m_read.Callback)(); }
    // Starts a run requested by the local user; the task ends with the run.
    Task<void> Run() const { return (*m_run.Callback)(); }
    // Stops the current run and tells the peer; the task ends when the run has wound down.
    Task<void> Cancel() const { return (*m_cancel.Callback)(); }

    std::string ToString() const;

    friend bool operator==(const ConnectionDiagnosticsSource& a, const ConnectionDiagnosticsSource& b) {
        return a.m_read.Identity() == b.m_read.Identity() && a.m_run.Identity() == b.m_run.Identity() &&
               a.m_cancel.Identity() == b.m_cancel.Identity();
    }

private:
    // A shared callback and what it is bound to: its own object, or a session and one of its operations.
    template <class Fn>
    struct Bound {
        std::shared_ptr<const Fn> Callback;
        const void* Target = nullptr;
        int Operation = 0;

        std::pair<const void*, int> Identity() const {
            return Target ? std::pair{Target, Operation} : std::pair<const void*, int>{this->Callback.get(), 0};
        }
    };

    ConnectionDiagnosticsSource() = default;

    Bound<ReadCallback> m_read;
    Bound<OperationCallback> m_run;
    Bound<OperationCallback> m_cancel;
};

}  // namespace brevantix
