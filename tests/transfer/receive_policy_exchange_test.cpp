/*
 * Checks the receive policy messages that two peers exchange about colliding items, from text to
 * effect. A message is encoded to a fixed wire form and decoded strictly; a decoded one is then
 * classified against the local session, and an accepted one can be turned into a notice for the
 * user. The cases build on one offered manifest and one message that is valid for it, and table
 * rows break a single rule at a time where they can. The approval state machine is checked apart
 * from the messages, for each pair of state and trigger.
 */
#include "engine/transfer/receive_policy_exchange.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brevantix {
namespace {

using receive_policy::Classify;
using receive_policy::IncomingAction;
using receive_policy::IncomingContext;

const Guid kAttempt = Guid::Parse("7d0b1f3e-52a4-4c5e-9f61-2b7a3c9d8e01");
const Guid kRequest = Guid::Parse("11111111-2222-3333-4444-555555555555");

// Four files under three top-level items: a, b.txt and e. These numbers set the limits used below,
// three for items and four for the collisions of a request. The folder e holds only the marker
// file that stands for an empty folder.
NetworkManifest Offered() {
    NetworkManifest m;
    m.BatchId = "batch-1";
    for (const char* path : {"a/x.txt", "a/y/z.txt", "b.txt", "e/.brevantix-temp"}) {
        NetworkManifestFile f;
        f.RelativePath = path;
        m.Files.push_back(f);
    }
    return m;
}

ReceiveCollision Collision(std::string path, std::string incoming = "file", std::string existing = "file") {
    return ReceiveCollision{std::move(path), std::move(incoming), std::move(existing), std::string("reject")};
}

// The item and the collision both occur in the offered manifest, so the message passes those
// checks until a row changes it.
PeerReceivePolicyMessage Message(std::string kind) {
    PeerReceivePolicyMessage m = receive_policy::NewMessage(std::move(kind), "batch-1", kAttempt.ToString(), kRequest);
    m.Items = std::vector<std::string>{"a"};
    m.Collisions = std::vector<ReceiveCollision>{Collision("a/x.txt")};
    return m;
}

TEST(ReceivePolicyMessageTest, EncodesTheExactWireFormAndReadsItBack) {
    PeerReceivePolicyMessage m = Message("rejected");
    m.Reason = "destination_conflict";
    m.Stage = "offer";
    const std::string text = receive_policy::Encode(m);
    // The whole text is compared, so member order and the writing of absent values are part of the
    // contract: accepted and detail appear as null instead of being left out, and the revision is
    // an empty string.
    EXPECT_EQ(text,
              "RECEIVE_POLICY:{\"kind\":\"rejected\",\"batch_id\":\"batch-1\",\"attempt_id\":\"" + kAttempt.ToString() +
                  "\",\"request_id\":\"" + kRequest.ToString() +
                  "\",\"revision\":\"\",\"confirmation_owner\":\"sender\",\"collisions\":[{\"relative_path\":"
                  "\"a/x.txt\",\"incoming_kind\":\"file\",\"existing_kind\":\"file\",\"resolution\":\"reject\"}],"
                  "\"accepted\":null,\"reason\":\"destination_conflict\",\"detail\":null,\"items\":[\"a\"],"
                  "\"stage\":\"offer\"}");
    EXPECT_EQ(receive_policy::TryDecode(text), m);

    // A reply keeps the request id, items and reason of what it answers, but its collisions become
    // an empty list, which is different from an absent one.
    const PeerReceivePolicyMessage reply = receive_policy::Reply(m, "decision");
    EXPECT_EQ(reply.Kind, "decision");
    EXPECT_EQ(reply.Collisions, std::vector<ReceiveCollision>());
    EXPECT_EQ(reply.RequestId, m.RequestId);
    EXPECT_EQ(reply.Items, m.Items);
    EXPECT_EQ(reply.Reason, m.Reason);

    // A reply to a request without a stage still writes the member, as null.
    PeerReceivePolicyMessage probe = Message("probe");
    const std::string supported = receive_policy::Encode(receive_policy::Reply(probe, "supported"));
    EXPECT_TRUE(supported.ends_with(R"("items":["a"],"stage":null})")) << supported;
}

TEST(ReceivePolicyMessageTest, RefusesEverythingThatIsNotAWellFormedMessage) {
    const std::string head = "RECEIVE_POLICY:";
    // Well-formed ids shared by the cases, so each text fails for the reason it is named after.
    // Only request_id has to be a GUID; the attempt "a" is accepted by the decoder, as the minimal
    // message at the end shows.
    const std::string ids = "\"batch_id\":\"b\",\"attempt_id\":\"a\",\"request_id\":\"" + kRequest.ToString() + "\"";
    // Four groups: a wrong frame around the JSON, missing required members, members of the wrong
    // type, and limits on the bytes. In the last row the filler alone is as long as the size
    // limit, so prefix and ids push the text over it.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"no prefix", "{\"kind\":\"skipped\"," + ids + "}"},
        {"other prefix", "RECEIVE_POLICY;{\"kind\":\"skipped\"," + ids + "}"},
        {"empty body", head},
        {"not JSON", head + "skipped"},
        {"truncated", head + "{\"kind\":\"skipped\"," + ids},
        {"trailing text", head + "{\"kind\":\"skipped\"," + ids + "} x"},
        {"array", head + "[]"},
        {"null document", head + "null"},
        {"missing kind", head + "{" + ids + "}"},
        {"missing batch_id", head + "{\"kind\":\"skipped\",\"attempt_id\":\"a\",\"request_id\":\"" +
                                 kRequest.ToString() + "\"}"},
        {"missing request_id", head + "{\"kind\":\"skipped\",\"batch_id\":\"b\",\"attempt_id\":\"a\"}"},
        {"request_id no GUID", head + "{\"kind\":\"skipped\",\"batch_id\":\"b\",\"attempt_id\":\"a\","
                                      "\"request_id\":\"nope\"}"},
        {"kind a number", head + "{\"kind\":5," + ids + "}"},
        {"items not a list", head + "{\"kind\":\"skipped\"," + ids + ",\"items\":\"a\"}"},
        {"item a number", head + "{\"kind\":\"skipped\"," + ids + ",\"items\":[1]}"},
        {"collision without path", head + "{\"kind\":\"skipped\"," + ids +
                                       ",\"collisions\":[{\"incoming_kind\":\"file\",\"existing_kind\":\"file\","
                                       "\"resolution\":\"r\"}]}"},
        {"accepted a text", head + "{\"kind\":\"decision\"," + ids + ",\"accepted\":\"yes\"}"},
        {"invalid UTF-8", head + "{\"kind\":\"sk\xff\"," + ids + "}"},
        {"oversized", head + "{\"kind\":\"skipped\"," + ids + ",\"detail\":\"" +
                          std::string(receive_policy::kMaxMessageBytes, 'x') + "\"}"},
    };
    // Refusal means an empty result. An exception escaping from the decoder would fail the test as
    // well, so malformed input from a peer has to be handled inside it.
    for (const auto& [name, text] : cases) {
        EXPECT_FALSE(receive_policy::TryDecode(text).has_value()) << name;
    }
    // The smallest valid message: the optional members keep their absence.
    const auto minimal = receive_policy::TryDecode(head + "{\"kind\":\"probe\"," + ids + "}");
    // Fatal, because the following lines dereference the result.
    ASSERT_TRUE(minimal.has_value());
    EXPECT_FALSE(minimal->Collisions.has_value());
    EXPECT_FALSE(minimal->Items.has_value());
}

