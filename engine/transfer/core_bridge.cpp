#include "engine/transfer/core_bridge.hpp"

#include <openssl/rand.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>

namespace brevantix::bridge {

namespace {

constexpr int64_t kTicksPerSecond = 10'000'000;
constexpr int64_t kUnixEpochTicks = 621'355'968'000'000'000;
constexpr int64_t kTicksPerDay = kTicksPerSecond * 86400;

// Decodes the code point that starts at i (invalid bytes decode to themselves as negative keys).
int32_t DecodeAt(std::string_view s, size_t i, size_t& next) {
    int32_t c = 0;
    int32_t idx = static_cast<int32_t>(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), idx, static_cast<int32_t>(s.size()), c);
    next = static_cast<size_t>(idx);
    if (c < 0) return -1 - static_cast<uint8_t>(s[i]);
    return c;
}

// First and second UTF-16 code units of a code point; invalid bytes sort as lone units below U+0080.
std::pair<int32_t, int32_t> Units(int32_t cp) {
    if (cp < 0) return {-cp - 1, -1};
    if (cp < 0x10000) return {cp, -1};
    cp -= 0x10000;
    return {0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF)};
}

size_t StartOfCodePoint(std::string_view s, size_t i) {
    size_t back = 0;
    while (i > 0 && back < 3 && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80) {
        --i;
        ++back;
    }
    return i;
}

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool Digits(std::string_view t, size_t pos, size_t n, int& out) {
    if (pos + n > t.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        out = out * 10 + (t[i] - '0');
    }
    return true;
}

}  // namespace

int CompareOrdinal(std::string_view a, std::string_view b) {
    auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    if (ia == a.end() && ib == b.end()) return 0;
    if (ia == a.end()) return -1;
    if (ib == b.end()) return 1;
    size_t pa = StartOfCodePoint(a, static_cast<size_t>(ia - a.begin()));
    size_t pb = StartOfCodePoint(b, static_cast<size_t>(ib - b.begin()));
    while (pa < a.size() && pb < b.size()) {
        size_t na = 0, nb = 0;
        auto ua = Units(DecodeAt(a, pa, na));
        auto ub = Units(DecodeAt(b, pb, nb));
        if (ua.first != ub.first) return ua.first < ub.first ? -1 : 1;
        if (ua.second != ub.second) return ua.second < ub.second ? -1 : 1;
        pa = na;
        pb = nb;
    }
    if (pa < a.size()) return 1;
    if (pb < b.size()) return -1;
    return 0;
}

std::string ToUpperInvariant(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        size_t next = 0;
        int32_t cp = DecodeAt(s, i, next);
        if (cp < 0) {
            out.push_back(s[i]);
        } else {
            UChar32 up = u_toupper(cp);
            char buf[4];
            int32_t len = 0;
            UBool err = false;
            U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, 4, up, err);
            (void)err;
            out.append(buf, static_cast<size_t>(len));
        }
        i = next;
    }
    return out;
}

bool EqualsOrdinalIgnoreCase(std::string_view a, std::string_view b) {
    if (a == b) return true;
    return ToUpperInvariant(a) == ToUpperInvariant(b);
}

int64_t TicksFromTimespec(const timespec& ts) {
    return static_cast<int64_t>(ts.tv_sec) * kTicksPerSecond + ts.tv_nsec / 100 + kUnixEpochTicks;
}

timespec TimespecFromTicks(int64_t ticks) {
    int64_t unixTicks = ticks - kUnixEpochTicks;
    int64_t sec = unixTicks / kTicksPerSecond;
    int64_t rem = unixTicks % kTicksPerSecond;
    if (rem < 0) {
        rem += kTicksPerSecond;
        --sec;
    }
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>(rem * 100);
    return ts;
}

std::string FormatRoundTrip(int64_t ticks) {
    int64_t days = ticks / kTicksPerDay;
    int64_t inDay = ticks % kTicksPerDay;
    int64_t y = 0;
    unsigned m = 0, d = 0;
    CivilFromDays(days - 719162, y, m, d);  // 719162 days from 0001-01-01 to 1970-01-01
    const int64_t secs = inDay / kTicksPerSecond;
    const int64_t frac = inDay % kTicksPerSecond;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%07lldZ", static_cast<long long>(y), m, d,
                  static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                  static_cast<long long>(secs % 60), static_cast<long long>(frac));
    return buf;
}

std::optional<int64_t> ParseRoundTrip(std::string_view t) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (!Digits(t, 0, 4, y) || t.size() < 19 || t[4] != '-' || !Digits(t, 5, 2, mo) || t[7] != '-' ||
        !Digits(t, 8, 2, d) || (t[10] != 'T' && t[10] != 't') || !Digits(t, 11, 2, h) || t[13] != ':' ||
        !Digits(t, 14, 2, mi) || t[16] != ':' || !Digits(t, 17, 2, s))
        return std::nullopt;
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59) return std::nullopt;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return std::nullopt;
    size_t pos = 19;
    int64_t frac = 0;
    if (pos < t.size() && t[pos] == '.') {
        ++pos;
        size_t digits = 0;
        while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
            if (digits == 7) return std::nullopt;
            frac = frac * 10 + (t[pos] - '0');
            ++digits;
            ++pos;
        }
        if (digits == 0) return std::nullopt;
        for (; digits < 7; ++digits) frac *= 10;
    }
    int64_t offsetMinutes = 0;
    if (pos < t.size() && (t[pos] == 'Z' || t[pos] == 'z')) {
        ++pos;
    } else if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
        int oh = 0, om = 0;
        if (!Digits(t, pos + 1, 2, oh) || pos + 3 >= t.size() || t[pos + 3] != ':' || !Digits(t, pos + 4, 2, om) ||
            oh > 14 || om > 59)
            return std::nullopt;
        offsetMinutes = (oh * 60 + om) * (t[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != t.size()) return std::nullopt;
    int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) + 719162;
    int64_t ticks = days * kTicksPerDay + ((h * 60 + mi) * 60 + s) * kTicksPerSecond + frac -
                    offsetMinutes * 60 * kTicksPerSecond;
    if (ticks < 0 || ticks > 3'155'378'975'999'999'999) return std::nullopt;
    return ticks;
}

std::string NewGuidN() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("RAND_bytes failed");
    bytes[7] = static_cast<unsigned char>((bytes[7] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

}  // namespace brevantix::bridge
