#include "engine/hub/hub_catalog_tokens.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/batch/batch_file_system.hpp"
#include "engine/core/errors.hpp"

namespace brevantix {
namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

// Whether `fullPath` is `fullRoot` + "/" + `relativePath`.
bool IsJoined(std::string_view fullPath, std::string_view fullRoot, std::string_view relativePath) {
    return fullPath.size() == fullRoot.size() + 1 + relativePath.size() && fullPath.starts_with(fullRoot) &&
           fullPath[fullRoot.size()] == '/' && fullPath.ends_with(relativePath);
}

// Grows geometrically, so that reserving a run at a time never rebuilds a table for each run.
template <class Container>
void ReserveMore(Container& container, std::size_t capacity, std::size_t count) {
    const std::size_t needed = container.size() + count;
    if (needed > capacity) container.reserve(std::max(needed, 2 * capacity));
}

std::uint32_t LengthOf(std::string_view text) {
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw ArgumentException("A path is too long for a catalog token.", "path");
    }
    return static_cast<std::uint32_t>(text.size());
}

int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // lower case too: tokens compare ordinally
}

// Fills `out` with random bytes drawn from the generator a block at a time; each byte serves one token only.
void RandomTokenBytes(unsigned char* out, std::size_t count) {
    thread_local std::array<unsigned char, 4096> pool{};
    thread_local std::size_t used = pool.size();
    if (used + count > pool.size()) {
        if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) {
            throw InvalidOperationException("The random generator failed to produce a catalog token.");
        }
        used = 0;
    }
    std::memcpy(out, pool.data() + used, count);
    std::fill_n(pool.begin() + static_cast<std::ptrdiff_t>(used), count, 0);
    used += count;
}

}  // namespace

HubCatalogTokens::HubCatalogTokens() : m_byLive(0, LiveHash{this}, LiveEqual{this}) {}