struct DropCase {
    const char* Name;
    // Alters a message and a context that are valid together. Both are passed by reference, so a
    // row can break the remote side, the local side or both.
    std::function<void(PeerReceivePolicyMessage&, IncomingContext&)> Change;
    IncomingAction Expected;
    // Set only by the rows for a rejection with a known reason; elsewhere the classification must
    // yield no status.
    std::optional<FileTransferStatus> Status = std::nullopt;
};

TEST(ReceivePolicyMessageTest, SenderDropTable) {
    using A = IncomingAction;
    using M = PeerReceivePolicyMessage;
    using C = IncomingContext;
    // A message counts only if its request id is not empty, its collisions are present, its
    // attempt and batch equal the local ones, the session is sending, and the state is
    // Negotiating, Transferring or Paused. Attempts are compared as text: the same GUID without
    // dashes is ignored, while "t-1" on both sides passes. Items must be distinct top-level names,
    // so "a" is accepted and "a/x.txt" is not, although that file was offered. A request is
    // stricter still and takes only distinct offered files that collide with files.
    const std::vector<DropCase> cases = {
        {"valid skipped", [](M&, C&) {}, A::PublishNotice},
        {"valid notice", [](M& m, C&) { m.Kind = "notice"; }, A::PublishNotice},
        {"folder above a file named", [](M& m, C&) { m.Collisions = {{Collision("a/y", "directory", "file")}}; },
         A::PublishNotice},
        {"transferring", [](M&, C& c) { c.State = PeerState::Transferring; }, A::PublishNotice},
        {"paused", [](M&, C& c) { c.State = PeerState::Paused; }, A::PublishNotice},
        {"every item once", [](M& m, C&) { m.Items = {{"b.txt", "a", "e"}}; }, A::PublishNotice},
        {"empty request id", [](M& m, C&) { m.RequestId = Guid::Empty(); }, A::Ignore},
        {"collisions absent", [](M& m, C&) { m.Collisions.reset(); }, A::Ignore},
        {"other attempt", [](M& m, C&) { m.AttemptId = Guid::NewGuid().ToString(); }, A::Ignore},
        {"attempt no GUID", [](M& m, C&) { m.AttemptId = "attempt"; }, A::Ignore},
        {"attempt in another spelling", [](M& m, C&) { m.AttemptId = kAttempt.ToStringN(); }, A::Ignore},
        {"attempt text that is no GUID", [](M& m, C& c) { m.AttemptId = c.AttemptId = "t-1"; }, A::PublishNotice},
        {"attempt null", [](M& m, C&) { m.AttemptId.reset(); }, A::Ignore},
        {"no local attempt", [](M&, C& c) { c.AttemptId.reset(); }, A::Ignore},
        {"other batch", [](M& m, C&) { m.BatchId = "batch-2"; }, A::Ignore},
        {"batch null", [](M& m, C&) { m.BatchId.reset(); }, A::Ignore},
        {"no local batch", [](M&, C& c) { c.Manifest = nullptr; }, A::Ignore},
        {"idle", [](M&, C& c) { c.State = PeerState::Idle; }, A::Ignore},
        {"completed", [](M&, C& c) { c.State = PeerState::Completed; }, A::Ignore},
        {"receiving side", [](M&, C& c) { c.IsSending = false; }, A::Ignore},
        {"items absent", [](M& m, C&) { m.Items.reset(); }, A::Ignore},
        {"too many items", [](M& m, C&) { m.Items = {{"a", "b.txt", "e", "f"}}; }, A::Ignore},
        {"item twice", [](M& m, C&) { m.Items = {{"a", "a"}}; }, A::Ignore},
        {"item not offered", [](M& m, C&) { m.Items = {{"c"}}; }, A::Ignore},
        {"item is a nested path", [](M& m, C&) { m.Items = {{"a/x.txt"}}; }, A::Ignore},
        {"collision not offered", [](M& m, C&) { m.Collisions = {{Collision("a/q.txt")}}; }, A::Ignore},
        {"collision escapes", [](M& m, C&) { m.Collisions = {{Collision("../a/x.txt")}}; }, A::Ignore},
        {"collision path null", [](M& m, C&) { m.Collisions = {{ReceiveCollision{}}}; }, A::Ignore},
        {"rejected, code", [](M& m, C&) { m.Kind = "rejected"; m.Reason = "destination_conflict"; },
         A::PublishNotice, FileTransferStatus::RejectedDestinationConflict},
        {"rejected, member name", [](M& m, C&) { m.Kind = "rejected"; m.Reason = "RejectedOverwriteDeclined"; },
         A::PublishNotice, FileTransferStatus::RejectedOverwriteDeclined},
        {"rejected, unknown reason", [](M& m, C&) { m.Kind = "rejected"; m.Reason = "unwanted"; }, A::Ignore},
        {"rejected, no reason", [](M& m, C&) { m.Kind = "rejected"; }, A::Ignore},
        {"probe", [](M& m, C&) { m.Kind = "probe"; }, A::ReplySupported},
        {"probe to a receiver", [](M& m, C& c) { m.Kind = "probe"; c.IsSending = false; }, A::Ignore},
        {"request", [](M& m, C&) { m.Kind = "request"; }, A::ReplyReceivedAndDecision},
        {"request, no collisions", [](M& m, C&) { m.Kind = "request"; m.Collisions = std::vector<ReceiveCollision>(); }, A::Ignore},
        {"request, folder", [](M& m, C&) { m.Kind = "request"; m.Collisions = {{Collision("a")}}; }, A::Ignore},
        {"request, file over folder",
         [](M& m, C&) { m.Kind = "request"; m.Collisions = {{Collision("b.txt", "file", "directory")}}; }, A::Ignore},
        {"request, not offered", [](M& m, C&) { m.Kind = "request"; m.Collisions = {{Collision("q.txt")}}; },
         A::Ignore},
        {"request, same path twice",
         [](M& m, C&) { m.Kind = "request"; m.Collisions = {{Collision("b.txt"), Collision("b.txt")}}; }, A::Ignore},
        {"request, more than offered",
         [](M& m, C&) {
             // Five collisions against four offered files. A fifth path that was offered has to
             // repeat one, so this row breaks the uniqueness rule together with the count.
             m.Kind = "request";
             m.Collisions = {{Collision("a/x.txt"), Collision("a/y/z.txt"), Collision("b.txt"),
                              Collision("e/.brevantix-temp"), Collision("a/x.txt")}};
         },
         A::Ignore},
        {"supported (a sender's own kind)", [](M& m, C&) { m.Kind = "supported"; }, A::Ignore},
        {"decision", [](M& m, C&) { m.Kind = "decision"; }, A::Ignore},
        {"unknown kind", [](M& m, C&) { m.Kind = "SKIPPED"; }, A::Ignore},
        {"kind null", [](M& m, C&) { m.Kind.reset(); }, A::Ignore},
    };
    // Contexts hold a pointer to this manifest, so it has to outlive the loop.
    const NetworkManifest manifest = Offered();
    for (const auto& c : cases) {
        // Message and context are built anew for each row, so a change cannot leak into the next
        // one. Unchanged, they classify as PublishNotice.
        PeerReceivePolicyMessage message = Message("skipped");
        IncomingContext context{kAttempt.ToString(), PeerState::Negotiating, true, &manifest};
        c.Change(message, context);
        const auto verdict = Classify(message, context);
        EXPECT_EQ(verdict.Action, c.Expected) << c.Name;
        // Compared for ignored rows too: dropping a message must not leave a rejection status
        // behind.
        EXPECT_EQ(verdict.Status, c.Status) << c.Name;
    }
}

