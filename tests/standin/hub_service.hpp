#pragma once
// The stand-in's hub signaling service (/ws/hub), free of any server or socket code: owner sockets (role=server)
// get "hub_host_ready" and register projects under their Hub codes; member sockets (role=client) join a Hub by
// its code and are routed to the owner that holds it, each member connection under a connection id that is never
// reused. The server hands it the sockets of the hub endpoint once their token was accepted.
//
// Thread-safety: Opened, Received and Closed run on the server's thread, one at a time. The hooks may be read
// from any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/standin/standin.hpp"

namespace brevantix::standin {

// One socket of the hub endpoint, as the server carries it.
class IHubSocket {
public:
    virtual ~IHubSocket() = default;
    virtual void SendText(std::string text) = 0;
    virtual void Close(int status, std::string reason) = 0;
};

// What the service needs of the server around it; called on the server's thread.
class IHubServiceHost {
public:
    virtual ~IHubServiceHost() = default;
    virtual Faults CurrentFaults() = 0;
    // Delivers (later, on the server's thread) the "relay_info" data for one side of the relay session named by
    // `key`: side 0 is the member, side 1 the owner.
    virtual void RequestRelay(const std::string& key, int side, std::function<void(std::string)> deliver) = 0;
    // The data of a relayed "answer" or "offer" under the candidate faults (UnreachableAnswers, UnreachableOffers).
    virtual std::string ApplyCandidateFaults(const std::string& type, std::string data) = 0;
    // Runs `action` after `delay` on the server's thread.
    virtual void After(std::chrono::milliseconds delay, std::function<void()> action) = 0;
};

// What the server learnt of a socket at the upgrade.
struct HubSocketFacts {
    bool Owner = false;  // role=server; otherwise a member (role=client)
    std::string Code;    // a member's "code" as given
    std::optional<Identity> Who;
    std::string PublicKey;
};

// The "peer_info" data one side of a pairing receives: `local` is the receiver, `remote` the other side.
std::string PeerInfoText(const HubSocketFacts& local, const HubSocketFacts& remote, const std::string& sessionId);

struct HubSocketCounts {
    int Owners = 0;
    int Members = 0;
    bool operator==(const HubSocketCounts&) const = default;
};

class HubService {
public:
    explicit HubService(IHubServiceHost& host);
    ~HubService();
    HubService(const HubService&) = delete;
    HubService& operator=(const HubService&) = delete;

    void Opened(const std::shared_ptr<IHubSocket>& socket, HubSocketFacts facts);
    void Received(const std::shared_ptr<IHubSocket>& socket, const std::string& text);
    void Closed(const std::shared_ptr<IHubSocket>& socket);

    // Hooks: the types of the envelopes received so far, as "owner:<type>" or "member:<type>" (never their data),
    // and the sockets open now.
    std::vector<std::string> ReceivedTypes() const;
    HubSocketCounts Counts() const;

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

// The hub members of Faults from the JSON text posted to /control/faults.
void ReadHubFaults(const std::string& faultsJson, Faults& faults);

}  // namespace brevantix::standin
