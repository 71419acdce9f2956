/*
 * Routes text envelopes between hub owners and hub members, keeping the state of the open sockets
 * in maps keyed by socket, Hub code and connection id. An owner must have registered a Hub code
 * before a member opens with that code; only then does the member get a connection id, which the
 * owner uses to address it. Each received text is parsed, recorded by type for the hooks, and
 * handed to the owner or the member branch, which answers the sender, forwards to the other side
 * or asks the host for relay data. Closing a socket removes its entries and informs the sides
 * still open. The maps carry no lock because they are used on the server's thread alone, while the
 * hook data has its own mutex.
 */
#include "tests/standin/hub_service.hpp"

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

namespace brevantix::standin {

using nlohmann::json;

namespace {

// The casts to unsigned char matter because std::isspace is undefined for negative char values.
// Text made of blanks alone moves `begin` up to `end` and gives an empty string.
std::string Trimmed(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

std::string Upper(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A member's code as the service reads it: trimmed, upper case, without "-", "_" and blanks.
std::string NormalizeClientCode(const std::string& code) {
    std::string out;
    for (char c : Upper(Trimmed(code))) {
        if (c != '-' && c != '_' && c != ' ') out += c;
    }
    return out;
}

// Lower-case digits give -1 too, so the caller has to convert to upper case first.
int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The public code of a server code (first 20 hex digits of the SHA-256 of its 32 bytes); empty when invalid.
std::string DeriveClientCode(const std::string& serverCode) {
    // Outer blanks and letter case are forgiven here, but separators inside the code are not: a
    // dash either changes the length or fails as a digit.
    const std::string code = Upper(Trimmed(serverCode));
    if (code.size() != 64) return {};
    unsigned char bytes[32];
    for (size_t i = 0; i < 32; ++i) {
        const int hi = Hex(code[2 * i]);
        const int lo = Hex(code[2 * i + 1]);
        if (hi < 0 || lo < 0) return {};
        // Two digits make one byte: "7B" gives hi 7 and lo 11, so 7 * 16 + 11 = 123.
        bytes[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes, sizeof bytes, digest);
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Ten digest bytes at two digits each give the 20 characters of the public code. They come out
    // in upper case, which lets them compare equal to a code that went through
    // NormalizeClientCode.
    for (size_t i = 0; i < 10; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

// `data` is always a JSON string, so structured payloads are dumped to text first and end up as
// JSON inside a string. Empty ids are sent as null rather than left out.
std::string Envelope(const std::string& type, const std::string& data, const std::string& connectionId = {},
                     const std::string& hubCode = {}) {
    return json{{"type", type},
                {"data", data},
                {"connection_id", connectionId.empty() ? json(nullptr) : json(connectionId)},
                {"hub_code", hubCode.empty() ? json(nullptr) : json(hubCode)}}
        .dump();
}

std::string ErrorData(const std::string& code, const std::string& message) {
    return json{{"code", code}, {"message", message}}.dump();
}


}  // namespace

// A side without an identity gives null for its texts and ids and false for its audit flag.
// "same_workspace" needs both identities, so two unknown sides do not count as sharing a
// workspace.
std::string PeerInfoText(const HubSocketFacts& local, const HubSocketFacts& remote, const std::string& sessionId) {
    auto userId = [](const std::optional<Identity>& who) {
        // User ids travel as digit strings, as the service sends them.
        return who ? json(std::to_string(who->UserId)) : json(nullptr);
    };
    auto text = [](const std::optional<Identity>& who, std::string Identity::*member) {
        return who ? json((*who).*member) : json(nullptr);
    };
    return json{
        {"remote_user_id", userId(remote.Who)},
        {"local_user_id", userId(local.Who)},
        {"local_email", text(local.Who, &Identity::Email)},
        {"remote_email", text(remote.Who, &Identity::Email)},
        {"workspace_name", text(remote.Who, &Identity::WorkspaceName)},
        {"logo_url", text(remote.Who, &Identity::LogoUrl)},
        {"same_workspace", local.Who && remote.Who && local.Who->WorkspaceId == remote.Who->WorkspaceId},
        {"session_id", sessionId},
        {"remote_pub_key", remote.PublicKey.empty() ? json(nullptr) : json(remote.PublicKey)},
        {"remote_audit_enabled", remote.Who && remote.Who->AuditEnabled},
        {"local_audit_enabled", local.Who && local.Who->AuditEnabled},
        {"local_workspace_id", local.Who ? json(local.Who->WorkspaceId) : json(nullptr)},
        {"remote_workspace_id", remote.Who ? json(remote.Who->WorkspaceId) : json(nullptr)},
    }.dump();
}

// Holds all state and routing behind the public class. Apart from the two hook getters, its
// methods rely on running one at a time.
class HubService::Impl {
public:
    explicit Impl(IHubServiceHost& host) : m_host(host) {}

    struct Peer {
        std::shared_ptr<IHubSocket> Socket;
        HubSocketFacts Facts;
        // Stays empty for owners and for members that found no owner when they opened; other
        // methods read emptiness as "not admitted".
        std::string ConnectionId;  // an admitted member
        std::string HubCode;       // a member's normalised code
        bool Completed = false;    // the member sent "hub_signaling_complete"
    };

    void Opened(const std::shared_ptr<IHubSocket>& socket, HubSocketFacts facts) {
        Peer& peer = m_peers[socket.get()];
        peer.Socket = socket;
        peer.Facts = std::move(facts);
        // Has to follow the assignment of the facts, since the count sorts peers by their Owner
        // flag.
        CountChanged();
        if (peer.Facts.Owner) return OwnerOpened(peer);
        peer.HubCode = NormalizeClientCode(peer.Facts.Code);
        Peer* owner = OwnerOf(peer.HubCode);
        // A member turned away here keeps its entry in m_peers but gets no connection id. A later
        // registration of its code does not admit it; it has to open a new socket.
        if (!owner) {
            if (m_host.CurrentFaults().OfflineAsHubError) {
                return peer.Socket->SendText(Envelope("hub_error", ErrorData("hub_offline", "The hub is not online.")));
            }
            return peer.Socket->SendText(Envelope("presence", "offline"));
        }
        // The counter is raised before use and never lowered, so the first member is "conn-1" and
        // a closed member's id does not come back.
        peer.ConnectionId = "conn-" + std::to_string(++m_lastConnection);
        m_members[peer.ConnectionId] = socket.get();
        owner->Socket->SendText(Envelope("peer_info", PeerInfoText(owner->Facts, peer.Facts, peer.ConnectionId),
                                         peer.ConnectionId, peer.HubCode));
    }

    void Received(const std::shared_ptr<IHubSocket>& socket, const std::string& text) {
        auto found = m_peers.find(socket.get());
        if (found == m_peers.end()) return;
        Peer& peer = found->second;
        // With exceptions switched off, malformed text yields a discarded value, which is not an
        // object. The object test must stay first, because value() throws on anything else, such
        // as an array.
        json envelope = json::parse(text, nullptr, false);
        if (!envelope.is_object() || !envelope.value("type", json()).is_string() ||
            !envelope.value("data", json()).is_string()) {
            return peer.Socket->SendText(Envelope("error", ErrorData("invalid_envelope", "The envelope could not be read.")));
        }
        const std::string type = envelope["type"];
        const std::string data = envelope["data"];
        // Optional members that are missing or not strings are read as empty, so they do not make
        // the envelope invalid.
        const auto text_of = [&](const char* name) {
            return envelope.value(name, json()).is_string() ? envelope[name].get<std::string>() : std::string();
        };
        {
            // The inner block releases the lock before the message is handled, so no host or
            // socket call runs while a test thread may be waiting for the hooks.
            std::lock_guard lock(m_hookMutex);
            m_types.push_back((peer.Facts.Owner ? "owner:" : "member:") + type);
        }
        if (peer.Facts.Owner) {
            OwnerMessage(peer, type, data, text_of("connection_id"), NormalizeClientCode(text_of("hub_code")));
        } else {
            MemberMessage(peer, type, data);
        }
    }

    void Closed(const std::shared_ptr<IHubSocket>& socket) {
        auto found = m_peers.find(socket.get());
        if (found == m_peers.end()) return;
        // The peer is moved out before the erase so that its facts and its socket pointer outlive
        // the map entry. From here on lookups no longer find it, and the new count leaves it out.
        Peer peer = std::move(found->second);
        m_peers.erase(found);
        CountChanged();
        if (peer.Facts.Owner) {
            // An owner may hold several Hub codes. All of them are released first, and then every
            // member that opened with one of them is told, including members that were never
            // admitted.
            std::vector<std::string> lost;
            for (auto it = m_registrations.begin(); it != m_registrations.end();) {
                if (it->second == socket.get()) {
                    lost.push_back(it->first);
                    it = m_registrations.erase(it);
                } else {
                    ++it;
                }
            }
            for (auto& [key, member] : m_peers) {
                if (!member.Facts.Owner && std::find(lost.begin(), lost.end(), member.HubCode) != lost.end()) {
                    member.Socket->SendText(Envelope("presence", "offline"));
                }
            }
            return;
        }
        if (peer.ConnectionId.empty()) return;
        m_members.erase(peer.ConnectionId);
        // After "hub_signaling_complete" a member is expected to leave, so its owner hears of the
        // disconnect only when signaling was still unfinished.
        if (Peer* owner = OwnerOf(peer.HubCode); owner && !peer.Completed) {
            owner->Socket->SendText(Envelope("presence", "disconnected", peer.ConnectionId, peer.HubCode));
        }
    }

    std::vector<std::string> ReceivedTypes() const {
        std::lock_guard lock(m_hookMutex);
        return m_types;
    }
    HubSocketCounts Counts() const {
        std::lock_guard lock(m_hookMutex);
        return m_counts;
    }

private:
    void CountChanged() {
        HubSocketCounts counts;
        // Counting needs no lock because m_peers belongs to the server's thread; only the finished
        // result is published under the mutex.
        for (const auto& [key, peer] : m_peers) ++(peer.Facts.Owner ? counts.Owners : counts.Members);
        std::lock_guard lock(m_hookMutex);
        m_counts = counts;
    }

    void OwnerOpened(Peer& peer) {
        const Faults faults = m_host.CurrentFaults();
        if (faults.OmitHostReady) return;
        // A delayed action can run after the owner has closed. The weak pointer does not keep the
        // socket alive, and the lookup in m_peers also stops a send to a socket that still exists
        // but was already reported closed.
        std::weak_ptr<IHubSocket> target = peer.Socket;
        auto ready = [this, target] {
            auto socket = target.lock();
            if (socket && m_peers.count(socket.get())) socket->SendText(Envelope("hub_host_ready", "{}"));
        };
        if (faults.HostReadyDelay.count() > 0) return m_host.After(faults.HostReadyDelay, ready);
        ready();
    }

    // Returns null when the code is unregistered or its socket is gone. The pointer refers to a
    // map entry, so it stays valid until that peer is erased.
    Peer* OwnerOf(const std::string& hubCode) {
        auto registration = m_registrations.find(hubCode);
        if (registration == m_registrations.end()) return nullptr;
        auto owner = m_peers.find(registration->second);
        return owner == m_peers.end() ? nullptr : &owner->second;
    }

    Peer* MemberOf(const std::string& connectionId) {
        auto member = m_members.find(connectionId);
        if (member == m_members.end()) return nullptr;
        auto peer = m_peers.find(member->second);
        return peer == m_peers.end() ? nullptr : &peer->second;
    }

    void OwnerMessage(Peer& owner, const std::string& type, const std::string& data, const std::string& connectionId,
                      const std::string& hubCode) {
        if (type == "hub_project_register") return Register(owner, data, hubCode);
        if (type == "hub_project_unregister") {
            auto registration = m_registrations.find(hubCode);
            // Only the holder can release a code, but the confirmation goes out either way.
            // Members already admitted are not told; their next message is answered with "offline"
            // because the owner lookup then fails.
            if (registration != m_registrations.end() && registration->second == owner.Socket.get()) {
                m_registrations.erase(registration);
            }
            if (!m_host.CurrentFaults().DropUnregistered) {
                owner.Socket->SendText(Envelope("hub_project_unregistered", "{}", {}, hubCode));
            }
            return;
        }
        // Everything from here on addresses one member, so an envelope without a connection id is
        // dropped without an answer.
        if (connectionId.empty()) return;
        Peer* member = MemberOf(connectionId);
        // An owner reaches only members of Hubs it currently holds. Knowing another owner's
        // connection id gives the same error as an id that does not exist.
        if (!member || OwnerOf(member->HubCode) != &owner) {
            return owner.Socket->SendText(Envelope("error", ErrorData("unknown_connection", "No such member connection."),
                                                   connectionId, hubCode));
        }
        // The connection id is the relay session's key for both sides, which is how the owner's
        // request and the member's request meet in one session.
        if (type == "relay_request") return Relay(connectionId, 1, owner.Socket, connectionId, member->HubCode);
        if (type == "hub_join_accepted") {
            // The member learns who the owner is before it learns that it was accepted.
            member->Socket->SendText(
                Envelope("peer_info", PeerInfoText(member->Facts, owner.Facts, connectionId)));
        }
        // Any other type passes through under its own name, and "hub_join_accepted" also ends up
        // here after its "peer_info". No ids are added, since a member has just one connection.
        member->Socket->SendText(Envelope(type, CandidateFaults(type, data)));
    }

    void Register(Peer& owner, const std::string& serverCode, const std::string& hubCode) {
        const Faults faults = m_host.CurrentFaults();
        // The configured refusal comes before all checks, so it also hits a registration that
        // would have succeeded.
        if (!faults.RegistrationRejectCode.empty()) {
            const auto type = faults.RegistrationAsHubError ? "hub_error" : "hub_project_rejected";
            return owner.Socket->SendText(
                Envelope(type, ErrorData(faults.RegistrationRejectCode, "The registration was refused."), {}, hubCode));
        }
        // The empty test is needed because an invalid server code derives to an empty string,
        // which would otherwise equal a missing Hub code and be registered.
        if (hubCode.empty() || DeriveClientCode(serverCode) != hubCode) {
            return owner.Socket->SendText(Envelope(
                "hub_project_rejected", ErrorData("invalid_hub_code", "The Hub code does not match."), {}, hubCode));
        }
        auto held = m_registrations.find(hubCode);
        // The same socket may register its code again and is simply confirmed. A different socket
        // is refused only while the holder is still among the open peers.
        if (held != m_registrations.end() && held->second != owner.Socket.get() && m_peers.count(held->second)) {
            return owner.Socket->SendText(Envelope(
                "hub_project_rejected", ErrorData("hub_already_online", "The Hub is online elsewhere."), {}, hubCode));
        }
        m_registrations[hubCode] = owner.Socket.get();
        owner.Socket->SendText(Envelope("hub_project_registered", "{}", {}, hubCode));
    }

    void MemberMessage(Peer& member, const std::string& type, const std::string& data) {
        // Admission and a present owner are both required. A member that was turned away at
        // opening gets "offline" for each message, even if an owner has registered since.
        Peer* owner = member.ConnectionId.empty() ? nullptr : OwnerOf(member.HubCode);
        if (!owner) return member.Socket->SendText(Envelope("presence", "offline"));
        if (type == "relay_request") return Relay(member.ConnectionId, 0, member.Socket, {}, {});
        if (type == "hub_signaling_complete") {
            member.Completed = true;
            return owner->Socket->SendText(
                Envelope("presence", "signaling_complete", member.ConnectionId, member.HubCode));
        }
        owner->Socket->SendText(Envelope(type, CandidateFaults(type, data), member.ConnectionId, member.HubCode));
    }

    std::string CandidateFaults(const std::string& type, const std::string& data) {
        // Other types skip the host, so candidate faults cannot alter them.
        if (type != "answer" && type != "offer") return data;
        return m_host.ApplyCandidateFaults(type, data);
    }

    void Relay(const std::string& key, int side, const std::shared_ptr<IHubSocket>& asking,
               const std::string& connectionId, const std::string& hubCode) {
        // Relay data arrives later, so the callback holds the socket weakly and drops the data if
        // the asker is gone. The ids are copied into it because the caller's references may not
        // last that long.
        std::weak_ptr<IHubSocket> target = asking;
        m_host.RequestRelay(key, side, [target, connectionId, hubCode](std::string data) {
            if (auto socket = target.lock()) socket->SendText(Envelope("relay_info", data, connectionId, hubCode));
        });
    }

    IHubServiceHost& m_host;
    // Each entry owns a shared pointer to its key's socket, so the address cannot be reused by
    // another socket while the entry exists. The two maps below hold plain pointers and are
    // resolved through this one.
    std::map<IHubSocket*, Peer> m_peers;
    std::map<std::string, IHubSocket*> m_registrations;  // Hub code -> owner socket
    std::map<std::string, IHubSocket*> m_members;        // connection id -> member socket
    std::uint64_t m_lastConnection = 0;

    mutable std::mutex m_hookMutex;  // guards the hooks
    std::vector<std::string> m_types;
    HubSocketCounts m_counts;
};

HubService::HubService(IHubServiceHost& host) : m_impl(std::make_unique<Impl>(host)) {}
// Defined here because the unique_ptr can destroy Impl only where that type is complete.
HubService::~HubService() = default;

void HubService::Opened(const std::shared_ptr<IHubSocket>& socket, HubSocketFacts facts) {
    m_impl->Opened(socket, std::move(facts));
}
void HubService::Received(const std::shared_ptr<IHubSocket>& socket, const std::string& text) {
    m_impl->Received(socket, text);
}
void HubService::Closed(const std::shared_ptr<IHubSocket>& socket) { m_impl->Closed(socket); }
std::vector<std::string> HubService::ReceivedTypes() const { return m_impl->ReceivedTypes(); }
HubSocketCounts HubService::Counts() const { return m_impl->Counts(); }

// Absent members leave the current settings untouched, so a post can change a single fault.
// Malformed JSON or a member of the wrong type throws, and members read before the wrong one have
// then already been applied.
void ReadHubFaults(const std::string& faultsJson, Faults& faults) {
    const json doc = json::parse(faultsJson);
    if (doc.contains("HostReadyDelay")) faults.HostReadyDelay = std::chrono::milliseconds(doc["HostReadyDelay"].get<int64_t>());
    if (doc.contains("OmitHostReady")) faults.OmitHostReady = doc["OmitHostReady"].get<bool>();
    if (doc.contains("RegistrationRejectCode")) faults.RegistrationRejectCode = doc["RegistrationRejectCode"].get<std::string>();
    if (doc.contains("RegistrationAsHubError")) faults.RegistrationAsHubError = doc["RegistrationAsHubError"].get<bool>();
    if (doc.contains("DropUnregistered")) faults.DropUnregistered = doc["DropUnregistered"].get<bool>();
    if (doc.contains("OfflineAsHubError")) faults.OfflineAsHubError = doc["OfflineAsHubError"].get<bool>();
}

}  // namespace brevantix::standin
