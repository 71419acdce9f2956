#include "app/services/shell/connection_diagnostics_source.hpp"

#include <stdexcept>

#include "engine/core/async/spawn.hpp"
#include "engine/net/connection_diagnostics_session.hpp"
#include "engine/transfer/quic_peer.hpp"

namespace brevantix {

namespace {

enum Operation : int { ReadOperation = 1, RunOperation, CancelOperation };

template <class Callback>
std::shared_ptr<const Callback> Share(Callback callback, const char* name) {
    if (!callback) {
        throw std::invalid_argument(std::string("The diagnostics callback '") + name + "' is empty.");
    }
    return std::make_shared<const Callback>(std::move(callback));
}

// Keeps the session alive until its cancellation has wound down.
boost::asio::awaitable<void> CancelAsync(std::shared_ptr<ConnectionDiagnosticsSession> session) {
    co_await session->CancelAsync();
}

}  // namespace

ConnectionDiagnosticsSource::ConnectionDiagnosticsSource(ReadCallback read, OperationCallback run,
                                                         OperationCallback cancel) {
    m_read.Callback = Share(std::move(read), "read");
    m_run.Callback = Share(std::move(run), "run");
    m_cancel.Callback = Share(std::move(cancel), "cancel");
}

ConnectionDiagnosticsSource ConnectionDiagnosticsSource::ForPeer(const std::shared_ptr<QuicPeer>& peer) {
    if (!peer) {
        throw std::invalid_argument("A peer session is required.");
    }
    return ForSession(peer->Diagnostics(), peer->Executor());
}

ConnectionDiagnosticsSource ConnectionDiagnosticsSource::ForSession(
    std::shared_ptr<ConnectionDiagnosticsSession> session, boost::asio::any_io_executor executor) {
    if (!session) {
        throw std::invalid_argument("A diagnostics session is required.");
    }
    ConnectionDiagnosticsSource source;
    const void* target = session.get();
    source.m_read = {std::make_shared<const ReadCallback>([session] { return session->Snapshot(); }), target,
                     ReadOperation};
    source.m_run = {std::make_shared<const OperationCallback>([session] { return session->RunAsync(); }), target,
                    RunOperation};
    source.m_cancel = {std::make_shared<const OperationCallback>([session, executor] {
                           return SpawnTask(executor, CancelAsync(session), "Cancel connection diagnostics");
                       }),
                       target, CancelOperation};
    return source;
}

std::string ConnectionDiagnosticsSource::ToString() const {
    return "ConnectionDiagnosticsSource { Read = std::function<ConnectionDiagnosticsSnapshot()>, "
           "Run = std::function<Task<void>()>, Cancel = std::function<Task<void>()> }";
}

}  // namespace brevantix
