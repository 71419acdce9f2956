/*
 * Checks that a transfer payload survives being written to JSON and read back, and that source
 * descriptors convert to and from selection sources. The central test fills a payload, writes it,
 * reads it and writes it again, since equal text proves equal content where the equality operator
 * cannot. That operator compares lists and maps by pointer, so the tests swap the original
 * pointers into the copy before they compare the rest. Other cases fix what missing, null,
 * mistyped and non-finite values turn into.
 */
#include "engine/hub/hub_transfer_payload.hpp"

#include <gtest/gtest.h>

#include "tests/hub/hub_json_cases.hpp"

namespace brevantix::hub_transfer_payload_test {
namespace {

using hubtest::ExpectReadCases;
using hubtest::Read;
using hubtest::Write;

const Guid kNode = Guid::Parse("11111111-2222-3333-4444-555555555555");

TEST(HubTransferPayload, NewPayloadJson) {
    // A payload from Create has empty lists and an empty summary, while a value-initialised one
    // has null in their place, as the next check shows.
    EXPECT_EQ(Write(HubTransferPayload::Create()),
              R"({"NodeTokens":[],"SourcePaths":[],"OwnerSources":[],"DestinationPath":null,"CompletedPath":null,)"
              R"("ReceiveStoragePolicy":null,"ApprovedOverwrites":null,"FinalizationResult":null,)"
              R"("DestinationToken":null,"DestinationDisplay":null,"DestinationNode":null,"StagingPath":null,)"
              R"("ManifestJson":null,"ItemNames":[],"Summary":"","CatalogRevision":0,"RetryKind":0,)"
              R"("AuthorizationLease":null,"PreWebhookApproved":false,"PreWebhookMarkdown":null,)"
              R"("AverageSpeedBytesPerSecond":null,"TotalSeconds":null,"CompletionActivity":null})");
    // The empty value a document is read into holds no lists and no summary.
    EXPECT_TRUE(Write(HubTransferPayload{}).starts_with(R"({"NodeTokens":null,"SourcePaths":null,"OwnerSources":null,)"));
}

// Gives the members values that differ from a new payload's, so a member lost in writing or
// reading changes the text or the comparison.
HubTransferPayload FullPayload() {
    // The two keys differ only in case. A map that ignored case would keep one of them and the
    // round trip would lose a name.
    auto overrides = std::make_shared<const std::map<std::string, std::string>>(
        std::map<std::string, std::string>{{"a.txt", "A"}, {"A.txt", "B"}});
    const HubTransferSourceDescriptor source{.AbsolutePath = "/data/linked",
                                             .RelativePath = "Linked",
                                             .SourceRelativePrefix = "",
                                             .VirtualNameOverrides = overrides,
                                             .ContainmentRoot = "/data",
                                             .IsDirectoryOnly = false,
                                             .HubNodeId = kNode,
                                             .HubRelativePath = "sub"};
    auto entry = HubActivityEntry::Create("transfer/1", kNode, "Download completed");
    entry.OccurredAtUtc = DateTimeOffset{*ParseRoundTrip("2024-05-01T10:20:30Z"), 0};
    HubTransferPayload p = HubTransferPayload::Create();
    // Lists are held by shared pointers to constant vectors: copies of a payload share them, and a
    // list is changed by putting a new one in its place.
    p.NodeTokens = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"T1", "T2"});
    // The arguments are a count and a value, which makes a list of one element.
    p.SourcePaths = std::make_shared<const std::vector<std::string>>(1, "/home/u/a.txt");
    p.OwnerSources = std::make_shared<const std::vector<HubTransferSourceDescriptor>>(1, source);
    p.DestinationPath = "/dest";
    p.CompletedPath = "/dest/open";
    p.ReceiveStoragePolicy = ReceiveStoragePolicy::Overwrite;
    p.ApprovedOverwrites = std::make_shared<const std::vector<ApprovedReceiveOverwrite>>(
        1, ApprovedReceiveOverwrite{"a.txt", 3, 44});
    p.FinalizationResult = TransferFinalizationResult{"/dest", "/dest/open", std::nullopt, std::nullopt};
    p.DestinationToken = "DT";
    p.DestinationDisplay = "/Uploads";
    p.DestinationNode = HubTransferNodeRef{kNode, "in/side"};
    p.StagingPath = "/dest/.bx_part_1";
    // This is JSON held as plain text. Writing the payload must escape it and not embed it as an
    // object.
    p.ManifestJson = R"({"BatchId":"b"})";
    p.ItemNames = std::make_shared<const std::vector<std::string>>(1, "a.txt");
    p.Summary = "1 file";
    p.CatalogRevision = 9;
    p.RetryKind = HubTransferRetryKind::ChooseDestination;
    p.AuthorizationLease = "LEASE";
    p.PreWebhookApproved = true;
    p.PreWebhookMarkdown = "**ok**";
    // Both measurements have an exact binary form, so writing and reading them cannot bring in a
    // rounding difference.
    p.AverageSpeedBytesPerSecond = 1.5e6;
    p.TotalSeconds = 0.25;
    p.CompletionActivity = entry;
    return p;
}

