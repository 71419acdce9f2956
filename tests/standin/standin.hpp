#pragma once
// The local stand-in of the outside signaling service, for tests: room signaling (/ws/rooms), hub
// signaling (/ws/hub, hub_service.hpp), relay allocation with the HTTP latch (/latch/...) and a UDP relay, each with
// fault switches, plus the HTTP routes of the other outside services (http_route.hpp). It listens on
// 127.0.0.1 with free ports and runs on its own thread.
//
// Thread-safety: every member may be called from any thread.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/standin/http_route.hpp"

namespace brevantix::standin {

// Who a signaling token belongs to.
struct Identity {
    int UserId = 0;
    std::string Email;
    int WorkspaceId = 0;
    std::string WorkspaceName;
    bool AuditEnabled = false;
    std::string LogoUrl;
};

// A frame the service sends right after accepting a socket (before any record).
struct ExtraFrame {
    std::string Payload;
    bool Binary = false;
    size_t FragmentBytes = 0;  // 0: one frame; otherwise split into frames of this size
};

// Closes one side of a room with a status right after the service sent that side a room message of a type.
struct CloseSide {
    bool Creator = true;  // the room's creator; false: its joiner
    std::string AfterType;  // "peer_info", "room_info", "offer", "answer" or "swap_roles"
    int Status = 1000;
    std::string Reason;
};

struct Faults {
    // Close every new socket right after the handshake with this status and description.
    std::optional<int> CloseAtConnectStatus;
    std::string CloseAtConnectReason;
    std::vector<ExtraFrame> FramesAfterConnect;
    bool RoomInfoWithoutEx = false;
    bool DuplicateAnswer = false;  // relay every "answer" twice
    std::chrono::milliseconds RelayInfoDelay{0};
    bool DropRelayInfo = false;
    bool RelayUnavailable = false;  // relay_info with relay_available false and nothing else
    std::optional<int> LatchSyncStatus;
    std::chrono::milliseconds LatchSyncDelay{0};
    std::optional<int> LatchReadyStatus;
    std::chrono::milliseconds LatchReadyDelay{0};
    std::chrono::milliseconds LatchSyncLimit{10000};  // sync waits this long for both endpoints, then 504
    bool RelayNeverForwards = false;
    // Room messages ("peer_info", "room_info", "offer", "answer", "swap_roles") the service swallows, or holds
    // back this long before sending.
    std::set<std::string> DropMessageTypes;
    std::map<std::string, std::chrono::milliseconds> DelayMessageTypes;
    // The first this many answers relayed after the faults are set name only a closed loopback port as candidate,
    // and the first this many offers only that port as the client's address.
    int UnreachableAnswers = 0;
    int UnreachableOffers = 0;
    // The chosen side is closed after each such message it is sent; the other side stays.
    std::optional<CloseSide> CloseSideAfter;
    // Hub signaling (hub_service.hpp): an owner socket's "hub_host_ready" held back this long, or never sent.
    std::chrono::milliseconds HostReadyDelay{0};
    bool OmitHostReady = false;
    // Every registration refused with this code ("hub_registration_failed" is tried again by owners, others are
    // final), as "hub_error" without connection id instead of "hub_project_rejected" when RegistrationAsHubError.
    std::string RegistrationRejectCode;
    bool RegistrationAsHubError = false;
    bool DropUnregistered = false;   // "hub_project_unregister" goes unanswered
    bool OfflineAsHubError = false;  // a member of a Hub without owner gets "hub_error" instead of presence "offline"
};

struct Options {
    uint16_t Port = 0;  // 0: a free port
    std::map<std::string, Identity> Tokens;
    // Tokens refused at connect: token -> close status (e.g. 4000, 4002, 4013).
    std::map<std::string, int> RefusedTokens;
    int RoomExpirySeconds = 600;
    Faults InitialFaults;
    // Plain HTTP requests go to these routes first, in order.
    std::vector<std::shared_ptr<IHttpRoute>> Routes;
};

class StandIn {
public:
    explicit StandIn(Options options = {});
    ~StandIn();
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    uint16_t Port() const;
    uint16_t RelayPort() const;
    std::string WsBase() const;    // "ws://127.0.0.1:<port>"
    std::string HttpBase() const;  // "http://127.0.0.1:<port>"

    void SetFaults(Faults faults);
    Faults GetFaults() const;
    // Refuses a token at connect from now on with this close status (see Options::RefusedTokens).
    void RefuseToken(std::string token, int closeStatus);
    // Adds a route after those given at construction.
    void AddRoute(std::shared_ptr<IHttpRoute> route);

    // Closes every open signaling socket with `status` and `reason`.
    void CloseAll(int status, std::string reason);
    // Request targets ("/ws/rooms?role=...") of the WebSocket connections accepted so far.
    std::vector<std::string> AcceptedTargets() const;
    // Number of datagrams the UDP relay forwarded.
    uint64_t ForwardedDatagrams() const;
    // Hub signaling hooks: the types of the envelopes received ("owner:<type>", "member:<type>") and the numbers
    // of owner and member sockets open now.
    std::vector<std::string> HubEnvelopeTypes() const;
    std::pair<int, int> HubSockets() const;

    void Stop();

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

// Faults from JSON members named as the Faults fields (durations in milliseconds); unknown names ignored.
Faults FaultsFromJson(const std::string& text);

// A TLS front for the stand-in: terminates TLS with the given certificate and passes the bytes to a
// plain TCP port on 127.0.0.1.
class TlsFront {
public:
    TlsFront(std::string certificatePem, std::string privateKeyPem, uint16_t backendPort);
    ~TlsFront();
    uint16_t Port() const;

private:
    class Impl;
    std::shared_ptr<Impl> m_impl;
};

// A self-signed test certificate (P-256, valid for one day) whose subject alternative names are
// `dnsNames` and `ipAddresses`. Made at test time; nothing is stored in the repository.
struct TestCertificate {
    std::string CertificatePem;
    std::string PrivateKeyPem;
};
TestCertificate MakeTestCertificate(const std::vector<std::string>& dnsNames,
                                    const std::vector<std::string>& ipAddresses);

}  // namespace brevantix::standin
