/*
 * Encodes and decodes STUN messages as byte buffers; it touches no socket and keeps nothing
 * between calls but a constant CRC table. Writing ends in EncodeStunMessage, which
 * EncodeStunBindingRequest feeds with attributes. Reading goes through ParseStunMessage, which
 * checks the header before it walks the attributes and gives address values to ParseAddress. Both
 * directions share one bit layout, one XOR mask and one FINGERPRINT rule, so a change on one side
 * has to be matched on the other. A failed check throws through Refuse, so a caller never receives
 * a half-filled message.
 */
#include "engine/net/stun_message.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>

namespace brevantix {

namespace {

// Applied both when FINGERPRINT is written and when it is checked; a different value on either
// side makes the parser refuse our own messages.
constexpr uint32_t kFingerprintXor = 0x5354554E;
constexpr size_t kMaxReasonBytes = 763;  // RFC 5389 limit for the reason phrase

// Network byte order: the bytes 0x21, 0x12 give 0x2112. There is no bounds check, so the caller
// must have made sure that at + 1 lies inside the span.
uint16_t ReadU16(std::span<const uint8_t> bytes, size_t at) {
    return static_cast<uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

uint32_t ReadU32(std::span<const uint8_t> bytes, size_t at) {
    // Each byte is widened to uint32_t before the shift; as a promoted int, a byte of 0x80 or more
    // shifted by 24 would not fit the signed type.
    return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) | (uint32_t{bytes[at + 2]} << 8) |
           uint32_t{bytes[at + 3]};
}

void PutU16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

void PutU32(std::vector<uint8_t>& out, uint32_t value) {
    PutU16(out, static_cast<uint16_t>(value >> 16));
    PutU16(out, static_cast<uint16_t>(value));
}

// Overwrites two bytes that already exist, unlike PutU16, which appends. It serves to fill in the
// header length once the size is known.
void SetU16(std::vector<uint8_t>& out, size_t at, uint16_t value) {
    out[at] = static_cast<uint8_t>(value >> 8);
    out[at + 1] = static_cast<uint8_t>(value);
}

// CRC-32 (ISO-HDLC, as zlib), the checksum FINGERPRINT is based on.
uint32_t Crc32(std::span<const uint8_t> bytes) {
    // Built on the first call and constant afterwards; the language makes this initialisation safe
    // when several threads arrive at once.
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[i] = c;
        }
        return t;
    }();
    // Starting from all ones and inverting at the end are part of this CRC variant; dropping
    // either changes every checksum and breaks agreement with other STUN implementations.
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : bytes) {
        crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

// Being noreturn lets ParseAddress end in a call to it without a return value, and lets the checks
// below it rely on the condition just tested.
[[noreturn]] void Refuse(const std::string& reason) {
    throw StunFormatException("Malformed STUN message: " + reason);
}

std::string AttributeName(uint16_t type) {
    return fmt::format("0x{:04X}", type);
}

// The value is laid out as one ignored byte, the family, a two-byte port and then the address. The
// total length must fit the family exactly: 8 bytes for IPv4, 20 for IPv6. The transaction id
// matters only for a XORed IPv6 address.
StunAddress ParseAddress(std::span<const uint8_t> value, uint16_t type, bool xored, const StunTransactionId& id) {
    if (value.size() < 4) {
        Refuse("address attribute " + AttributeName(type) + " is too short");
    }
    const uint8_t family = value[1];
    uint16_t port = ReadU16(value, 2);
    if (xored) {
        // The port is masked with the upper half of the cookie: port 1234 (0x04D2) travels as
        // 0x25C0, and the same XOR brings it back.
        port ^= static_cast<uint16_t>(kStunMagicCookie >> 16);
    }
    if (family == 0x01) {
        if (value.size() != 8) {
            Refuse("IPv4 address attribute " + AttributeName(type) + " has length " + std::to_string(value.size()));
        }
        uint32_t raw = ReadU32(value, 4);
        if (xored) {
            raw ^= kStunMagicCookie;
        }
        return {boost::asio::ip::address_v4(raw), port};
    }
    if (family == 0x02) {
        if (value.size() != 20) {
            Refuse("IPv6 address attribute " + AttributeName(type) + " has length " + std::to_string(value.size()));
        }
        boost::asio::ip::address_v6::bytes_type raw{};
        std::copy_n(value.begin() + 4, 16, raw.begin());
        if (xored) {
            // The bytes of kStunMagicCookie in network order; they must stay equal to that
            // constant. The IPv6 mask is these 4 bytes followed by the 12 bytes of the transaction
            // id, which is why the parser copies the id before it reads attributes.
            const uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
            for (size_t i = 0; i < 16; ++i) {
                raw[i] ^= i < 4 ? cookie[i] : id[i - 4];
            }
        }
        return {boost::asio::ip::address_v6(raw), port};
    }
    Refuse("address attribute " + AttributeName(type) + " has unknown family " + std::to_string(family));
}

// True means only that the parser does not refuse the message over this type. Types without a case
// of their own in ParseStunMessage, such as USERNAME or REALM, are stepped over with their values
// unread.
bool IsKnownComprehensionRequired(uint16_t type) {
    switch (static_cast<StunAttributeType>(type)) {
        case StunAttributeType::MappedAddress:
        case StunAttributeType::ChangeRequest:
        case StunAttributeType::Username:
        case StunAttributeType::MessageIntegrity:
        case StunAttributeType::ErrorCode:
        case StunAttributeType::UnknownAttributes:
        case StunAttributeType::Realm:
        case StunAttributeType::Nonce:
        case StunAttributeType::XorMappedAddress:
        case StunAttributeType::Padding:
        case StunAttributeType::ResponsePort:
            return true;
        default:
            // RFC 3489 attributes that older servers still send: RESPONSE-ADDRESS, SOURCE-ADDRESS,
            // CHANGED-ADDRESS, PASSWORD, REFLECTED-FROM.
            return type == 0x0002 || type == 0x0004 || type == 0x0005 || type == 0x0007 || type == 0x000B;
    }
}

std::string PrintableReason(std::span<const uint8_t> bytes) {
    std::string text;
    const size_t n = std::min(bytes.size(), size_t{128});
    text.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = bytes[i];
        text.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
    return text;
}

}  // namespace

