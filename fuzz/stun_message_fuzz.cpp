// STUN datagrams from the network: ParseStunMessage either refuses with StunFormatException or returns a message
// that holds the header's invariants; the message written back with the codec's writer (every attribute it
// decoded, FINGERPRINT when it had one) parses to the same message.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "engine/net/stun_message.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using namespace brevantix;
using Attributes = std::vector<std::pair<uint16_t, std::vector<uint8_t>>>;

// An absent address adds nothing, so it is still absent after the second parse. XOR-MAPPED-ADDRESS
// alone is encoded in its XORed form; the transaction id is passed along because an IPv6 address
// is masked with it.
void AddAddress(Attributes& attributes, StunAttributeType type, const std::optional<StunAddress>& address,
                const StunTransactionId& id) {
    if (address) {
        attributes.emplace_back(static_cast<uint16_t>(type),
                                EncodeStunAddressValue(*address, type == StunAttributeType::XorMappedAddress, id));
    }
}

// Builds the attributes in one fixed order, whatever order the datagram had. The result is
// therefore compared with a second writing and not with the input bytes.
std::vector<uint8_t> Write(const StunMessage& message) {
    Attributes attributes;
    AddAddress(attributes, StunAttributeType::XorMappedAddress, message.XorMappedAddress, message.TransactionId);
    AddAddress(attributes, StunAttributeType::MappedAddress, message.MappedAddress, message.TransactionId);
    AddAddress(attributes, StunAttributeType::OtherAddress, message.OtherAddress, message.TransactionId);
    AddAddress(attributes, StunAttributeType::ResponseOrigin, message.ResponseOrigin, message.TransactionId);
    if (message.ChangeRequest) {
        // Both flags give 0x06. With neither set the attribute is still written with a zero value,
        // because a present CHANGE-REQUEST without flags differs from an absent one.
        const auto flags = static_cast<uint8_t>((message.ChangeRequest->ChangeIp ? 0x04 : 0) |
                                                (message.ChangeRequest->ChangePort ? 0x02 : 0));
        attributes.push_back({static_cast<uint16_t>(StunAttributeType::ChangeRequest), {0, 0, 0, flags}});
    }
    if (message.ErrorCode) {
        // The code travels as hundreds and remainder: 438 becomes the bytes 4 and 38. The caller
        // has checked the range 300 to 699, so both parts fit in a byte.
        std::vector<uint8_t> value{0, 0, static_cast<uint8_t>(*message.ErrorCode / 100),
                                   static_cast<uint8_t>(*message.ErrorCode % 100)};
        value.insert(value.end(), message.ErrorReason.begin(), message.ErrorReason.end());
        attributes.push_back({static_cast<uint16_t>(StunAttributeType::ErrorCode), std::move(value)});
    }
    return EncodeStunMessage(message.Class, message.Method, message.TransactionId, attributes, message.HasFingerprint);
}

// Compares decoded fields, not bytes. An optional that is absent on one side and present on the
// other counts as a difference.
void ExpectSame(const StunMessage& a, const StunMessage& b) {
    FUZZ_CHECK(a.Class == b.Class && a.Method == b.Method && a.TransactionId == b.TransactionId);
    FUZZ_CHECK(a.XorMappedAddress == b.XorMappedAddress && a.MappedAddress == b.MappedAddress);
    FUZZ_CHECK(a.OtherAddress == b.OtherAddress && a.ResponseOrigin == b.ResponseOrigin);
    FUZZ_CHECK(a.ChangeRequest == b.ChangeRequest);
    FUZZ_CHECK(a.ErrorCode == b.ErrorCode && a.ErrorReason == b.ErrorReason);
    FUZZ_CHECK(a.HasFingerprint == b.HasFingerprint);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const uint8_t> datagram(data, size);
    StunMessage message;
    try {
        // Only the format refusal is expected here. Another exception type leaves the function
        // uncaught and ends the run as a finding.
        message = ParseStunMessage(datagram);
    } catch (const StunFormatException&) {
        return 0;
    }
    FUZZ_CHECK(size >= kStunHeaderSize && size <= kStunMaxMessageSize && size % 4 == 0);
    FUZZ_CHECK(message.Method <= 0x0FFF);
    // This holds in one direction only: an error response must carry a code, but another class may
    // carry one too, so the range check below does not look at the class.
    FUZZ_CHECK(message.Class != StunMessageClass::ErrorResponse || message.ErrorCode);
    if (message.ErrorCode) {
        FUZZ_CHECK(*message.ErrorCode >= 300 && *message.ErrorCode <= 699);
        FUZZ_CHECK(message.ErrorReason.size() <= 128);
        // A byte of 0x80 or above fails either way: it is negative where char is signed and above
        // 0x7F where it is not.
        for (const char c : message.ErrorReason) {
            FUZZ_CHECK(c >= 0x20 && c < 0x7F);
        }
    }

    const std::vector<uint8_t> written = Write(message);
    StunMessage again;
    try {
        again = ParseStunMessage(written);
    } catch (const StunFormatException&) {
        // A negated string literal is false, so reaching this line fails the check.
        FUZZ_CHECK(!"the writer's output was refused");
    }
    ExpectSame(message, again);
    // The canonical form is a fixed point.
    FUZZ_CHECK(Write(again) == written);

    // A Binding request with this transaction id and the decoded CHANGE-REQUEST reads back the same.
    const StunMessage request = ParseStunMessage(EncodeStunBindingRequest(message.TransactionId, message.ChangeRequest));
    // The parse above stands outside a try block, so a refused request also ends the run.
    FUZZ_CHECK(request.Class == StunMessageClass::Request && request.Method == kStunBindingMethod);
    FUZZ_CHECK(request.TransactionId == message.TransactionId && request.ChangeRequest == message.ChangeRequest);
    FUZZ_CHECK(request.HasFingerprint);
    return 0;
}