TEST(HubTransferPayload, ReadBackHasEveryValueInNewLists) {
    const HubTransferPayload p = FullPayload();
    const std::string json = Write(p);
    // The comma after the number is part of the search, so 2 cannot match the start of a longer
    // number.
    EXPECT_NE(json.find(R"("ReceiveStoragePolicy":2,)"), std::string::npos);
    EXPECT_NE(json.find(R"("RetryKind":4,)"), std::string::npos);
    EXPECT_NE(json.find(R"("ManifestJson":"{\u0022BatchId\u0022:\u0022b\u0022}")"), std::string::npos);  // text, not an object
    // The node reference writes its own member names in lower case with underscores, inside a
    // payload whose names are not.
    EXPECT_NE(json.find(R"("DestinationNode":{"node_id":"11111111-2222-3333-4444-555555555555",)"
                        R"("relative_path":"in/side"})"),
              std::string::npos);
    // The map is written in key order and not in the order of insertion: capital A sorts before
    // small a, so "A.txt" comes first.
    EXPECT_NE(json.find(R"("VirtualNameOverrides":{"A.txt":"B","a.txt":"A"})"), std::string::npos);

    const auto back = Read<HubTransferPayload>(json);
    EXPECT_EQ(Write(back), json);  // the same value in every member
    // Lists and maps compare by identity, so the copy read back differs from the original only there.
    EXPECT_NE(back, p);
    // After the original's list pointers are put in, whatever still differs must be a plain value,
    // so equality below proves that the other members were read correctly.
    HubTransferPayload sameLists = back;
    sameLists.NodeTokens = p.NodeTokens;
    sameLists.SourcePaths = p.SourcePaths;
    sameLists.OwnerSources = p.OwnerSources;
    sameLists.ApprovedOverwrites = p.ApprovedOverwrites;
    sameLists.ItemNames = p.ItemNames;
    // The completion entry has three lists of its own that compare by pointer, so they need the
    // same swap.
    sameLists.CompletionActivity->ItemNames = p.CompletionActivity->ItemNames;
    sameLists.CompletionActivity->SkippedPaths = p.CompletionActivity->SkippedPaths;
    sameLists.CompletionActivity->ConflictPaths = p.CompletionActivity->ConflictPaths;
    EXPECT_EQ(sameLists, p);
    // The descriptor read back holds a new override map too.
    HubTransferSourceDescriptor source = back.OwnerSources->front();
    // The two descriptors have the same content and differ only in the map pointer. With the
    // original's map put in, they are equal.
    EXPECT_NE(source, p.OwnerSources->front());
    source.VirtualNameOverrides = p.OwnerSources->front().VirtualNameOverrides;
    EXPECT_EQ(source, p.OwnerSources->front());
    for (const auto* list : {&back.NodeTokens, &back.SourcePaths, &back.ItemNames}) {
        ASSERT_TRUE(*list);
    }
    EXPECT_NE(back.NodeTokens, p.NodeTokens);

    const auto policyNull = Read<HubTransferPayload>(Write(HubTransferPayload::Create()));
    EXPECT_EQ(policyNull.ReceiveStoragePolicy, std::nullopt);
    EXPECT_EQ(back.ReceiveStoragePolicy, ReceiveStoragePolicy::Overwrite);
}

