#pragma once
// HubListingBudget: the bound on one paging loop over an owner's listing. The owner chooses the continuation
// tokens, so a loop that follows them stops when a page with a token brings no entries, when a token comes back
// within the loop, or after kMaxPages pages or kMaxEntries entries; each ends it with the "listing_incomplete"
// catalog error. Tokens are only compared, never parsed or logged.
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_set>

#include "engine/hub/hub_file_catalog_result.hpp"
#include "engine/hub/hub_file_list_records.hpp"

namespace brevantix {

// Thread-safety: one loop on one thread.
class HubListingBudget {
public:
    static constexpr std::size_t kMaxPages = 2000;
    static constexpr std::size_t kMaxEntries = 500000;

    static HubFileCatalogException Incomplete() {
        return HubFileCatalogException("listing_incomplete", true, "The Hub sent an incomplete listing. Please retry.");
    }

    // Before each further page is requested.
    void BeforeNextPage() const {
        if (m_pages >= kMaxPages) throw Incomplete();
    }

    // Counts a page that arrived; throws when it breaks the bound.
    void Accept(const HubFileListResponse& page) {
        ++m_pages;
        const std::size_t entries = page.Entries ? page.Entries->size() : 0;
        m_entries += entries;
        if (m_entries > kMaxEntries) throw Incomplete();
        if (page.ContinuationToken) {
            if (entries == 0 || !m_tokens.insert(*page.ContinuationToken).second) throw Incomplete();
        }
    }

private:
    std::size_t m_pages = 0;
    std::size_t m_entries = 0;
    std::unordered_set<std::string> m_tokens;
};

}  // namespace brevantix