TEST(ReceivePolicyNoticeTest, PathsItemsAndConflictPaths) {
    const NetworkManifest manifest = Offered();
    // Chosen to hold a folder meeting a folder, a duplicate, and a folder meeting a file, in an
    // order that is not sorted.
    const std::vector<ReceiveCollision> collisions = {Collision("e", "directory", "directory"), Collision("a/x.txt"),
                                                      Collision("a/x.txt"), Collision("a", "directory", "file")};
    const ReceivePolicyNotice skipped =
        receive_policy::BuildNotice("skipped", manifest, {"e", "a"}, "d", collisions,
                                    FileTransferStatus::RejectedWebhook, ReceivePolicyNoticeStage::Offer);
    EXPECT_EQ(skipped.Kind, ReceivePolicyNoticeKind::Skipped);
    EXPECT_EQ(skipped.BatchId, "batch-1");
    // Items keep the order in which they were given; only the paths are sorted.
    EXPECT_EQ(skipped.Items, (std::vector<std::string>{"e", "a"}));
    // The empty-folder marker stands for its folder; the item names join; ordinal order, no duplicates.
    EXPECT_EQ(skipped.Paths, (std::vector<std::string>{"a", "a/x.txt", "a/y/z.txt", "e"}));
    EXPECT_EQ(skipped.ConflictPaths, (std::vector<std::string>{"a/x.txt", "a"}));
    EXPECT_EQ(skipped.RejectionStatus, FileTransferStatus::RejectedWebhook);

    const ReceivePolicyNotice overwrite = receive_policy::BuildNotice(
        "notice", manifest, {"a"}, "d", collisions, std::nullopt, ReceivePolicyNoticeStage::Publication);
    EXPECT_EQ(overwrite.Kind, ReceivePolicyNoticeKind::Overwrite);
    // An overwrite notice takes its paths from the collisions, not from the files below the items:
    // a/y/z.txt is missing although a is listed, and e is present although it is no item.
    EXPECT_EQ(overwrite.Paths, (std::vector<std::string>{"a", "a/x.txt", "e"}));

    // Blocked is the fallback, so an unknown kind is shown as a refusal and not as something
    // harmless.
    for (const char* kind : {"rejected", "probe", "other"}) {
        EXPECT_EQ(receive_policy::NoticeKindFor(kind), ReceivePolicyNoticeKind::Blocked) << kind;
    }
    EXPECT_EQ(receive_policy::StageFor(std::string("publication")), ReceivePolicyNoticeStage::Publication);
    // The comparison is case-sensitive: "Offer" is not "offer" and gives Unknown, the same as no
    // stage at all.
    EXPECT_EQ(receive_policy::StageFor(std::string("Offer")), ReceivePolicyNoticeStage::Unknown);
    EXPECT_EQ(receive_policy::StageFor(std::nullopt), ReceivePolicyNoticeStage::Unknown);
    EXPECT_EQ(receive_policy::ReasonFor(FileTransferStatus::RejectedConfirmationUnavailable),
              "confirmation_unavailable");
    // A rejection status without a reason text of its own falls back to destination_conflict; only
    // a missing status gives no reason.
    EXPECT_EQ(receive_policy::ReasonFor(FileTransferStatus::RejectedUnwanted), "destination_conflict");
    EXPECT_EQ(receive_policy::ReasonFor(std::nullopt), std::nullopt);
}