void HubCatalogTokens::NewToken(char* out) {
    TokenBytes bytes;
    RandomTokenBytes(bytes.data(), bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
}

std::string HubCatalogTokens::TextOf(const Record& record) {
    std::string text(kTokenLength, '0');
    for (std::size_t i = 0; i < record.Token.size(); ++i) {
        text[2 * i] = kDigits[record.Token[i] >> 4];
        text[2 * i + 1] = kDigits[record.Token[i] & 0x0F];
    }
    return text;
}

std::optional<HubCatalogTokens::TokenBytes> HubCatalogTokens::BytesOf(std::string_view token) {
    if (token.size() != kTokenLength) return std::nullopt;
    TokenBytes bytes;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int high = DigitValue(token[2 * i]);
        const int low = DigitValue(token[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return bytes;
}

std::size_t HubCatalogTokens::TokenHash::operator()(const TokenBytes& token) const {
    std::size_t hash = 0;
    std::memcpy(&hash, token.data(), sizeof hash);
    return hash;
}

std::size_t HubCatalogTokens::LiveHash::operator()(std::uint32_t record) const {
    const Record& r = Table->m_records[record];
    return (*this)(LiveKey{r.Node, Table->RelativePathOf(r)});
}

std::size_t HubCatalogTokens::LiveHash::operator()(const LiveKey& key) const {
    const std::size_t path = std::hash<std::string_view>{}(key.RelativePath);
    return path ^ (std::hash<Guid>{}(key.Mount) + 0x9E3779B97F4A7C15ULL + (path << 6) + (path >> 2));
}

bool HubCatalogTokens::LiveEqual::operator()(const LiveKey& key, std::uint32_t record) const {
    const Record& r = Table->m_records[record];
    return r.Node == key.Mount && Table->RelativePathOf(r) == key.RelativePath;
}

void HubCatalogTokens::Reserve(std::size_t count) {
    ReserveMore(m_records, m_records.capacity(), count);
    ReserveMore(m_byToken, m_byToken.max_load(), count);
    ReserveMore(m_byLive, m_byLive.max_load(), count);
}

std::uint32_t HubCatalogTokens::Add(Guid node) {
    std::uint32_t index = 0;
    if (!m_free.empty()) {
        index = m_free.back();
        m_free.pop_back();
    } else {
        if (m_records.size() >= kNoRoot) throw InvalidOperationException("The catalog holds too many tokens.");
        index = static_cast<std::uint32_t>(m_records.size());
        m_records.emplace_back();
    }
    Record& record = m_records[index];
    record.Node = node;
    record.Used = true;
    // 128 random bits practically never meet a token in use; if they do, draw again.
    do {
        RandomTokenBytes(record.Token.data(), record.Token.size());
    } while (!m_byToken.try_emplace(record.Token, index).second);
    return index;
}

void HubCatalogTokens::Free(std::uint32_t index) {
    Record& record = m_records[index];
    m_deadText += record.RelativeLength + record.FullLength;
    record = Record{};
    m_free.push_back(index);
}

void HubCatalogTokens::WritePaths(Record& record, std::string_view relativePath, std::string_view fullPath,
                                  bool fullDerived) {
    const std::uint32_t relativeLength = LengthOf(relativePath);
    const std::uint32_t fullLength = fullDerived ? 0 : LengthOf(fullPath);
    m_deadText += record.RelativeLength + record.FullLength;
    const std::size_t at = m_text.size();
    m_text.append(relativePath);
    if (!fullDerived) m_text.append(fullPath);
    record.TextAt = at;
    record.RelativeLength = relativeLength;
    record.FullLength = fullLength;
    record.FullDerived = fullDerived;
}

void HubCatalogTokens::CompactText() {
    constexpr std::size_t kMinimumDeadText = 64 * 1024;
    if (m_deadText < kMinimumDeadText || m_deadText * 2 < m_text.size()) return;
    std::string text;
    text.reserve(m_text.size() - m_deadText);
    for (Record& record : m_records) {
        if (!record.Used || !record.Live) continue;
        const std::size_t at = text.size();
        text.append(m_text, record.TextAt, std::size_t{record.RelativeLength} + record.FullLength);
        record.TextAt = at;
    }
    m_text = std::move(text);
    m_deadText = 0;
}

std::uint32_t HubCatalogTokens::RootIndex(std::string_view root) {
    // A catalog sees a handful of linked folders; the last ones asked for come first.
    for (std::size_t i = m_roots.size(); i-- > 0;) {
        if (m_roots[i].Root == root) return static_cast<std::uint32_t>(i);
    }
    RootText text{std::string(root), {}};
    try {
        text.FullRoot = root.empty() ? std::string() : batchfs::FullPath(root);
    } catch (const std::exception&) {
        // No absolute form: every full path under it is kept whole.
    }
    m_roots.push_back(std::move(text));
    return static_cast<std::uint32_t>(m_roots.size() - 1);
}

std::string HubCatalogTokens::Stored(Guid nodeId) {
    const auto found = m_byNode.find(nodeId);
    if (found != m_byNode.end()) return TextOf(m_records[found->second]);
    const std::uint32_t index = Add(nodeId);
    m_byNode.emplace(nodeId, index);
    return TextOf(m_records[index]);
}

std::string HubCatalogTokens::Live(Guid mountNodeId, std::string_view relativePath, std::string_view fullPath,
                                   std::string_view root) {
    const auto found = m_byLive.find(LiveKey{mountNodeId, relativePath});
    std::uint32_t rootIndex = found != m_byLive.end() ? m_records[*found].Root : kNoRoot;
    if (rootIndex == kNoRoot || m_roots[rootIndex].Root != root) rootIndex = RootIndex(root);
    const std::string& fullRoot = m_roots[rootIndex].FullRoot;
    const bool derived = !fullRoot.empty() && IsJoined(fullPath, fullRoot, relativePath);
    if (found == m_byLive.end()) {
        const std::uint32_t index = Add(mountNodeId);
        Record& record = m_records[index];
        record.Live = true;
        record.Root = rootIndex;
        WritePaths(record, relativePath, fullPath, derived);
        m_byLive.insert(index);
        return TextOf(record);
    }
    Record& record = m_records[*found];
    const bool pathsKept = record.Root == rootIndex && record.FullDerived == derived &&
                           (derived || StoredFullPathOf(record) == fullPath);
    record.Root = rootIndex;
    if (!pathsKept) {
        WritePaths(record, relativePath, fullPath, derived);
        CompactText();
    }
    return TextOf(record);
}

std::optional<HubCatalogTokens::Target> HubCatalogTokens::Find(std::string_view token) const {
    const std::optional<TokenBytes> bytes = BytesOf(token);
    if (!bytes) return std::nullopt;
    const auto found = m_byToken.find(*bytes);
    if (found == m_byToken.end()) return std::nullopt;
    const Record& record = m_records[found->second];
    Target target{record.Node, record.Live, {}, {}, {}};
    if (!record.Live) return target;
    target.RelativePath = RelativePathOf(record);
    target.Root = m_roots[record.Root].Root;
    if (!record.FullDerived) {
        target.FullPath = StoredFullPathOf(record);
    } else {
        const std::string& fullRoot = m_roots[record.Root].FullRoot;
        target.FullPath.reserve(fullRoot.size() + 1 + record.RelativeLength);
        target.FullPath.append(fullRoot).append("/").append(target.RelativePath);
    }
    return target;
}

void HubCatalogTokens::DropUnless(const std::function<bool(Guid)>& keep) {
    for (std::uint32_t index = 0; index < m_records.size(); ++index) {
        const Record& record = m_records[index];
        if (!record.Used || keep(record.Node)) continue;
        if (record.Live) {
            m_byLive.erase(index);
        } else {
            m_byNode.erase(record.Node);
        }
        m_byToken.erase(record.Token);
        Free(index);
    }
    CompactText();
}

void HubCatalogTokens::Clear() noexcept {
    m_byToken = {};
    m_byLive = decltype(m_byLive)(0, LiveHash{this}, LiveEqual{this});
    m_byNode = {};
    m_records = {};
    m_free = {};
    m_roots = {};
    m_text = std::string();
    m_deadText = 0;
}

}  // namespace brevantix
