/*
 * Checks the transfer rules that need no database or connection. They cover converting between the
 * two state enums, counting the files of a manifest, creating and comparing authorization leases,
 * wording refusals, and deciding what a pushed state means to a member. Most tests run a table of
 * inputs through one function. The member tests share a set of fixed ids and one sample running
 * transfer, which each test copies before changing it.
 */
#include "engine/hub/hub_transfer_rules.hpp"

#include <gtest/gtest.h>

#include "engine/core/base64.hpp"
#include "engine/hub/hub_member_transfer_rules.hpp"
#include "engine/hub/hub_transfer_refusals.hpp"

namespace brevantix::hub_transfer_rules_test {
namespace {

using I = HubTransferItemState;
using L = HubTransferLifecycle;

// The two enums number their members differently, so conversion must go through a mapping. A plain
// cast would turn item state 1 (Gathering) into whatever lifecycle has number 1, although
// Gathering is 15 there.
TEST(HubTransferRules, StateConversionGoesByMemberName) {
    struct Case {
        I Item;
        L Lifecycle;
    };
    // Each pair is checked in both directions, so these states survive a round trip unchanged.
    const Case sameName[] = {
        {I::Queued, L::Queued},
        {I::Gathering, L::Gathering},  // 1 and 15
        {I::Preparing, L::Preparing},
        {I::PreChecking, L::PreChecking},
        {I::AwaitingApproval, L::AwaitingApproval},
        {I::Transferring, L::Transferring},
        {I::Paused, L::Paused},
        {I::Finalizing, L::Finalizing},
        {I::PostProcessing, L::PostProcessing},
        {I::Completed, L::Completed},
        {I::CancelledByUser, L::CancelledByUser},
        {I::CancelledByOwner, L::CancelledByOwner},
        {I::Failed, L::Failed},
        {I::Deferring, L::Deferring},
        {I::ReadyToResume, L::ReadyToResume},
        {I::Cancelling, L::Cancelling},
    };
    for (const auto& c : sameName) {
        EXPECT_EQ(ToLifecycle(c.Item), c.Lifecycle) << EnumName(c.Item);
        EXPECT_EQ(ToItemState(c.Lifecycle), c.Item) << EnumName(c.Lifecycle);
    }
    // WaitingForReconnect has no lifecycle of its own. It maps one way only: converted back,
    // ReadyToResume stays ReadyToResume, as the table above shows.
    EXPECT_EQ(ToLifecycle(I::WaitingForReconnect), L::ReadyToResume);
    // Numbers that name no member end as Failed in either direction instead of being passed on as
    // unknown values.
    EXPECT_EQ(ToLifecycle(static_cast<I>(17)), L::Failed);
    EXPECT_EQ(ToLifecycle(static_cast<I>(-1)), L::Failed);
    EXPECT_EQ(ToItemState(static_cast<L>(16)), I::Failed);

    // Parsing takes the exact member name and refuses another letter case, while a number without
    // a name yields an empty text and no error.
    EXPECT_EQ(ParseHubTransferLifecycle("ReadyToResume"), L::ReadyToResume);
    EXPECT_EQ(ParseHubTransferLifecycle("readytoresume"), std::nullopt);
    EXPECT_EQ(EnumName(static_cast<L>(99)), "");
}

// A marker is recognised by the end of its path alone, compared without regard to ASCII letter
// case; its folder and the text before the suffix play no part.
TEST(HubTransferRules, FileCountSkipsEmptyFolderMarkers) {
    VirtualBatchMap::NetworkManifest manifest;
    // The short and the equally long names probe the length check before the comparison. The last
    // path starts with a two-byte UTF-8 letter, so bytes above 127 also pass through the
    // case-insensitive comparison.
    for (const char* path : {
             "a/b.txt",
             "folder/0123456789abcdef.brevantix-temp",
             "x/Y.BREVANTIX-TEMP",  // any ASCII case
             "x/z.Brevantix-Temp",
             ".brevantix-temp",  // exactly the suffix, 15 characters
             ".brevantix-tem",   // shorter than the suffix
             "abcdefghijklmno",  // 15 characters that are not the suffix
             "a.brevantix-temp.txt",
             "\xC3\xA9.brevantix-tempx",
         }) {
        VirtualBatchMap::NetworkManifestFile file;
        file.RelativePath = path;
        manifest.Files.push_back(file);
    }
    // Four of the nine paths end in the suffix: the one in "folder", the two under "x", and the
    // bare suffix itself. That leaves five files.
    EXPECT_EQ(CountHubTransferFiles(manifest), 5);
    // A manifest without files counts as zero.
    EXPECT_EQ(CountHubTransferFiles({}), 0);
}

// Base64 turns each started group of three bytes into four characters, so 32 bytes need 11 groups,
// which is 44 characters with one padding sign at the end.
TEST(HubTransferRules, LeaseIsFreshStrictBase64OfThirtyTwoBytes) {
    const std::string lease = HubAuthorizationLease::Create();
    EXPECT_EQ(lease.size(), 44u);
    const auto bytes = Base64DecodeStrict(lease);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 32u);
    // A second call must not repeat the first; a constant or cached lease would fail here.
    EXPECT_NE(HubAuthorizationLease::Create(), lease);
}

// IsValid compares decoded bytes, but both texts must first be present and strictly valid Base64.
// Equal texts are therefore not enough.
TEST(HubTransferRules, LeaseValidity) {
    const std::string stored = HubAuthorizationLease::Create();
    std::string otherByte = stored;
    // Swaps one character for a different one that is also in the Base64 alphabet. The altered
    // lease still decodes, so the refusal must come from comparing the bytes.
    otherByte[10] = otherByte[10] == 'A' ? 'B' : 'A';
    struct Case {
        const char* Name;
        std::optional<std::string> Presented;
        std::optional<std::string> Stored;
        bool Valid;
    };
    // "AAEC" decodes to three bytes and is accepted, so the length of 32 belongs to creation and
    // not to this check. The 40-character prefix is ten whole groups and decodes cleanly to 30
    // bytes, so it must fail on length. In "AAF=" the final letter F stands for 000101, whose last
    // two bits belong to no byte and must be zero; the canonical spelling is "AAE=".
    const Case cases[] = {
        {"same lease", stored, stored, true},
        {"same bytes, shorter than 32", "AAEC", "AAEC", true},
        {"one byte differs", otherByte, stored, false},
        {"none presented", std::nullopt, stored, false},
        {"none stored", stored, std::nullopt, false},
        {"blank presented", "   ", "   ", false},
        {"empty both", "", "", false},
        {"presented with white space", " " + stored, stored, false},
        {"presented not Base64", "!!!!", "!!!!", false},
        {"missing padding", "AAE", "AAE", false},
        {"prefix of the stored bytes", stored.substr(0, 40), stored, false},
        {"equal text, non-canonical trailing bits", "AAF=", "AAF=", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HubAuthorizationLease::IsValid(c.Presented, c.Stored), c.Valid) << c.Name;
    }
}

// The text shows a member only as much of a path as it should see: the last name of an absolute
// path, or the whole of a relative one.
TEST(HubTransferRefusals, AssembledTexts) {
    struct Case {
        std::optional<std::string> Reported;
        std::string Item;
    };
    // Trailing slashes are dropped before the last name is taken, so "/srv/share/Folder//" gives
    // "Folder" and not an empty name. Relative paths have their backslashes turned into slashes.
    // When no name remains, as for "/", blanks or a missing path, a general phrase takes its
    // place.
    const Case cases[] = {
        {"/srv/share/Report.docx", "Report.docx"},
        {"/srv/share/Folder/", "Folder"},
        {"/srv/share/Folder//", "Folder"},
        {"Docs\\Sub\\a.txt", "Docs/Sub/a.txt"},
        {"Docs/a.txt", "Docs/a.txt"},
        {"/", "the selected file or folder"},
        {"  ", "the selected file or folder"},
        {std::nullopt, "the selected file or folder"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HubTransferRefusals::SourceLockedText(c.Reported),
                  "The project could not read '" + c.Item +
                      "' because it is locked by another process. Close the app using it and try again.")
            << c.Reported.value_or("(none)");
    }
    // These two texts insert the given path as it stands; "/Uploads" keeps its leading slash and
    // is not cut to its last name.
    EXPECT_EQ(HubTransferRefusals::DuplicatePathText("a/b.txt"),
              "More than one project item would download to 'a/b.txt'. Rename one of those items and try again.");
    EXPECT_EQ(HubTransferRefusals::ResumeDestinationGoneText("/Uploads"),
              "The upload destination '/Uploads' is no longer available.");
}

// A refusal may arrive without a code or a message, so reading one supplies a fallback for each.
// The fallback message depends on the direction; a message that was sent wins over it.
TEST(HubTransferRefusals, MemberReadsRefusals) {
    EXPECT_EQ(HubRefusalReading::Code(std::nullopt), "rejected");
    EXPECT_EQ(HubRefusalReading::Code(std::string("busy")), "busy");
    EXPECT_EQ(HubRefusalReading::Text(std::nullopt, HubTransferDirection::Download), "The download was not approved.");
    EXPECT_EQ(HubRefusalReading::Text(std::nullopt, HubTransferDirection::Upload), "The upload was not approved.");
    EXPECT_EQ(HubRefusalReading::Text(std::string("Busy."), HubTransferDirection::Upload), "Busy.");
    // The code must match in letter case, and a missing code is not a deferral.
    EXPECT_TRUE(HubRefusalReading::IsDeferred(std::string("deferred")));
    EXPECT_FALSE(HubRefusalReading::IsDeferred(std::string("Deferred")));
    EXPECT_FALSE(HubRefusalReading::IsDeferred(std::nullopt));
    // A missing first batch id raises no objection, whereas one that is present must equal the
    // other exactly, letter case included.
    EXPECT_TRUE(HubRefusalReading::ResumedBatchMatches(std::nullopt, "b1"));
    EXPECT_TRUE(HubRefusalReading::ResumedBatchMatches(std::string("b1"), "b1"));
    EXPECT_FALSE(HubRefusalReading::ResumedBatchMatches(std::string("B1"), "b1"));
}

// The first three ids all belong to the same running transfer, and kForeign belongs to none, so a
// test can say which of them led to a match.
const Guid kRunning = Guid::Parse("00000000-0000-0000-0000-000000000001");
const Guid kRequest = Guid::Parse("00000000-0000-0000-0000-000000000002");
const Guid kSaved = Guid::Parse("00000000-0000-0000-0000-000000000003");
const Guid kForeign = Guid::Parse("00000000-0000-0000-0000-000000000009");
const Guid kAction = Guid::Parse("00000000-0000-0000-0000-0000000000ac");

// Builds a new value on each call with all three ids set and a stop action awaiting its
// acknowledgement, so tests can alter their copy freely.
HubMemberRunningTransfer Running() {
    return {.TransferId = kRunning,
            .RequestTransferId = kRequest,
            .SavedTransferId = kSaved,
            .Direction = HubTransferDirection::Download,
            .AwaitedActionId = kAction};
}

// A transfer answers to any of its three ids. The zero id has to be ruled out explicitly, because
// unset ids are zero too and would otherwise equal it.
TEST(HubMemberTransferRules, MatchingTransferIds) {
    const auto running = Running();
    EXPECT_TRUE(running.Matches(kRunning));
    EXPECT_TRUE(running.Matches(kRequest));
    EXPECT_TRUE(running.Matches(kSaved));
    EXPECT_FALSE(running.Matches(kForeign));
    EXPECT_FALSE(running.Matches(Guid()));
    // A member that has not made its ids yet matches nothing with the zero id either.
    EXPECT_FALSE(HubMemberRunningTransfer{}.Matches(Guid()));

    // The zero id counts as an answer here although Matches refuses it, so the two checks are not
    // interchangeable.
    EXPECT_TRUE(running.IsAnsweredBy(Guid()));  // the owner answers the request in flight
    EXPECT_TRUE(running.IsAnsweredBy(kRunning));
    EXPECT_FALSE(running.IsAnsweredBy(kForeign));
}

// The sequence walks through Unknown, NotSupported and Supported. While the value is Unknown the
// member waits for an acknowledgement, just as if support were confirmed.
TEST(HubMemberTransferRules, StopAcknowledgementSupportHasThreeValues) {
    using V = HubStopAcknowledgementSupport::Value;
    HubStopAcknowledgementSupport support;
    EXPECT_EQ(support.Get(), V::Unknown);
    EXPECT_TRUE(support.WaitsForAcknowledgement());
    // A false flag in a state proves nothing and leaves the value Unknown; only a false flag in a
    // response settles it as not supported.
    support.ObserveState(false);
    EXPECT_EQ(support.Get(), V::Unknown);
    support.ObserveResponse(false);
    EXPECT_EQ(support.Get(), V::NotSupported);
    EXPECT_FALSE(support.WaitsForAcknowledgement());
    // A later true flag overrides the negative finding, and from then on nothing in this sequence
    // takes it back.
    support.ObserveState(true);
    EXPECT_EQ(support.Get(), V::Supported);
    support.ObserveResponse(false);  // only an unknown value turns to not supported
    EXPECT_EQ(support.Get(), V::Supported);
    EXPECT_TRUE(support.WaitsForAcknowledgement());
}

// Each case gives one pushed state and the member's running transfer, if there is one, and names
// the single effect expected. Most cases alter one condition of a case that does have an effect.
TEST(HubMemberTransferRules, ApplyingAPushedState) {
    using E = HubTransferStateEffect;
    const auto running = Running();
    // Stands for a member that does not know its transfer's direction; an acknowledgement cannot
    // be matched to it even when the id and the action agree.
    HubMemberRunningTransfer noDirection = running;
    noDirection.Direction.reset();
    struct Case {
        const char* Name;
        HubTransferState State;
        std::optional<HubMemberRunningTransfer> Member;
        E Effect;
    };
    // Builds an acknowledgement that is complete in state and error code, leaving the three
    // properties that must match the running transfer to the caller.
    const auto ack = [](Guid transfer, Guid action, HubTransferDirection direction) {
        return HubTransferState{.ActionId = action,
                                .SupportsStopAcknowledgement = true,
                                .TransferId = transfer,
                                .Direction = direction,
                                .State = L::ReadyToResume,
                                .ErrorCode = "deferred_by_client"};
    };
    // Builds a state from the owner without an action id or support flag, so none of these can
    // pass for an acknowledgement.
    const auto pushed = [](Guid transfer, L state, std::optional<std::string> code) {
        return HubTransferState{.TransferId = transfer, .State = state, .ErrorCode = std::move(code)};
    };
    // The three effects relate differently to the running transfer. An acknowledgement must match
    // it in id, action and direction. A deferral must match it by id. A removal must not concern
    // it: the effect appears for another transfer or when none is running, and is None for the
    // running one. Removal and deferral also need both their state and their exact code, so a
    // trailing space or another letter case is enough to get None.
    const std::vector<Case> cases = {
        {"awaited acknowledgement", ack(kRunning, kAction, HubTransferDirection::Download), running,
         E::StopAcknowledged},
        {"acknowledgement by the saved id", ack(kSaved, kAction, HubTransferDirection::Download), running,
         E::StopAcknowledged},
        {"acknowledgement of another action", ack(kRunning, kForeign, HubTransferDirection::Download), running, E::None},
        {"acknowledgement in the other direction", ack(kRunning, kAction, HubTransferDirection::Upload), running,
         E::None},
        {"acknowledgement while the direction is unknown", ack(kRunning, kAction, HubTransferDirection::Download),
         noDirection, E::None},
        {"acknowledgement of a foreign transfer", ack(kForeign, kAction, HubTransferDirection::Download), running,
         E::None},
        {"removal of another transfer", pushed(kForeign, L::CancelledByOwner, "removed_by_owner"), running,
         E::RemovedByOwner},
        {"removal without a running transfer", pushed(kForeign, L::CancelledByOwner, "removed_by_owner"),
         std::nullopt, E::RemovedByOwner},
        {"removal of the running transfer", pushed(kRunning, L::CancelledByOwner, "removed_by_owner"), running,
         E::None},
        {"removal code in another case", pushed(kForeign, L::CancelledByOwner, "Removed_By_Owner"), running, E::None},
        {"removal code longer", pushed(kForeign, L::CancelledByOwner, "removed_by_owner "), running, E::None},
        {"removal code with another state", pushed(kForeign, L::Failed, "removed_by_owner"), running, E::None},
        {"owner defers the running transfer", pushed(kRequest, L::ReadyToResume, "deferred_by_owner"), running,
         E::DeferredByOwner},
        {"owner defers another transfer", pushed(kForeign, L::ReadyToResume, "deferred_by_owner"), running, E::None},
        {"deferred_by_owner with another state", pushed(kRunning, L::Paused, "deferred_by_owner"), running, E::None},
        {"deferred_by_owner without a running transfer", pushed(kRunning, L::ReadyToResume, "deferred_by_owner"),
         std::nullopt, E::None},
        {"a zero id never matches", pushed(Guid(), L::ReadyToResume, "deferred_by_owner"),
         HubMemberRunningTransfer{}, E::None},
        {"a plain state", pushed(kRunning, L::Transferring, std::nullopt), running, E::None},
    };
    // The support flag of the outcome must repeat that of the state whatever the effect is, so a
    // caller can record it without looking at the effect first.
    for (const auto& c : cases) {
        const auto outcome = ApplyHubTransferState(c.State, c.Member);
        EXPECT_EQ(outcome.Effect, c.Effect) << c.Name;
        EXPECT_EQ(outcome.SupportsStopAcknowledgement, c.State.SupportsStopAcknowledgement) << c.Name;
    }
    // Support is recorded even when nothing else applies.
    HubTransferState announce{.SupportsStopAcknowledgement = true, .TransferId = kForeign, .State = L::Gathering};
    EXPECT_EQ(ApplyHubTransferState(announce, running), (HubTransferStateOutcome{true, E::None}));
}

}  // namespace
}  // namespace brevantix::hub_transfer_rules_test