TEST(HubTransferPayload, MissingMembersReadAsEmptyValues) {
    // Member names match regardless of case, so these lower-case names fill Summary and
    // CatalogRevision.
    const auto p = Read<HubTransferPayload>(R"({"summary":"s","catalogrevision":2})");
    EXPECT_EQ(p.NodeTokens, nullptr);  // not the new payload's empty list
    EXPECT_EQ(p.ItemNames, nullptr);
    EXPECT_EQ(p.Summary, "s");
    EXPECT_EQ(p.CatalogRevision, 2);
    EXPECT_EQ(p.RetryKind, HubTransferRetryKind::None);
    EXPECT_EQ(Read<HubTransferPayload>("{}").Summary, std::nullopt);
    // A document that is just null yields no payload at all, which is different from the empty
    // payload that "{}" gives.
    EXPECT_EQ(CoreJsonContext::Default().Deserialize<HubTransferPayload>("null"), std::nullopt);
    // Unknown members are skipped, but a known member of the wrong type fails the whole document,
    // and so does a nested entry that lacks what it requires.
    ExpectReadCases<HubTransferPayload>({
        {"unknown members", R"({"Extra":[1,2],"NodeTokens":["t"]})", true},
        {"retry kind as a name", R"({"RetryKind":"Resume"})", false},
        {"fractional revision", R"({"CatalogRevision":1.5})", false},
        {"list of the wrong kind", R"({"SourcePaths":"x"})", false},
        {"completion entry without its required members", R"({"CompletionActivity":{"Summary":"s"}})", false},
    });
    // A non-finite measurement is refused rather than written.
    HubTransferPayload bad = HubTransferPayload::Create();
    // JSON has no number for infinity.
    bad.TotalSeconds = std::numeric_limits<double>::infinity();
    EXPECT_THROW(Write(bad), ArgumentException);
}

TEST(HubTransferPayload, NodeRefJson) {
    EXPECT_EQ(Write(HubTransferNodeRef{kNode, std::nullopt}),
              R"({"node_id":"11111111-2222-3333-4444-555555555555","relative_path":null})");
    // The extra parentheses keep the comma inside the braces from splitting the macro's argument.
    EXPECT_EQ(Read<HubTransferNodeRef>(R"({"NODE_ID":"11111111-2222-3333-4444-555555555555","Relative_Path":"a"})"),
              (HubTransferNodeRef{kNode, "a"}));
}

TEST(HubTransferSourceDescriptor, ConvertsToAndFromTheSelectionSource) {
    auto overrides = std::make_shared<const std::map<std::string, std::string>>(
        std::map<std::string, std::string>{{"docs/a.txt", "A"}, {"Docs/A.txt", "B"}});
    const VirtualSelectionSource source{.AbsolutePath = "/data/linked",
                                        .RelativePath = "Linked",
                                        .SourceRelativePrefix = "pre",
                                        .VirtualNameOverrides = overrides,
                                        .ContainmentRoot = "/data",
                                        .IsDirectoryOnly = true,
                                        .HubNodeId = kNode,
                                        .HubRelativePath = "sub"};
    const auto descriptor = HubTransferSourceDescriptor::From(source);
    ASSERT_TRUE(descriptor.VirtualNameOverrides);
    EXPECT_NE(descriptor.VirtualNameOverrides, overrides);  // a new map
    EXPECT_EQ(descriptor.VirtualNameOverrides->size(), 2u);  // keys differing in case both stay
    EXPECT_EQ(descriptor.HubNodeId, kNode);

    const VirtualSelectionSource back = descriptor.ToSelectionSource();
    // Equal although the maps are different objects, so the selection source compares its
    // overrides by content, where the descriptor compares the pointer.
    EXPECT_EQ(back, source);
    EXPECT_NE(back.VirtualNameOverrides, overrides);
    // Only From copies the map. The way back shares the descriptor's map, which is possible
    // because it is constant.
    EXPECT_EQ(back.VirtualNameOverrides, descriptor.VirtualNameOverrides);  // passed on, not copied

    VirtualSelectionSource otherNode = source;
    // The node id takes part in the comparison: this copy differs from the source in nothing else.
    otherNode.HubNodeId = Guid();
    EXPECT_NE(otherNode, source);

    const VirtualSelectionSource plain{.AbsolutePath = "/a", .RelativePath = "a"};
    const auto plainDescriptor = HubTransferSourceDescriptor::From(plain);
    // No overrides stay a null pointer and do not become an empty map, and a source without a node
    // gives a descriptor without one.
    EXPECT_EQ(plainDescriptor.VirtualNameOverrides, nullptr);
    EXPECT_EQ(plainDescriptor.HubNodeId, std::nullopt);
    EXPECT_EQ(Write(plainDescriptor),
              R"({"AbsolutePath":"/a","RelativePath":"a","SourceRelativePrefix":"","VirtualNameOverrides":null,)"
              R"("ContainmentRoot":null,"IsDirectoryOnly":false,"HubNodeId":null,"HubRelativePath":null})");
    // The absent values survive both conversions, so a plain source comes back equal.
    EXPECT_EQ(plainDescriptor.ToSelectionSource(), plain);
    // A foreign document may hold null texts (the two paths must still occur); the selection source gets empty
    // texts.
    EXPECT_EQ(Read<HubTransferSourceDescriptor>(R"({"AbsolutePath":null,"RelativePath":null})").ToSelectionSource(),
              VirtualSelectionSource{});
}

}  // namespace
}  // namespace brevantix::hub_transfer_payload_test
