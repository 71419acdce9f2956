#pragma once
// STUN message codec (RFC 5389 Binding, with the RFC 5780 CHANGE-REQUEST, OTHER-ADDRESS and
// RESPONSE-ORIGIN attributes). The parser takes datagrams from the network: it is bounded and
// strict, and refuses anything malformed with StunFormatException instead of guessing.
#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/core/ip_endpoint.hpp"
#include "engine/core/errors.hpp"

namespace brevantix {

// A datagram that is not a well-formed STUN message.
class StunFormatException : public FormatException {
public:
    using FormatException::FormatException;
};

inline constexpr uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr size_t kStunHeaderSize = 20;
// Largest message the parser accepts; Binding responses are far smaller.
inline constexpr size_t kStunMaxMessageSize = 1500;
inline constexpr uint16_t kStunBindingMethod = 0x001;

// Attribute types this codec knows.
enum class StunAttributeType : uint16_t {
    MappedAddress = 0x0001,
    ChangeRequest = 0x0003,
    Username = 0x0006,
    MessageIntegrity = 0x0008,
    ErrorCode = 0x0009,
    UnknownAttributes = 0x000A,
    Realm = 0x0014,
    Nonce = 0x0015,
    XorMappedAddress = 0x0020,
    Padding = 0x0026,
    ResponsePort = 0x0027,
    Software = 0x8022,
    AlternateServer = 0x8023,
    Fingerprint = 0x8028,
    ResponseOrigin = 0x802B,
    OtherAddress = 0x802C,
};

enum class StunMessageClass : uint8_t { Request = 0, Indication = 1, SuccessResponse = 2, ErrorResponse = 3 };

using StunTransactionId = std::array<uint8_t, 12>;

// A new transaction id from the cryptographically secure generator.
StunTransactionId NewStunTransactionId();

// A transport address carried in a STUN attribute.
using StunAddress = IpEndpoint;

// RFC 5780 CHANGE-REQUEST flags.
struct StunChangeRequest {
    bool ChangeIp = false;
    bool ChangePort = false;
    bool operator==(const StunChangeRequest&) const = default;
};

struct StunMessage {
    StunMessageClass Class = StunMessageClass::Request;
    uint16_t Method = 0;
    StunTransactionId TransactionId{};
    std::optional<StunAddress> XorMappedAddress;
    std::optional<StunAddress> MappedAddress;
    std::optional<StunAddress> OtherAddress;
    std::optional<StunAddress> ResponseOrigin;
    std::optional<StunChangeRequest> ChangeRequest;
    // ERROR-CODE: the code (300..699) and its reason reduced to printable ASCII.
    std::optional<int> ErrorCode;
    std::string ErrorReason;
    bool HasFingerprint = false;

    // The server-reflexive address: XOR-MAPPED-ADDRESS, else MAPPED-ADDRESS.
    std::optional<StunAddress> ReflexiveAddress() const { return XorMappedAddress ? XorMappedAddress : MappedAddress; }
};

// A Binding request with FINGERPRINT, and CHANGE-REQUEST when `change` is given.
std::vector<uint8_t> EncodeStunBindingRequest(const StunTransactionId& id,
                                              const std::optional<StunChangeRequest>& change = std::nullopt);

// Parses one datagram. Refuses (StunFormatException, with the reason) a datagram that is too
// short or too long, has a wrong header, length or magic cookie, an attribute that overruns the
// message, a malformed known attribute, a bad or misplaced FINGERPRINT, or an unknown
// comprehension-required attribute. Only the first occurrence of an attribute counts.
StunMessage ParseStunMessage(std::span<const uint8_t> datagram);

// Writes a STUN message; for tests and for the codec's own round trips. The attributes are raw
// (type, value) pairs written in order with padding; `fingerprint` appends FINGERPRINT.
std::vector<uint8_t> EncodeStunMessage(StunMessageClass messageClass, uint16_t method, const StunTransactionId& id,
                                       const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& attributes,
                                       bool fingerprint);

// The value of an address attribute: XOR-encoded for XOR-MAPPED-ADDRESS (`xored`), plain otherwise.
std::vector<uint8_t> EncodeStunAddressValue(const StunAddress& address, bool xored, const StunTransactionId& id);

}  // namespace brevantix
