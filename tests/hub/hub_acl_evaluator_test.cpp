/*
 * Checks which access rule decides for a member, using one small fixed tree of nodes. Each test
 * packs an access mode, the nodes and some rules into a snapshot, builds an evaluator from it and
 * asks about a stored node or about a path inside a linked folder. The answer carries the verdict,
 * the rule behind it and whether the mode's default was used, so a right verdict for the wrong
 * reason still fails. The number given first to a rule helper becomes the rule's id, which is how
 * expectations refer to it.
 */
#include "engine/hub/hub_acl_evaluator.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/hub/hub_exceptions.hpp"
#include "tests/hub/hub_acl_fixture.hpp"

namespace brevantix::hub_acl_evaluator_test {
namespace {

using namespace hub_test;

// Root ── F (virtual folder) ── f1 (file)
//      │                     └─ M (linked folder) ── S (file placed at x/y inside M)
//      └─ T (file)
const Guid kF = Id(10);
const Guid kF1 = Id(11);
const Guid kM = Id(12);
const Guid kS = Id(13);
const Guid kT = Id(14);

// Built anew on each call, so a test can append nodes without affecting others. F has no path on
// disk, while M has one and can therefore be asked about live paths.
std::vector<HubVirtualNode> Tree() {
    return {TestNode(kF, std::nullopt, HubNodeKind::Folder, "F", std::nullopt),
            TestNode(kF1, kF, HubNodeKind::File, "f1", "/srv/f1"),
            TestNode(kM, kF, HubNodeKind::Folder, "M", "/srv/m"),
            PlacedAt(TestNode(kS, kM, HubNodeKind::File, "S", "/srv/s"), "x/y"),
            TestNode(kT, std::nullopt, HubNodeKind::File, "T", "/srv/t")};
}

// The two fields together tell apart refusals that look alike: {false, {}} means that no rule
// applied and the mode refused, {false, 2} that rule 2 applied and refused.
struct Expectation {
    bool Allowed;
    std::optional<int> RuleId;  // none: the mode default decided
};

struct Case {
    const char* Name;
    std::vector<RuleInput> Rules;
    Guid Target;                         // the stored node, or the mount of a live path
    // Its presence selects the live evaluation; rows that ask about the stored node itself leave
    // it as {}.
    std::optional<std::string> LivePath;
    // From here on the fields have defaults. Rows stop after the expectation unless they need
    // another permission or mode, and the order of the fields must stay as it is because the rows
    // are positional.
    Guid Member = kMemberA;
    Expectation Expected{};
    HubPermission Permission = HubPermission::Download;
    HubAccessMode Mode = HubAccessMode::Restrictive;
};

// Mode, rules and member are already inside the evaluator, so only the target and the permission
// are passed.
HubAccessDecision Evaluate(const HubAclEvaluator& evaluator, const Case& c) {
    return c.LivePath ? evaluator.EvaluateLiveCore(c.Target, *c.LivePath, c.Permission)
                      : evaluator.EvaluateStoredCore(c.Target, c.Permission);
}

constexpr auto kItemOnly = HubAclScope::ItemOnly;
constexpr auto kDownload = HubPermission::Download;
constexpr auto kBrowse = HubPermission::Browse;
constexpr auto kUpload = HubPermission::Upload;

// The search climbs from the item through the live folders above it, the linked folder, the stored
// folders and the project root. The first applicable rule decides, even by refusing. For
// "a/b/c.txt" with rule 1 on "a" for everyone and rule 2 on "a/b" for member B only, the climb
// meets rule 2 first, so member A is refused and rule 1 is never reached. An ItemOnly rule counts
// only for the very item it names.
TEST(HubAclEvaluatorTest, NearestApplicableRuleDecides) {
    // Without Selected or Except around it, a rule is for everyone, and without a scope it is
    // Recursive. In permissive mode Browse and Download rest on the default, so even a Download
    // rule for someone else changes nothing; Upload still needs a rule. S is a stored node placed
    // inside M, so it meets the live rules of the folders above its place, but no ItemOnly rule,
    // not even one on "x/y" itself.
    const std::vector<Case> cases = {
        {"own ItemOnly rule", {NodeRule(1, kF1, kDownload, kItemOnly)}, kF1, {}, kMemberA, {true, 1}},
        {"ItemOnly rule of a parent stays on the parent", {NodeRule(1, kF, kDownload, kItemOnly)}, kF1, {}, kMemberA,
         {false, {}}},
        {"Recursive rule of a parent", {NodeRule(1, kF, kDownload)}, kF1, {}, kMemberA, {true, 1}},
        {"own rule beats the parent's", {NodeRule(1, kF, kDownload), Selected(NodeRule(2, kF1, kDownload), {kMemberB})},
         kF1, {}, kMemberA, {false, 2}},
        {"live item takes the Recursive rule of its folder",
         {LiveRule(1, kM, "a", kDownload), Selected(LiveRule(2, kM, "a/b", kDownload, kItemOnly), {kMemberB})}, kM,
         "a/b/c.txt", kMemberA, {true, 1}},
        {"live folder takes its own ItemOnly rule",
         {LiveRule(1, kM, "a", kDownload), Selected(LiveRule(2, kM, "a/b", kDownload, kItemOnly), {kMemberB})}, kM,
         "a/b", kMemberA, {false, 2}},
        {"nearest live folder first",
         {LiveRule(1, kM, "a", kDownload), Selected(LiveRule(2, kM, "a/b", kDownload), {kMemberB})}, kM, "a/b/c.txt",
         kMemberA, {false, 2}},
        {"live item under a Recursive rule of its linked folder", {NodeRule(1, kM, kDownload)}, kM, "q/r", kMemberA,
         {true, 1}},
        {"ItemOnly rule of the linked folder does not reach inside", {NodeRule(1, kM, kDownload, kItemOnly)}, kM, "q",
         kMemberA, {false, {}}},
        {"live item climbs to the stored folders above its mount", {NodeRule(1, kF, kDownload)}, kM, "q", kMemberA,
         {true, 1}},
        {"placed node takes the Recursive live rule of where it sits", {LiveRule(1, kM, "x", kDownload)}, kS, {},
         kMemberA, {true, 1}},
        {"placed node ignores an ItemOnly live rule", {LiveRule(1, kM, "x", kDownload, kItemOnly)}, kS, {}, kMemberA,
         {false, {}}},
        {"placed node ignores even the ItemOnly rule of its own folder", {LiveRule(1, kM, "x/y", kDownload, kItemOnly)},
         kS, {}, kMemberA, {false, {}}},
        {"live rule where a node sits beats its mount's rule",
         {NodeRule(1, kM, kDownload), Selected(LiveRule(2, kM, "x", kDownload), {kMemberB})}, kS, {}, kMemberA,
         {false, 2}},
        {"Recursive project-root rule", {RootRule(1, kDownload)}, kT, {}, kMemberA, {true, 1}},
        {"ItemOnly project-root rule is ignored", {RootRule(1, kDownload, kItemOnly)}, kT, {}, kMemberA, {false, {}}},
        {"nearer Selected rule beats a root rule for Everyone",
         {RootRule(1, kDownload), Selected(NodeRule(2, kF, kDownload), {kMemberA})}, kF1, {}, kMemberB, {false, 2}},
        {"rule of another permission does not apply", {NodeRule(1, kF1, kBrowse)}, kF1, {}, kMemberA, {false, {}}},
        {"subject-less Selected rule denies under a granting parent",
         {NodeRule(1, kF, kDownload), Selected(NodeRule(2, kF1, kDownload, kItemOnly), {})}, kF1, {}, kMemberA,
         {false, 2}},
        {"Selected by group", {Selected(NodeRule(1, kF1, kDownload), {}, {kGroupG})}, kF1, {}, kMemberA, {true, 1}},
        {"Selected by group, member outside it", {Selected(NodeRule(1, kF1, kDownload), {}, {kGroupG})}, kF1, {},
         kMemberB, {false, 1}},
        {"EveryoneExcept by group", {Except(NodeRule(1, kF1, kDownload), {}, {kGroupG})}, kF1, {}, kMemberA,
         {false, 1}},
        {"EveryoneExcept by group, member outside it", {Except(NodeRule(1, kF1, kDownload), {}, {kGroupG})}, kF1, {},
         kMemberB, {true, 1}},
        {"EveryoneExcept by member", {Except(NodeRule(1, kF1, kDownload), {kMemberA})}, kF1, {}, kMemberA,
         {false, 1}},
        {"permissive: no rule, Browse by default", {}, kF1, {}, kMemberA, {true, {}}, kBrowse,
         HubAccessMode::Permissive},
        {"permissive: no rule, Upload refused by default", {}, kM, "a/b", kMemberA, {false, {}}, kUpload,
         HubAccessMode::Permissive},
        {"permissive: a Download rule is not consulted", {Selected(NodeRule(1, kF1, kDownload), {kMemberB})}, kF1, {},
         kMemberA, {true, {}}, kDownload, HubAccessMode::Permissive},
        {"permissive: an Upload rule is consulted", {Selected(LiveRule(1, kM, "a", kUpload), {kMemberA})}, kM, "a/b",
         kMemberA, {true, 1}, kUpload, HubAccessMode::Permissive},
        {"restrictive: nothing without a rule", {}, kM, "a", kMemberA, {false, {}}, kBrowse},
    };
    for (const Case& c : cases) {
        // A new evaluator for each row, as mode, rules and member all vary.
        const HubAclEvaluator evaluator(MakeSnapshot(c.Mode, Tree(), c.Rules), c.Member);
        const HubAccessDecision decision = Evaluate(evaluator, c);
        EXPECT_EQ(decision.Allowed, c.Expected.Allowed) << c.Name;
        // Exactly one of the two explains a decision here: the mode default or a rule.
        EXPECT_EQ(decision.UsedModeDefault, !c.Expected.RuleId) << c.Name;
        // Fatal, unlike the checks around it, because the next lines dereference SourceRule.
        ASSERT_EQ(decision.SourceRule.has_value(), c.Expected.RuleId.has_value()) << c.Name;
        if (c.Expected.RuleId) {
            EXPECT_EQ(decision.SourceRule->RuleId, Id(*c.Expected.RuleId)) << c.Name;
        }
    }
}

TEST(HubAclEvaluatorTest, SubjectListsThatAreAbsentDenyLikeEmptyOnes) {
    HubProjectSnapshot snapshot =
        MakeSnapshot(HubAccessMode::Restrictive, Tree(), {NodeRule(1, kF, kDownload), NodeRule(2, kF1, kDownload)});
    // Index 1 is rule 2, on f1 itself. The changes go through the reference into the snapshot and
    // must come before the evaluator is built from it.
    HubAclRule& own = snapshot.AclRules->at(1);
    own.Audience = HubAclAudience::Selected;
    // Null, not an empty list: both must read as nobody selected.
    own.MemberIds = nullptr;
    own.GroupIds = nullptr;
    const HubAccessDecision decision = HubAclEvaluator(snapshot, kMemberA).EvaluateStoredCore(kF1, kDownload);
    // Rule 1 on F would grant the download, but the nearer rule 2 has already refused, so the
    // decision names rule 2 and not the default.
    EXPECT_EQ(decision, (HubAccessDecision{false, own, false}));
}

TEST(HubAclEvaluatorTest, GroupEvaluatorAnswersLikeAMemberOfTheGroup) {
    // The first rule grants to the group and the second refuses it, so agreement is checked for
    // both verdicts. Member A belongs to this group.
    for (const RuleInput& rule :
         {Selected(NodeRule(1, kF, kDownload), {}, {kGroupG}), Except(NodeRule(1, kF, kDownload), {}, {kGroupG})}) {
        const HubProjectSnapshot snapshot = MakeSnapshot(HubAccessMode::Restrictive, Tree(), {rule});
        const HubAclEvaluator member(snapshot, kMemberA);
        const HubAclEvaluator group = HubAclEvaluator::ForGroup(snapshot, kGroupG);
        // Whole decisions are compared, including the source rule, not just the verdict.
        EXPECT_EQ(group.EvaluateStoredCore(kF1, kDownload), member.EvaluateStoredCore(kF1, kDownload));
        EXPECT_EQ(group.EvaluateLiveCore(kM, "a", kDownload), member.EvaluateLiveCore(kM, "a", kDownload));
        // Nobody: neither listed nor in a group.
        EXPECT_EQ(HubAclEvaluator(snapshot).EvaluateStoredCore(kF1, kDownload).Allowed,
                  rule.Audience == HubAclAudience::EveryoneExcept);
    }
}

TEST(HubAclEvaluatorTest, ItemsOutsideTheSnapshotAreRefusedWithoutARule) {
    const HubAclEvaluator evaluator(MakeSnapshot(HubAccessMode::Permissive, Tree(), {RootRule(1, kUpload)}), kMemberA);
    // Browse is allowed by default in permissive mode for a known node, so the empty decision
    // shows that an unknown id is refused before the mode is considered.
    EXPECT_EQ(evaluator.EvaluateStoredCore(Id(999), kBrowse), HubAccessDecision{});
    // The path of an unknown mount is not even examined.
    EXPECT_EQ(evaluator.EvaluateLiveCore(Id(999), "../x", kBrowse), HubAccessDecision{});

    // A parent missing from the snapshot ends the climb at the root rule.
    std::vector<HubVirtualNode> nodes = Tree();
    // Its parent id 998 is in no node of the tree.
    nodes.push_back(TestNode(Id(20), Id(998), HubNodeKind::File, "orphan", "/srv/o"));
    const HubAclEvaluator orphan(MakeSnapshot(HubAccessMode::Restrictive, nodes, {RootRule(1, kUpload)}), kMemberA);
    // Restrictive mode grants nothing by itself, so the permission can only come from the root
    // rule.
    EXPECT_TRUE(orphan.EvaluateStoredCore(Id(20), kUpload).Allowed);
}

TEST(HubAclEvaluatorTest, LivePathsAreNormalisedAndInvalidOnesThrow) {
    const HubAclEvaluator evaluator(
        MakeSnapshot(HubAccessMode::Restrictive, Tree(), {LiveRule(1, kM, "a/b", kDownload, kItemOnly)}), kMemberA);
    // Backslashes count as separators and outer ones are dropped, which gives "a/b". The rule is
    // ItemOnly, so only an exact match of the normalised path can grant this.
    EXPECT_TRUE(evaluator.EvaluateLiveCore(kM, "\\a\\b/", kDownload).Allowed);
    EXPECT_FALSE(evaluator.EvaluateLiveCore(kM, "A/b", kDownload).Allowed);  // case-sensitive
    struct Invalid {
        std::string Path;
        const char* Message;
    };
    // A path of blanks counts as missing. "/" is not blank, so it passes that check and fails on
    // its empty segment instead, with the same message as "a//b".
    for (const Invalid& c : std::vector<Invalid>{
             {"", "An ACL live target requires a relative path."},
             {"  ", "An ACL live target requires a relative path."},
             {"a/../b", "ACL live paths cannot contain traversal segments."},
             {"a//b", "ACL live paths cannot contain traversal segments."},
             {"/", "ACL live paths cannot contain traversal segments."},
             {"a/\x01", "ACL live paths cannot contain control characters."},
         }) {
        // Caught by hand because the message is compared too. Any other exception type escapes and
        // fails the test.
        try {
            (void)evaluator.EvaluateLiveCore(kM, c.Path, kDownload);
            ADD_FAILURE() << "no failure for '" << c.Path << "'";
        } catch (const HubValidationException& e) {
            EXPECT_STREQ(e.what(), c.Message) << c.Path;
        }
    }
}

}  // namespace
}  // namespace brevantix::hub_acl_evaluator_test
