// The router of a member's control messages: one handler per message kind, each bounded before it is served.
#include <spdlog/spdlog.h>

#include "app/services/hub/owner/hub_project_runtime.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/hub/hub_control_message.hpp"
#include "engine/hub/hub_transfer_records.hpp"

namespace brevantix {
namespace {

constexpr const char* kRouterTag = "[HubRuntime]";

// The result is an entry of the prefix table or the literal "unknown", never a piece of the
// message itself, so logging it puts no member text into the log. The first matching entry in
// table order wins.
std::string_view MessagePrefixOf(const std::string& message) {
    for (const auto prefix : HubControlMessagePrefixes::All) {
        if (std::string_view(message).starts_with(prefix)) return prefix;
    }
    return "unknown";
}

}  // namespace

template <class Request>
boost::asio::awaitable<std::optional<HubProjectRuntime::MemberRequest<Request>>>
HubProjectRuntime::ReadMemberRequestAsync(std::shared_ptr<HubHostSession> session, std::string message) {
    MemberRequest<Request> read;
    read.Peer = session->Peer();
    {
        // Catalog and member id are copied under one lock so that they belong together. The block
        // ends before the co_await below: a coroutine may resume on another thread, and a mutex
        // must be unlocked by the thread that locked it.
        std::lock_guard lock(session->SyncRoot());
        read.Catalog = session->Catalog;
        read.MemberId = session->MemberId;
    }
    const auto project = co_await GetLiveProjectAsync();
    // A missing peer, catalog or project, and a message that cannot be parsed, all end as nullopt.
    // ServeMemberRequestAsync then returns without an answer to the member.
    if (!read.Peer || !read.Catalog || !project) {
        co_return std::nullopt;
    }
    std::optional<Request> parsed;
    try {
        parsed = ReadHubControlMessage<Request>(message);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    if (!parsed) {
        co_return std::nullopt;
    }
    read.Message = std::move(*parsed);
    co_return read;
}

// The handler is a template argument, so each instantiation has the plain signature that
// RouteTransferMessage takes as a member pointer, whatever its request type.
template <class Request, HubProjectRuntime::MemberRequestHandler<Request> Handler>
boost::asio::awaitable<void> HubProjectRuntime::ServeMemberRequestAsync(std::shared_ptr<HubHostSession> session,
                                                                        std::string message, CancellationToken token) {
    auto read = co_await ReadMemberRequestAsync<Request>(session, std::move(message));
    if (!read) {
        co_return;
    }
    co_await (this->*Handler)(std::move(session), std::move(*read), std::move(token));
}

void HubProjectRuntime::OnHubMessage(const std::shared_ptr<HubHostSession>& session, const std::string& message) {
    using Self = HubProjectRuntime;
    // Worked out before the size check so that the log line for a dropped message can still name
    // its kind. A message of exactly kMaxControlMessageBytes passes.
    const std::string_view prefix = MessagePrefixOf(message);
    if (message.size() > kMaxControlMessageBytes) {
        spdlog::debug("{} Dropped an oversized {} message.", kRouterTag, prefix);
        return;
    }
    if (prefix == HubControlMessagePrefixes::FsListRequest) {
        RouteCatalogRequest(session, message);
    } else if (prefix == HubControlMessagePrefixes::GatherCancel) {
        // Called directly, without a slot from either counter, so a cancel still gets through
        // while the request limits are used up.
        HandleGatherCancel(session, message);
    } else if (prefix == HubControlMessagePrefixes::DownloadRequest) {
        RouteTransferMessage(session, message, prefix,
                             &Self::ServeMemberRequestAsync<HubDownloadRequest, &Self::RespondToDownloadRequestAsync>);
    } else if (prefix == HubControlMessagePrefixes::UploadRequest) {
        RouteTransferMessage(session, message, prefix,
                             &Self::ServeMemberRequestAsync<HubUploadRequest, &Self::RespondToUploadRequestAsync>);
    } else if (prefix == HubControlMessagePrefixes::TransferResume) {
        RouteTransferMessage(
            session, message, prefix,
            &Self::ServeMemberRequestAsync<HubTransferResumeRequest, &Self::RespondToTransferResumeAsync>);
    } else if (prefix == HubControlMessagePrefixes::TransferAction) {
        // This kind skips ServeMemberRequestAsync: its handler gets the raw text and does its own
        // reading.
        RouteTransferMessage(session, message, prefix, &HubProjectRuntime::HandleTransferActionAsync);
    }
    // Every other kind is ignored.
}

void HubProjectRuntime::RouteCatalogRequest(const std::shared_ptr<HubHostSession>& session,
                                            const std::string& message) {
    // The slot is claimed first and checked afterwards, so two messages cannot both take the last
    // one. With a limit of 4, the fifth request reads 4, gives its claim back and is dropped.
    if (session->PendingCatalogRequests.fetch_add(1) >= kMaxPendingCatalogRequests) {
        session->PendingCatalogRequests.fetch_sub(1);
        spdlog::debug("{} Dropped a {} message: too many requests in progress.", kRouterTag,
                      HubControlMessagePrefixes::FsListRequest);
        return;
    }
    // The lambda captures nothing on purpose of lifetime: its closure is gone once this method
    // returns, while parameters are copied into the coroutine frame and live as long as the work
    // does.
    auto respond = [](std::shared_ptr<HubProjectRuntime> self, std::shared_ptr<HubHostSession> current,
                      std::string text) -> boost::asio::awaitable<void> {
        // Gives the slot back when the coroutine body is left, by return or by exception. The
        // reference holds because the parameter "current" outlives this local.
        struct Release {
            HubHostSession& Session;
            ~Release() { Session.PendingCatalogRequests.fetch_sub(1); }
        } release{*current};
        co_await self->RespondToCatalogRequestAsync(current, std::move(text), current->Token());
    };
    Spawn(m_deps.Executor, respond(shared_from_this(), session, message), "Hub catalog request");
}

void HubProjectRuntime::RouteTransferMessage(const std::shared_ptr<HubHostSession>& session, const std::string& message,
                                             std::string_view prefix, TransferMessageHandler handler) {
    // Transfer messages have a counter of their own, so a burst of catalog requests cannot use up
    // their slots. The claim and the release follow the same pattern as in RouteCatalogRequest.
    if (session->PendingTransferMessages.fetch_add(1) >= kMaxPendingTransferMessages) {
        session->PendingTransferMessages.fetch_sub(1);
        spdlog::debug("{} Dropped a {} message: too many requests in progress.", kRouterTag, prefix);
        return;
    }
    auto handle = [](std::shared_ptr<HubProjectRuntime> self, std::shared_ptr<HubHostSession> current, std::string text,
                     TransferMessageHandler run) -> boost::asio::awaitable<void> {
        struct Release {
            HubHostSession& Session;
            ~Release() { Session.PendingTransferMessages.fetch_sub(1); }
        } release{*current};
        co_await ((*self).*run)(current, std::move(text), current->Token());
    };
    SpawnTransferHandler(handle(shared_from_this(), session, message, handler), "Hub transfer message");
}

}  // namespace brevantix