StunTransactionId NewStunTransactionId() {
    StunTransactionId id{};
    // RAND_bytes reports success only with 1; on anything else the zero-filled id must not be
    // used, so the call throws.
    if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
        throw InvalidOperationException("The secure random generator failed to make a STUN transaction id.");
    }
    return id;
}

std::vector<uint8_t> EncodeStunAddressValue(const StunAddress& address, bool xored, const StunTransactionId& id) {
    // The leading zero is the reserved byte before the family. The result has 8 bytes for IPv4 and
    // 20 for IPv6, the lengths ParseAddress insists on.
    std::vector<uint8_t> value{0};
    const uint16_t port = xored ? static_cast<uint16_t>(address.Port ^ (kStunMagicCookie >> 16)) : address.Port;
    if (address.Address.is_v4()) {
        value.push_back(0x01);
        PutU16(value, port);
        uint32_t raw = address.Address.to_v4().to_uint();
        PutU32(value, xored ? raw ^ kStunMagicCookie : raw);
    } else {
        value.push_back(0x02);
        PutU16(value, port);
        auto raw = address.Address.to_v6().to_bytes();
        const uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
        for (size_t i = 0; i < 16; ++i) {
            value.push_back(xored ? static_cast<uint8_t>(raw[i] ^ (i < 4 ? cookie[i] : id[i - 4])) : raw[i]);
        }
    }
    return value;
}