TEST(ReceiveApprovalMachineTest, EveryStateAndTrigger) {
    using S = ReceiveApprovalState;
    using T = ReceiveApprovalTrigger;
    struct Row {
        // Fired on a new machine to reach the starting state. An empty list leaves it in None.
        std::vector<T> Setup;
        T Trigger;
        S Expected;
        bool Changed;
    };
    // Three states times three triggers give nine rows. Approve leads to Ready straight from None,
    // so an inspection is not a precondition, and firing the trigger of the current state changes
    // nothing.
    const std::vector<Row> rows = {
        {{}, T::Reset, S::None, false},
        {{}, T::Inspect, S::Inspecting, true},
        {{}, T::Approve, S::Ready, true},
        {{T::Inspect}, T::Reset, S::None, true},
        {{T::Inspect}, T::Inspect, S::Inspecting, false},
        {{T::Inspect}, T::Approve, S::Ready, true},
        {{T::Approve}, T::Reset, S::None, true},
        {{T::Approve}, T::Inspect, S::Inspecting, true},
        {{T::Approve}, T::Approve, S::Ready, false},
    };
    for (const auto& row : rows) {
        ReceiveApprovalMachine machine;
        EXPECT_EQ(machine.State(), S::None);
        for (const auto t : row.Setup) {
            machine.Fire(t);
        }
        // Fire returns the new state only when the state changed. A caller can therefore announce
        // a change whenever there is a value, without repeated announcements.
        const auto changed = machine.Fire(row.Trigger);
        EXPECT_EQ(machine.State(), row.Expected) << EnumName(row.Trigger);
        EXPECT_EQ(changed.has_value(), row.Changed) << EnumName(row.Trigger);
        // Rows without a change return nothing to dereference; whether that was right is already
        // checked above.
        if (changed) {
            EXPECT_EQ(*changed, row.Expected);
        }
    }
}

}  // namespace
}  // namespace brevantix
