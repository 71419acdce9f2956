#pragma once
// HubCatalogTokens: the node tokens one catalog has issued, what each names, and the indexes that give a stored
// node or an item inside a linked folder back the token it had.
//
// A token is 16 random bytes written as 32 upper-case hexadecimal digits. Its record is cheap to make and to free:
// records are small fixed-size values in one array whose free slots are reused, the token is kept as its 16 bytes,
// the indexes are open-addressing tables, a linked folder's path is kept once for all items under it, and the
// paths of every item share one text buffer (rewritten without its dead text once that is more than half of it).
// An item's full path is kept only when it is not the linked folder's absolute path joined with its relative path.
//
// Not thread-safe: the catalog's gate lock guards it.
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/guid.hpp"

namespace brevantix {

class HubCatalogTokens {
public:
    static constexpr std::size_t kTokenLength = 32;

    // What a token names: a stored node (Live false), or an item inside the linked folder `Node` with its paths
    // as they were when the token was last issued. The views stay valid until the table next changes.
    struct Target {
        Guid Node;
        bool Live = false;
        std::string_view RelativePath;
        std::string FullPath;
        std::string_view Root;
    };

    HubCatalogTokens();
    HubCatalogTokens(const HubCatalogTokens&) = delete;
    HubCatalogTokens& operator=(const HubCatalogTokens&) = delete;

    // Writes 16 fresh random bytes as 32 upper-case hexadecimal digits to `out`; InvalidOperationException when the
    // generator fails.
    static void NewToken(char* out);

    // The stored node's token; a new one when it has none.
    std::string Stored(Guid nodeId);
    // The token of the item at `relativePath` in the linked folder `mountNodeId`; a new one when it has none. The
    // record takes `fullPath` and `root` either way.
    std::string Live(Guid mountNodeId, std::string_view relativePath, std::string_view fullPath,
                     std::string_view root);
    std::optional<Target> Find(std::string_view token) const;
    // Drops every token whose node (a stored node, or the linked folder of a live item) fails `keep`.
    void DropUnless(const std::function<bool(Guid)>& keep);
    void Clear() noexcept;
    std::size_t Size() const { return m_byToken.size(); }
    // Room for `count` more tokens without growing.
    void Reserve(std::size_t count);

private:
    static constexpr std::size_t kTokenBytes = kTokenLength / 2;
    using TokenBytes = std::array<unsigned char, kTokenBytes>;
    static constexpr std::uint32_t kNoRoot = UINT32_MAX;
    struct Record {
        TokenBytes Token{};
        Guid Node;
        // A live item's paths in m_text: the relative path, then the full path unless FullDerived.
        std::size_t TextAt = 0;
        std::uint32_t RelativeLength = 0;
        std::uint32_t FullLength = 0;
        std::uint32_t Root = kNoRoot;  // index into m_roots; kNoRoot for a stored node
        bool Live = false;
        bool Used = false;         // false for a free slot
        bool FullDerived = false;  // the full path is the root's absolute form, "/" and the relative path
    };
    struct RootText {
        std::string Root;
        std::string FullRoot;  // its absolute form when it was first seen
    };

    // Tokens are random, so any bytes of one hash it well.
    struct TokenHash {
        std::size_t operator()(const TokenBytes& token) const;
    };
    // The live index holds record numbers; it hashes and compares them by their record's mount and path, and
    // is searched by a LiveKey.
    struct LiveKey {
        Guid Mount;
        std::string_view RelativePath;
    };
    struct LiveHash {
        using is_transparent = void;
        const HubCatalogTokens* Table;
        std::size_t operator()(std::uint32_t record) const;
        std::size_t operator()(const LiveKey& key) const;
    };
    struct LiveEqual {
        using is_transparent = void;
        const HubCatalogTokens* Table;
        bool operator()(std::uint32_t a, std::uint32_t b) const { return a == b; }
        bool operator()(const LiveKey& key, std::uint32_t record) const;
        bool operator()(std::uint32_t record, const LiveKey& key) const { return (*this)(key, record); }
    };

    std::uint32_t Add(Guid node);
    std::uint32_t RootIndex(std::string_view root);
    void Free(std::uint32_t record);
    // Stores the record's paths, dropping the ones it had.
    void WritePaths(Record& record, std::string_view relativePath, std::string_view fullPath, bool fullDerived);
    // Rewrites m_text without dead text once that is more than half of it.
    void CompactText();
    std::string_view RelativePathOf(const Record& record) const {
        return std::string_view(m_text).substr(record.TextAt, record.RelativeLength);
    }
    std::string_view StoredFullPathOf(const Record& record) const {
        return std::string_view(m_text).substr(record.TextAt + record.RelativeLength, record.FullLength);
    }
    static std::string TextOf(const Record& record);
    // The token's bytes, or none when it is not 32 upper-case hexadecimal digits.
    static std::optional<TokenBytes> BytesOf(std::string_view token);

    std::vector<Record> m_records;
    std::vector<std::uint32_t> m_free;  // record slots to reuse
    std::vector<RootText> m_roots;
    std::string m_text;           // the paths of live items
    std::size_t m_deadText = 0;  // bytes of m_text that no record uses
    boost::unordered_flat_map<TokenBytes, std::uint32_t, TokenHash> m_byToken;
    boost::unordered_flat_map<Guid, std::uint32_t, std::hash<Guid>> m_byNode;  // stored nodes
    boost::unordered_flat_set<std::uint32_t, LiveHash, LiveEqual> m_byLive;
};

}  // namespace brevantix