std::vector<uint8_t> EncodeStunMessage(StunMessageClass messageClass, uint16_t method, const StunTransactionId& id,
                                       const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& attributes,
                                       bool fingerprint) {
    // Message type: method bits M0-M11 interleaved with class bits C0 (bit 4) and C1 (bit 8).
    const auto cls = static_cast<uint16_t>(messageClass);
    // A Binding success response (method 1, class 2) becomes 0x0101 and an error response (class
    // 3) 0x0111. Method bits above the twelfth are masked off.
    const uint16_t type = static_cast<uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) |
                                                ((method & 0x0F80) << 2) | ((cls & 1) << 4) | ((cls & 2) << 7));
    std::vector<uint8_t> out;
    PutU16(out, type);
    // Placeholder for the length, overwritten at the end when the attributes have been written.
    PutU16(out, 0);
    PutU32(out, kStunMagicCookie);
    out.insert(out.end(), id.begin(), id.end());
    for (const auto& [attrType, value] : attributes) {
        PutU16(out, attrType);
        // The length field leaves out the padding: a 5-byte value is written with length 5 and
        // followed by three zero bytes. Aligning on the size of the whole buffer works because the
        // header itself is 20 bytes.
        PutU16(out, static_cast<uint16_t>(value.size()));
        out.insert(out.end(), value.begin(), value.end());
        while (out.size() % 4 != 0) {
            out.push_back(0);
        }
    }
    if (fingerprint) {
        // The checksum covers the header, so the length must already count the 8 bytes of
        // FINGERPRINT (4 of header, 4 of value) before the CRC is taken. With no other attributes
        // the buffer holds 20 bytes and the length becomes 8, the same number the final SetU16
        // writes.
        SetU16(out, 2, static_cast<uint16_t>(out.size() - kStunHeaderSize + 8));
        const uint32_t crc = Crc32(out) ^ kFingerprintXor;
        PutU16(out, static_cast<uint16_t>(StunAttributeType::Fingerprint));
        PutU16(out, 4);
        PutU32(out, crc);
    }
    SetU16(out, 2, static_cast<uint16_t>(out.size() - kStunHeaderSize));
    return out;
}

std::vector<uint8_t> EncodeStunBindingRequest(const StunTransactionId& id,
                                              const std::optional<StunChangeRequest>& change) {
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> attributes;
    if (change) {
        // Both flags together give 0x06. They sit in the last byte of a four-byte value, where the
        // parser also looks for them.
        const uint8_t flags = static_cast<uint8_t>((change->ChangeIp ? 0x04 : 0) | (change->ChangePort ? 0x02 : 0));
        attributes.push_back({static_cast<uint16_t>(StunAttributeType::ChangeRequest), {0, 0, 0, flags}});
    }
    return EncodeStunMessage(StunMessageClass::Request, kStunBindingMethod, id, attributes, true);
}

