/*
 * Pins the JSON form of the transfer records in both directions: the exact text that writing gives
 * and which inputs reading accepts or refuses. Every test goes through the one context that Core()
 * hands out. Writing is checked by comparing whole strings, so member order, number form and
 * escaping all count. Reading is checked through tables of cases that ExpectReads runs, either
 * against an equal record or against a JsonException. The last test repeats writes and reads from
 * four threads at once on that same context.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "engine/batch/transfer_records.hpp"
#include "engine/transfer/pause_initiator.hpp"

namespace brevantix {
namespace {

const CoreJsonContext& Core() {
    return CoreJsonContext::Default();
}

// The golden texts and some read cases spell this GUID out again by hand, so a change here has to
// be made there too.
constexpr const char* kGuid = "00112233-4455-6677-8899-aabbccddeeff";

// One read case: the JSON and either the value it must give or, with no value, a refusal.
template <class T>
struct ReadCase {
    // Streamed after each check, so a failure in a long table names its row.
    const char* name;
    std::string json;
    std::optional<T> value;
};

// A row without a value demands a throw. Input that reads as an empty result without throwing,
// such as a top-level null for a record, fits neither kind of row and is checked outside the
// tables.
template <class T>
void ExpectReads(const std::vector<ReadCase<T>>& cases) {
    for (const auto& c : cases) {
        if (c.value) {
            // Declared outside the no-throw check so that the value outlives it. If the read
            // throws, this stays empty and the comparison below fails as well, under the same case
            // name.
            std::optional<T> got;
            EXPECT_NO_THROW(got = Core().Deserialize<T>(c.json)) << c.name;
            EXPECT_EQ(got, c.value) << c.name;
        } else {
            EXPECT_THROW(Core().Deserialize<T>(c.json), JsonException) << c.name;
        }
    }
}

// All four parameters are strings taken by position, incoming kind before existing kind, so a swap
// still compiles. The two numeric members are left alone; a test that needs them sets them itself.
ReceiveCollision Collision(std::string path, std::string incoming, std::string existing, std::string resolution) {
    ReceiveCollision c;
    c.RelativePath = std::move(path);
    c.IncomingKind = std::move(incoming);
    c.ExistingKind = std::move(existing);
    c.Resolution = std::move(resolution);
    return c;
}

// Sets every member but the reason, which the golden text therefore shows as null. The golden
// test, the round trip and the thread test all use this record, but only the golden test repeats
// its values as literal text.
PeerReceivePolicyMessage FullPolicyMessage() {
    PeerReceivePolicyMessage m;
    m.Kind = "confirm_request";
    m.BatchId = "b1";
    m.AttemptId = "a1";
    m.RequestId = Guid::Parse(kGuid);
    m.Revision = "r+1";
    m.ConfirmationOwner = "receiver";
    m.Collisions = std::vector<ReceiveCollision>{Collision("docs/a.txt", "file", "file", "overwrite")};
    m.Accepted = true;
    m.Detail = "d\xC3\xA9j\xC3\xA0";
    m.Items = std::vector<std::string>{"docs"};
    m.Stage = "offer";
    return m;
}

// Any change to a member's name, position, escaping or number form fails here, even when the
// reader would still accept the result.
TEST(TransferRecordsJson, GoldenBytes) {
    struct Golden {
        const char* name;
        // Holds the write as a callable, so it runs in the loop at the end and not while the table
        // is being built. The lambdas that capture by reference rely on the records declared above
        // staying alive until then.
        std::function<std::string()> write;
        std::string bytes;
    };
    TransferStorageCheckpoint checkpoint;
    checkpoint.SafeOffset = 1048576;
    checkpoint.RangeStart = 4096;
    checkpoint.RangeHash = "ab12";
    checkpoint.StorageIdentity = TransferStorageIdentity{"/mnt/d", "dev:2049"};
    checkpoint.FinalPath = "/mnt/d/x";
    checkpoint.FinalEntry = "x";
    // Enumerations are written as numbers, so this state appears as 3 in the expected text.
    checkpoint.FinalizationState = TransferFinalizationState::Publishing;
    // The names with (1) put a closing parenthesis right before a quote in the expected JSON. That
    // pair would end a plain raw string early, which is why those literals use the j delimiter.
    checkpoint.FinalizedResult =
        TransferFinalizationResult{"/mnt/d", "/mnt/d/x (1)", std::vector<FinalizedTransferFile>{{"x/a", "x (1)/a", 5}},
                                   std::vector<FinalizedTransferDirectory>{{"x", "x (1)"}}};
    PeerStorageMessage storage{"b1", true, false, 42, true, Guid::Parse(kGuid), "a1"};
    // Only the kind is set. The expected text shows that unset members are still written, as null,
    // and that an unset request id is written as the all-zero GUID instead of null.
    PeerReceivePolicyMessage sparse;
    sparse.Kind = "notice";

    const std::vector<Golden> cases = {
        {"full receive-policy message", [] { return Core().Serialize(FullPolicyMessage()); },
         R"({"kind":"confirm_request","batch_id":"b1","attempt_id":"a1","request_id":"00112233-4455-6677-8899-aabbccddeeff",)"
         R"("revision":"r\u002B1","confirmation_owner":"receiver","collisions":[{"relative_path":"docs/a.txt",)"
         R"("incoming_kind":"file","existing_kind":"file","resolution":"overwrite"}],"accepted":true,"reason":null,)"
         R"("detail":"d\u00E9j\u00E0","items":["docs"],"stage":"offer"})"},
        {"receive-policy message without stage", [&] { return Core().Serialize(sparse); },
         R"({"kind":"notice","batch_id":null,"attempt_id":null,"request_id":"00000000-0000-0000-0000-000000000000",)"
         R"("revision":null,"confirmation_owner":null,"collisions":null,"accepted":null,"reason":null,"detail":null,)"
         R"("items":null,"stage":null})"},
        {"collision never writes its numbers",
         [] {
             ReceiveCollision c = Collision("a", "directory", "file", "rename");
             // Both numbers are made non-zero so that a writer which left out only zero values
             // would still be caught. The expected object holds just the four texts.
             c.ExistingLength = 77;
             c.ExistingLastWriteTicks = 638500000000000000;
             return Core().Serialize(c);
         },
         R"({"relative_path":"a","incoming_kind":"directory","existing_kind":"file","resolution":"rename"})"},
        {"storage message", [&] { return Core().Serialize(storage); },
         R"({"batch_id":"b1","is_sender":true,"waiting":false,"sequence":42,"retry_requested":true,)"
         R"("transfer_id":"00112233-4455-6677-8899-aabbccddeeff","attempt_id":"a1"})"},
        {"empty storage message", [] { return Core().Serialize(PeerStorageMessage{}); },
         R"({"batch_id":null,"is_sender":false,"waiting":false,"sequence":0,"retry_requested":false,)"
         R"("transfer_id":null,"attempt_id":null})"},
        {"checkpoint", [&] { return Core().Serialize(checkpoint); },
         R"({"SafeOffset":1048576,"RangeStart":4096,"RangeHash":"ab12","StorageIdentity":{"Root":"/mnt/d",)"
         R"("Identity":"dev:2049"},"FinalPath":"/mnt/d/x","FinalEntry":"x","FinalizationState":3,)"
         R"j("FinalizedResult":{"DestinationPath":"/mnt/d","OpenPath":"/mnt/d/x (1)","Files":[{"OriginalRelativePath":"x/a",)j"
         R"j("RelativePath":"x (1)/a","Length":5}],"Directories":[{"OriginalRelativePath":"x","RelativePath":"x (1)"}]}})j"},
        {"empty checkpoint", [] { return Core().Serialize(TransferStorageCheckpoint{}); },
         R"({"SafeOffset":0,"RangeStart":0,"RangeHash":null,"StorageIdentity":null,"FinalPath":null,"FinalEntry":null,)"
         R"("FinalizationState":0,"FinalizedResult":null})"},
        {"finalization result with absent lists",
         [] {
             // One list is absent and the other is present but empty. They must stay distinct in
             // the output: null for the first, [] for the second.
             return Core().Serialize(
                 TransferFinalizationResult{"/d", "/d", std::nullopt, std::vector<FinalizedTransferDirectory>{}});
         },
         R"({"DestinationPath":"/d","OpenPath":"/d","Files":null,"Directories":[]})"},
        {"publication plan",
         [] {
             return Core().Serialize(TransferPublicationPlan{"h", "/d", ReceiveStoragePolicy::RejectItems});
         },
         R"({"ManifestHash":"h","Destination":"/d","Policy":4})"},
        {"approved overwrite list",
         [] {
             // The second element is default-built and comes out with a null path and two zeros,
             // so list elements keep their default members too.
             return Core().Serialize(std::vector<ApprovedReceiveOverwrite>{{"a/b.txt", 10, 638500000000000000}, {}});
         },
         R"([{"RelativePath":"a/b.txt","Length":10,"LastWriteTicks":638500000000000000},)"
         R"({"RelativePath":null,"Length":0,"LastWriteTicks":0}])"},
        {"collision list", [] { return Core().Serialize(std::vector<ReceiveCollision>{}); }, "[]"},
        {"storage identity",
         [] {
             return Core().Serialize(TransferStorageIdentity{"<r>", std::nullopt});
         },
         R"({"Root":"\u003Cr\u003E","Identity":null})"},
        {"enumerations",
         [] {
             // The six results are joined without separators: 3, 2, 2, 3, null and 5 give
             // 3223null5. A policy that is absent writes null, while one that is present writes
             // its bare number.
             return Core().Serialize(PauseInitiator::Both) +
                    Core().Serialize(ReceiveApprovalState::AwaitingConfirmation) +
                    Core().Serialize(ReceivePolicyNoticeStage::Publication) +
                    Core().Serialize(TransferStorageState::WaitingForBoth) +
                    Core().Serialize(std::optional<ReceiveStoragePolicy>{}) +
                    Core().Serialize(std::optional<ReceiveStoragePolicy>{ReceiveStoragePolicy::Legacy});
         },
         "3223null5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.write(), c.bytes) << c.name;
    }
}

TEST(TransferRecordsJson, ReceivePolicyMessageReads) {
    PeerReceivePolicyMessage minimal;
    minimal.Kind = "k";
    minimal.BatchId = "b";
    minimal.AttemptId = "a";
    minimal.RequestId = Guid::Parse(kGuid);
    // Copied from the minimal record before two texts are cleared, so the attempt id stays "a", as
    // in the matching JSON.
    PeerReceivePolicyMessage nullTexts = minimal;
    nullTexts.Kind.reset();
    nullTexts.BatchId.reset();
    // This fragment and the next carry no braces, so each case can join them, leave one out or
    // append a member. That way a refused input differs from an accepted one in a single point.
    const std::string head = R"("kind":"k","batch_id":"b","attempt_id":"a")";
    const std::string id = R"("request_id":"00112233-4455-6677-8899-aabbccddeeff")";
    // The kind has to be present but may be null, whereas the request id must be a hyphenated
    // GUID, so null and the 32-digit form are refused. Letter case in names is ignored but
    // underscores count: BatchId is skipped as unknown, and the batch id stays "b".
    ExpectReads<PeerReceivePolicyMessage>({
        {"round trip", Core().Serialize(FullPolicyMessage()), FullPolicyMessage()},
        {"absent optional members read as null", "{" + head + "," + id + "}", minimal},
        {"required texts present as null", R"({"kind":null,"batch_id":null,"attempt_id":"a",)" + id + "}", nullTexts},
        {"upper-case names",
         R"({"KIND":"k","Batch_Id":"b","ATTEMPT_ID":"a","REQUEST_ID":")" + std::string(kGuid) + "\"}", minimal},
        {"upper-case GUID digits", "{" + head + R"(,"request_id":"00112233-4455-6677-8899-AABBCCDDEEFF"})", minimal},
        {"unknown members skipped", "{" + head + "," + id + R"(,"BatchId":"x","extra":{"a":[1,2]}})", minimal},
        {"request_id missing", "{" + head + "}", std::nullopt},
        {"request_id null", "{" + head + R"(,"request_id":null})", std::nullopt},
        {"request_id 32 digits", "{" + head + R"(,"request_id":"00112233445566778899aabbccddeeff"})", std::nullopt},
        {"kind missing", R"({"batch_id":"b","attempt_id":"a",)" + id + "}", std::nullopt},
        {"accepted as string", "{" + head + "," + id + R"(,"accepted":"true"})", std::nullopt},
        {"items not an array", "{" + head + "," + id + R"(,"items":"docs"})", std::nullopt},
        {"collision without resolution",
         "{" + head + "," + id +
             R"(,"collisions":[{"relative_path":"a","incoming_kind":"file","existing_kind":"file"}]})",
         std::nullopt},
        {"not an object", "[]", std::nullopt},
    });
    // Checks the absent members one by one, so this result does not lean on the record's equality
    // operator as the table above does.
    const auto withoutStage = Core().Deserialize<PeerReceivePolicyMessage>("{" + head + "," + id + "}");
    EXPECT_FALSE(withoutStage->Stage);
    EXPECT_FALSE(withoutStage->Collisions);
    EXPECT_FALSE(withoutStage->Accepted);
    EXPECT_FALSE(withoutStage->Items);
}

TEST(TransferRecordsJson, CollisionNumbersNeverTravel) {
    // Offers the length under two spellings, plus ticks and a false IsConflict. None may have an
    // effect: both numbers stay 0 and IsConflict() still answers true.
    const auto c = Core().Deserialize<ReceiveCollision>(
        R"({"relative_path":"a","incoming_kind":"file","existing_kind":"file","resolution":"rename",)"
        R"("ExistingLength":99,"existing_length":99,"ExistingLastWriteTicks":5,"IsConflict":false})");
    // Stops the test on an empty result, because the lines below dereference it.
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ExistingLength, 0);
    EXPECT_EQ(c->ExistingLastWriteTicks, 0);
    EXPECT_TRUE(c->IsConflict());
    // A directory meeting a directory with "merge" is no conflict, while a directory meeting a
    // file with "rename" is one.
    EXPECT_FALSE(Collision("a", "directory", "directory", "merge").IsConflict());
    EXPECT_TRUE(Collision("a", "directory", "file", "rename").IsConflict());
}

TEST(TransferRecordsJson, StorageMessageReads) {
    // No member is required here, so {} equals a default record. The sequence is a signed 64-bit
    // integer: 8589934592, which is 2^33, is kept whole, but 9223372036854775808, which is 2^63,
    // is one past the maximum and is refused. Null is accepted for the transfer id but not for the
    // number or the flag.
    ExpectReads<PeerStorageMessage>({
        {"empty object", "{}", PeerStorageMessage{}},
        {"all members",
         R"({"batch_id":"b1","is_sender":true,"waiting":false,"sequence":42,"retry_requested":true,)"
         R"("transfer_id":"00112233-4455-6677-8899-aabbccddeeff","attempt_id":"a1"})",
         PeerStorageMessage{"b1", true, false, 42, true, Guid::Parse(kGuid), "a1"}},
        {"PascalCase name is another member", R"({"BatchId":"b1","Sequence":3})",
         PeerStorageMessage{std::nullopt, false, false, 3, false, std::nullopt, std::nullopt}},
        {"transfer id null", R"({"transfer_id":null})", PeerStorageMessage{}},
        {"sequence beyond 32 bits", R"({"sequence":8589934592})",
         PeerStorageMessage{std::nullopt, false, false, 8589934592, false, std::nullopt, std::nullopt}},
        {"sequence beyond 64 bits", R"({"sequence":9223372036854775808})", std::nullopt},
        {"sequence null", R"({"sequence":null})", std::nullopt},
        {"sequence as string", R"({"sequence":"3"})", std::nullopt},
        {"sequence fraction", R"({"sequence":3.5})", std::nullopt},
        {"flag null", R"({"waiting":null})", std::nullopt},
        {"flag as number", R"({"waiting":1})", std::nullopt},
        {"text as number", R"({"batch_id":1})", std::nullopt},
        {"transfer id malformed", R"({"transfer_id":"nope"})", std::nullopt},
    });
    // A top-level null is not an error: it gives an empty result, which the table could not
    // express.
    EXPECT_EQ(Core().Deserialize<PeerStorageMessage>("null"), std::nullopt);
}

TEST(TransferRecordsJson, CheckpointAndPlanReads) {
    TransferStorageCheckpoint publishing;
    publishing.FinalizationState = TransferFinalizationState::Publishing;
    TransferStorageCheckpoint unnamedState;
    // The reader does not check a state against a list of known values, so 9 must come back as 9.
    unnamedState.FinalizationState = static_cast<TransferFinalizationState>(9);
    // A required member missing deep inside, such as OpenPath or a file's RelativePath, makes the
    // whole checkpoint fail instead of leaving the nested part empty.
    ExpectReads<TransferStorageCheckpoint>({
        {"state 3 is Publishing", R"({"FinalizationState":3,"StorageIdentity":null})", publishing},
        {"any integer state", R"({"finalizationstate":9})", unnamedState},
        {"state as name", R"({"FinalizationState":"Publishing"})", std::nullopt},
        {"nested result missing OpenPath", R"({"FinalizedResult":{"DestinationPath":"/d"}})", std::nullopt},
        {"nested file missing RelativePath",
         R"({"FinalizedResult":{"DestinationPath":"/d","OpenPath":"/d","Files":[{"OriginalRelativePath":"a"}]}})",
         std::nullopt},
    });
    // Rename stands in only when Policy is absent. An explicit null or a name in quotes is
    // refused, and so is a plan without its hash or its destination.
    ExpectReads<TransferPublicationPlan>({
        {"without Policy reads Rename", R"({"ManifestHash":"h","Destination":"/d"})",
         TransferPublicationPlan{"h", "/d", ReceiveStoragePolicy::Rename}},
        {"policy", R"({"manifesthash":"h","DESTINATION":"/d","Policy":2})",
         TransferPublicationPlan{"h", "/d", ReceiveStoragePolicy::Overwrite}},
        {"without ManifestHash", R"({"Destination":"/d"})", std::nullopt},
        {"without Destination", R"({"ManifestHash":"h"})", std::nullopt},
        {"policy null", R"({"ManifestHash":"h","Destination":"/d","Policy":null})", std::nullopt},
        {"policy as name", R"({"ManifestHash":"h","Destination":"/d","Policy":"Rename"})", std::nullopt},
    });
}

TEST(TransferRecordsJson, SmallRecordsAndListsRead) {
    // An empty object in the list reads as a default element, but a null element makes the whole
    // list fail.
    ExpectReads<std::vector<ApprovedReceiveOverwrite>>({
        {"lower-case names", R"([{"relativepath":"a","length":3,"lastwriteticks":7}])",
         std::vector<ApprovedReceiveOverwrite>{{"a", 3, 7}}},
        {"PascalCase names", R"([{"RelativePath":"a","Length":3,"LastWriteTicks":7},{}])",
         std::vector<ApprovedReceiveOverwrite>{{"a", 3, 7}, {}}},
        {"null element", "[null]", std::nullopt},
        {"length fraction", R"([{"Length":1.5}])", std::nullopt},
    });
    // Length may be missing and then reads as 0, but RelativePath may not.
    ExpectReads<FinalizedTransferFile>({
        {"without Length", R"({"OriginalRelativePath":"a","RelativePath":"b"})", FinalizedTransferFile{"a", "b", 0}},
        {"without RelativePath", R"({"OriginalRelativePath":"a","Length":4})", std::nullopt},
    });
    ExpectReads<TransferStorageIdentity>({
        {"both", R"({"root":"/r","identity":"i"})", TransferStorageIdentity{"/r", "i"}},
        {"none required", "{}", TransferStorageIdentity{}},
    });
    // The record type is itself optional here, so a row's value has two layers. The first row
    // wraps its policy explicitly to fill both, while std::nullopt empties the outer one and so
    // asks for a refusal.
    ExpectReads<std::optional<ReceiveStoragePolicy>>({
        {"value", "5", std::optional<ReceiveStoragePolicy>{ReceiveStoragePolicy::Legacy}},
        {"string", "\"Legacy\"", std::nullopt},
    });
    // A plain enumeration refuses null, unlike the optional policy checked below. As with the
    // checkpoint state, an unlisted number such as 7 is kept.
    ExpectReads<PauseInitiator>({
        {"value", "2", PauseInitiator::Remote},
        {"unnamed value", "7", static_cast<PauseInitiator>(7)},
        {"null", "null", std::nullopt},
        {"string", "\"Remote\"", std::nullopt},
    });
    EXPECT_EQ(Core().Deserialize<std::vector<ReceiveCollision>>("null"), std::nullopt);
    EXPECT_EQ(Core().Deserialize<std::optional<ReceiveStoragePolicy>>("null"), std::nullopt);
}

}  // namespace
}  // namespace brevantix

namespace brevantix {
namespace {

TEST(TransferRecordsJson, SharedContextIsSafeAcrossThreads) {
    // The first use builds the pre-encoded member names; several threads race to it here.
    std::vector<std::thread> threads;
    // Workers only count their failures, and a single check after the joins reports them. The
    // counter is atomic because all four threads may add to it.
    std::atomic<int> mismatches{0};
    // Written once before the threads start and only read by them afterwards, so it needs no lock.
    const std::string expected = Core().Serialize(FullPolicyMessage());
    for (int t = 0; t < 4; ++t) {
        // Captures the expected text and the counter by reference, so both must outlive the
        // thread; the joins below ensure that.
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                const std::string text =
                    Core().Serialize(TransferPublicationPlan{"h", "/d", ReceiveStoragePolicy::Overwrite});
                const auto back = Core().Deserialize<PeerReceivePolicyMessage>(expected);
                // An empty read result also compares unequal to the full message and so counts as
                // a mismatch. One pass adds at most one, so 4 threads of 200 passes can reach 800.
                if (text != R"({"ManifestHash":"h","Destination":"/d","Policy":2})" || back != FullPolicyMessage()) {
                    ++mismatches;
                }
            }
        });
    }
    // Joining comes before the count is read, so that it is final. It is also required because
    // destroying a std::thread that is still joinable ends the program.
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace brevantix
