/*
 * Checks that the token table hands out opaque tokens for stored nodes and for live items below
 * linked folders, and resolves them to the target last issued. The tests issue tokens with Live
 * and Stored, look them up with Find, and compare the result as text through Describe and the
 * local Live helper. One test goes through many thousand issues, a bulk drop and a refill, where
 * freed slots must not disturb surviving tokens. The last test looks at the form of the tokens
 * alone.
 */
#include "engine/hub/hub_catalog_tokens.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>

#include <set>
#include <string>
#include <vector>

#include "engine/batch/batch_file_system.hpp"

namespace brevantix::hub_catalog_tokens_test {
namespace {

// The number is padded with zeros to the 12 digits of the last group, so Id(2) ends in
// 000000000002. It has to be non-negative and at most 12 digits long, or the text is no GUID.
Guid Id(int n) { return Guid::Parse(fmt::format("00000000-0000-0000-0000-{:012}", n)); }

// The whole target as text, so a mismatch shows every field.
std::string Describe(const std::optional<HubCatalogTokens::Target>& target) {
    if (!target) return "none";
    if (!target->Live) return "stored " + target->Node.ToString();
    return "live " + target->Node.ToString() + " [" + std::string(target->RelativePath) + "] [" + target->FullPath +
           "] [" + std::string(target->Root) + "]";
}

// Must build exactly the text that Describe gives for a live target, since the tests compare the
// two strings.
std::string Live(Guid mount, const std::string& relative, const std::string& full, const std::string& root) {
    return "live " + mount.ToString() + " [" + relative + "] [" + full + "] [" + root + "]";
}

TEST(HubCatalogTokensTest, EveryTargetComesBackAsItWasLastIssued) {
    HubCatalogTokens tokens;
    // The case with the relative root "rel" needs the absolute form of the working directory,
    // which differs from run to run.
    const std::string cwd = batchfs::FullPath(".");
    struct Case {
        std::string Relative, Full, Root;
    };
    // Full paths that are, and that are not, the root's absolute form joined with the relative path.
    const std::vector<Case> cases = {
        {"", "/data/linked", "/data/linked"},
        {"a.txt", "/data/linked/a.txt", "/data/linked"},
        {"deep/er/a name with spaces that is long.txt", "/data/linked/deep/er/a name with spaces that is long.txt",
         "/data/linked/"},
        {"b.txt", "/elsewhere/b.txt", "/data/linked"},
        {"c.txt", "/data/linkedc.txt", "/data/linked"},
        {"d.txt", "/data/linked/d.txtx", "/data/linked"},
        {"e.txt", "//e.txt", "/"},
        {"f.txt", cwd + "/rel/f.txt", "rel"},
        {"g.txt", "/x/g.txt", ""},
    };
    std::vector<std::string> issued;
    // Issued in case order, so issued[i] belongs to cases[i] in the checks below.
    for (const Case& c : cases) issued.push_back(tokens.Live(Id(1), c.Relative, c.Full, c.Root));
    const std::string stored = tokens.Stored(Id(2));
    EXPECT_EQ(tokens.Size(), cases.size() + 1);
    // A set drops duplicates, so equal sizes mean that no two items share a token.
    EXPECT_EQ(std::set<std::string>(issued.begin(), issued.end()).size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(Describe(tokens.Find(issued[i])), Live(Id(1), cases[i].Relative, cases[i].Full, cases[i].Root));
    }
    EXPECT_EQ(Describe(tokens.Find(stored)), "stored " + Id(2).ToString());

    // Tokens compare ordinally: another case or length does not resolve.
    std::string lower = stored;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A token made of decimal digits alone has no letter to lower. It would equal the stored one
    // and rightly resolve, so the check is skipped then.
    if (lower != stored) {
        EXPECT_FALSE(tokens.Find(lower));
    }
    EXPECT_FALSE(tokens.Find(stored.substr(1)));
    EXPECT_FALSE(tokens.Find(stored + "0"));
    EXPECT_FALSE(tokens.Find(""));
}

TEST(HubCatalogTokensTest, IssuingAgainKeepsTheTokenAndTakesTheNewPaths) {
    HubCatalogTokens tokens;
    const std::string a = tokens.Live(Id(1), "sub/a.txt", "/one/sub/a.txt", "/one");
    // The first call issues the token and the second has to find it again.
    EXPECT_EQ(tokens.Stored(Id(1)), tokens.Stored(Id(1)));
    EXPECT_NE(tokens.Stored(Id(1)), a);  // the linked folder's own token is not its items'
    // The same path in another linked folder is another item.
    EXPECT_NE(tokens.Live(Id(2), "sub/a.txt", "/one/sub/a.txt", "/one"), a);

    // Mount and relative path identify the item. The full path and the root are only data, so new
    // ones replace the old under the same token.
    EXPECT_EQ(tokens.Live(Id(1), "sub/a.txt", "/two/sub/a.txt", "/two"), a);  // re-linked
    EXPECT_EQ(Describe(tokens.Find(a)), Live(Id(1), "sub/a.txt", "/two/sub/a.txt", "/two"));
    EXPECT_EQ(tokens.Live(Id(1), "sub/a.txt", "/moved/a.txt", "/two"), a);
    EXPECT_EQ(Describe(tokens.Find(a)), Live(Id(1), "sub/a.txt", "/moved/a.txt", "/two"));
    EXPECT_EQ(tokens.Live(Id(1), "sub/a.txt", "/one/sub/a.txt", "/one"), a);  // back again
    EXPECT_EQ(Describe(tokens.Find(a)), Live(Id(1), "sub/a.txt", "/one/sub/a.txt", "/one"));
    // The three are the live item of Id(1), the stored node Id(1) and the live item of Id(2).
    // Issuing again added nothing.
    EXPECT_EQ(tokens.Size(), 3u);
}

TEST(HubCatalogTokensTest, DroppedTokensGoAndReusedSlotsKeepTheOthersIntact) {
    HubCatalogTokens tokens;
    constexpr int kItems = 3000;  // enough to grow every table several times and to leave dead path text
    const std::string kElsewhere = "/elsewhere/" + std::string(80, 'x') + "/";
    std::vector<std::string> kept, dropped;
    const std::string keptNode = tokens.Stored(Id(1));
    const std::string droppedNode = tokens.Stored(Id(2));
    for (int i = 0; i < kItems; ++i) {
        const std::string name = "f" + std::to_string(i) + ".txt";
        kept.push_back(tokens.Live(Id(1), name, "/kept/" + name, "/kept"));
        dropped.push_back(tokens.Live(Id(2), name, kElsewhere + name, "/gone"));  // full paths kept whole
    }
    // The predicate answers true for nodes to keep. It decides for a node's own token and for the
    // live items below it alike, which leaves 3000 items and one node, 3001 in all.
    tokens.DropUnless([](Guid node) { return node == Id(1); });
    EXPECT_EQ(tokens.Size(), kItems + 1u);
    EXPECT_FALSE(tokens.Find(droppedNode));
    // ASSERT stops at the first failure instead of printing thousands.
    for (const std::string& token : dropped) ASSERT_FALSE(tokens.Find(token)) << token;

    // New items fill the freed slots; the indexes still find the old ones.
    std::vector<std::string> added;
    for (int i = 0; i < kItems; ++i) {
        const std::string name = "n" + std::to_string(i) + ".txt";
        added.push_back(tokens.Live(Id(2), name, "/other/" + name, "/other"));
    }
    const std::string newNode = tokens.Stored(Id(2));
    // The node is the same, but its token was dropped, so the old value must not come back.
    EXPECT_NE(newNode, droppedNode);
    EXPECT_EQ(tokens.Stored(Id(1)), keptNode);
    for (int i = 0; i < kItems; ++i) {
        const std::string name = "f" + std::to_string(i) + ".txt";
        // Asking again for a kept item searches by path, and the Find below searches by token, so
        // both ways in are tested after the slots were reused.
        ASSERT_EQ(tokens.Live(Id(1), name, "/kept/" + name, "/kept"), kept[i]);
        ASSERT_EQ(Describe(tokens.Find(kept[i])), Live(Id(1), name, "/kept/" + name, "/kept"));
        const std::string other = "n" + std::to_string(i) + ".txt";
        ASSERT_EQ(Describe(tokens.Find(added[i])), Live(Id(2), other, "/other/" + other, "/other"));
        ASSERT_FALSE(tokens.Find(dropped[i]));
    }
    // A dropped item listed again gets a new token.
    EXPECT_NE(tokens.Live(Id(2), "f0.txt", "/gone/f0.txt", "/gone"), dropped[0]);
    // 3000 kept and 3000 added items, the two stored nodes and the relisted f0.txt make 6003.
    EXPECT_EQ(tokens.Size(), 2u * kItems + 3u);

    // Items found elsewhere, then back in place: the old paths become dead text, which is dropped on the way.
    for (const std::string& place : {kElsewhere, std::string("/kept/")}) {
        for (int i = 0; i < kItems; ++i) {
            const std::string name = "f" + std::to_string(i) + ".txt";
            // The first round moves each kept item to a long path outside its root, and the second
            // moves it back. The token has to survive both.
            ASSERT_EQ(tokens.Live(Id(1), name, place + name, "/kept"), kept[i]);
        }
    }
    for (int i = 0; i < kItems; ++i) {
        const std::string name = "f" + std::to_string(i) + ".txt";
        ASSERT_EQ(Describe(tokens.Find(kept[i])), Live(Id(1), name, "/kept/" + name, "/kept"));
        const std::string other = "n" + std::to_string(i) + ".txt";
        // The items of Id(2) were not touched by the moves, so their paths must have survived the
        // removal of dead text.
        ASSERT_EQ(Describe(tokens.Find(added[i])), Live(Id(2), other, "/other/" + other, "/other"));
    }

    tokens.Clear();
    EXPECT_EQ(tokens.Size(), 0u);
    EXPECT_FALSE(tokens.Find(keptNode));
    EXPECT_FALSE(tokens.Find(kept[0]));
    EXPECT_NE(tokens.Stored(Id(1)), keptNode);  // the table works after a clear
}

TEST(HubCatalogTokensTest, TokensAre32UpperCaseHexDigits) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        // NewToken writes through a bare pointer, so the buffer must already have the full length.
        // A position left unwritten would stay a space and fail the digit check.
        std::string token(HubCatalogTokens::kTokenLength, ' ');
        HubCatalogTokens::NewToken(token.data());
        ASSERT_EQ(token.find_first_not_of("0123456789ABCDEF"), std::string::npos) << token;
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace brevantix::hub_catalog_tokens_test