StunMessage ParseStunMessage(std::span<const uint8_t> datagram) {
    // Must come first: the header reads below have no bounds checks of their own.
    if (datagram.size() < kStunHeaderSize) {
        Refuse("shorter than the 20-byte header (" + std::to_string(datagram.size()) + " bytes)");
    }
    if (datagram.size() > kStunMaxMessageSize) {
        Refuse("longer than " + std::to_string(kStunMaxMessageSize) + " bytes");
    }
    const uint16_t type = ReadU16(datagram, 0);
    if ((type & 0xC000) != 0) {
        Refuse("the first two bits are not zero");
    }
    const uint16_t length = ReadU16(datagram, 2);
    if (length % 4 != 0) {
        Refuse("the length " + std::to_string(length) + " is not a multiple of 4");
    }
    // Exact equality refuses trailing bytes as well as truncation, and lets the attribute loop use
    // the datagram size as the end of the message.
    if (size_t{length} + kStunHeaderSize != datagram.size()) {
        Refuse("the length " + std::to_string(length) + " does not match the " + std::to_string(datagram.size()) +
               "-byte datagram");
    }
    if (ReadU32(datagram, 4) != kStunMagicCookie) {
        Refuse("wrong magic cookie");
    }

    StunMessage message;
    // Undoes the interleaving of EncodeStunMessage: 0x0111 gives method 1 and class 3. Two class
    // bits yield 0 to 3, so the cast always lands on an enumerator.
    message.Method = static_cast<uint16_t>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
    message.Class = static_cast<StunMessageClass>(((type >> 4) & 1) | ((type >> 7) & 2));
    std::copy_n(datagram.begin() + 8, 12, message.TransactionId.begin());

    std::vector<uint16_t> seen;
    size_t at = kStunHeaderSize;
    while (at < datagram.size()) {
        // Tested at the top of each round, so FINGERPRINT can only be the last attribute.
        if (message.HasFingerprint) {
            Refuse("an attribute follows FINGERPRINT");
        }
        if (datagram.size() - at < 4) {
            Refuse("truncated attribute header");
        }
        const uint16_t attrType = ReadU16(datagram, at);
        const uint16_t attrLength = ReadU16(datagram, at + 2);
        // Rounds up to a multiple of four, 5 to 8 for instance. The sum is done in size_t because
        // 65535 would wrap to 0 in 16 bits and pass the overrun check.
        const size_t padded = (size_t{attrLength} + 3) & ~size_t{3};
        // The header check above leaves at least 4 bytes, so this subtraction cannot wrap.
        if (padded > datagram.size() - at - 4) {
            Refuse("attribute " + AttributeName(attrType) + " overruns the message");
        }
        const auto value = datagram.subspan(at + 4, attrLength);
        const size_t attributeStart = at;
        // Advanced before the value is examined, so each continue below moves on to the next
        // attribute instead of looping forever.
        at += 4 + padded;

        if (attrType == static_cast<uint16_t>(StunAttributeType::Fingerprint)) {
            if (attrLength != 4) {
                Refuse("FINGERPRINT has length " + std::to_string(attrLength));
            }
            // Covers the bytes before the attribute, including a header length that already counts
            // FINGERPRINT, just as the encoder computed it.
            const uint32_t expected = Crc32(datagram.first(attributeStart)) ^ kFingerprintXor;
            if (ReadU32(value, 0) != expected) {
                Refuse("FINGERPRINT does not match");
            }
            message.HasFingerprint = true;
            continue;
        }
        // A repeated attribute is skipped before its value is parsed, so a malformed repeat does
        // not cause a refusal, though one that overruns the message still does.
        if (std::find(seen.begin(), seen.end(), attrType) != seen.end()) {
            continue;  // only the first occurrence counts
        }
        seen.push_back(attrType);

        switch (static_cast<StunAttributeType>(attrType)) {
            case StunAttributeType::XorMappedAddress:
                message.XorMappedAddress = ParseAddress(value, attrType, true, message.TransactionId);
                break;
            case StunAttributeType::MappedAddress:
                message.MappedAddress = ParseAddress(value, attrType, false, message.TransactionId);
                break;
            case StunAttributeType::OtherAddress:
                message.OtherAddress = ParseAddress(value, attrType, false, message.TransactionId);
                break;
            case StunAttributeType::ResponseOrigin:
                message.ResponseOrigin = ParseAddress(value, attrType, false, message.TransactionId);
                break;
            case StunAttributeType::ChangeRequest:
                if (attrLength != 4) {
                    Refuse("CHANGE-REQUEST has length " + std::to_string(attrLength));
                }
                message.ChangeRequest = StunChangeRequest{(value[3] & 0x04) != 0, (value[3] & 0x02) != 0};
                break;
            case StunAttributeType::ErrorCode: {
                if (attrLength < 4 || attrLength > 4 + kMaxReasonBytes) {
                    Refuse("ERROR-CODE has length " + std::to_string(attrLength));
                }
                // The hundreds digit is in the low three bits of the third byte and the rest in
                // the fourth: 4 and 20 make 420.
                const int errorClass = value[2] & 0x07;
                const int number = value[3];
                if (errorClass < 3 || errorClass > 6 || number > 99) {
                    Refuse("ERROR-CODE holds an invalid code");
                }
                message.ErrorCode = errorClass * 100 + number;
                message.ErrorReason = PrintableReason(value.subspan(4));
                break;
            }
            default:
                // Types from 0x8000 up are optional to understand, so an unknown one is ignored;
                // below that, ignoring it could mean misreading the message.
                if (attrType < 0x8000 && !IsKnownComprehensionRequired(attrType)) {
                    Refuse("unknown comprehension-required attribute " + AttributeName(attrType));
                }
                break;
        }
    }
    // Lets a caller read ErrorCode of a returned ErrorResponse without testing for it. An
    // ERROR-CODE in another class is not refused.
    if (message.Class == StunMessageClass::ErrorResponse && !message.ErrorCode) {
        Refuse("an error response without ERROR-CODE");
    }
    return message;
}

}  // namespace brevantix
