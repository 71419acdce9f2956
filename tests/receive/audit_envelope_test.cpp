/*
 * Checks the exact JSON text that an AuditEnvelope writes and the rules by which that text is read
 * back. The text is what gets signed, so member order, escaping and the choice between null and
 * absence are compared byte for byte instead of by parsed value. FullEnvelope supplies one filled
 * object to the golden, completion and round-trip tests, which copy it and vary single fields.
 * Writing goes through ToCanonicalJson and reading through FromJson, which returns an empty
 * optional for a JSON null and throws JsonException on malformed or mistyped input.
 */
#include "engine/receive/audit/audit_envelope.hpp"

#include <gtest/gtest.h>

#include "engine/core/json/json_reader.hpp"

namespace brevantix::audit_envelope_test {
namespace {

// Missing session and workspace ids are written as null, while a missing project id or owner id
// leaves its member out altogether, so neither name appears in this line.
constexpr std::string_view kNewEnvelope =
    R"({"TransferId":"","DeterministicId":"","BatchId":"","SessionId":null,"CsvHash":"","TotalBytes":0,)"
    R"("ByteOffset":0,"SenderUserId":0,"ReceiverUserId":0,"SenderWorkspaceId":null,"ReceiverWorkspaceId":null,)"
    R"("Status":"intent","FileCount":0})";

// The values probe number handling: TotalBytes exceeds 32 bits, one user id is negative, and a
// workspace id of 0 must be written as 0, not as null. Status is left unset so that the default,
// intent, shows up in the golden text.
AuditEnvelope FullEnvelope() {
    AuditEnvelope e;
    e.TransferId = "0123456789abcdef0123456789abcdef";
    e.DeterministicId = std::string(64, 'a');
    e.BatchId = "batch-1";
    e.SessionId = "sess";
    e.CsvHash = std::string(64, 'f');
    e.TotalBytes = 9'000'000'000;
    e.ByteOffset = 16'777'216;
    e.SenderUserId = 42;
    e.ReceiverUserId = -7;
    e.SenderWorkspaceId = 3;
    e.ReceiverWorkspaceId = 0;
    e.ProjectId = Guid::Parse("0f8fad5b-d9cb-469f-a165-70867728950e");
    e.ProjectOwnerId = 42;
    e.FileCount = 12;
    return e;
}

TEST(AuditEnvelopeTest, NewEnvelopeIsTheGoldenLine) {
    EXPECT_EQ(AuditEnvelope().ToCanonicalJson(), kNewEnvelope);
}

TEST(AuditEnvelopeTest, FullEnvelopeGolden) {
    EXPECT_EQ(FullEnvelope().ToCanonicalJson(),
              R"({"TransferId":"0123456789abcdef0123456789abcdef","DeterministicId":")" + std::string(64, 'a') +
                  R"(","BatchId":"batch-1","SessionId":"sess","CsvHash":")" + std::string(64, 'f') +
                  R"(","TotalBytes":9000000000,"ByteOffset":16777216,"SenderUserId":42,"ReceiverUserId":-7,)"
                  R"("SenderWorkspaceId":3,"ReceiverWorkspaceId":0,"ProjectId":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
                  R"("ProjectOwnerId":42,"Status":"intent","FileCount":12})");
}

TEST(AuditEnvelopeTest, EscapingIsPartOfTheSignedBytes) {
    AuditEnvelope e;
    e.BatchId = "q\"&'+<>`\\/\n\r\t\b\f\x01\x7f~";
    e.SessionId = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // é € U+1F600
    const std::string json = e.ToCanonicalJson();
    EXPECT_NE(json.find(R"("BatchId":"q\u0022\u0026\u0027\u002B\u003C\u003E\u0060\\/\n\r\t\b\f\u0001\u007F~")"),
              std::string::npos)
        << json;
    // Text beyond ASCII is written as UTF-16 escapes, so the four-byte character U+1F600 turns
    // into the surrogate pair D83D DE00.
    EXPECT_NE(json.find(R"("SessionId":"\u00E9\u20AC\uD83D\uDE00")"), std::string::npos) << json;
}

TEST(AuditEnvelopeTest, IllFormedUtf8NeverFails) {
    AuditEnvelope e;
    // The byte FF cannot occur in UTF-8. It is replaced by U+FFFD instead of raising an error, so
    // an envelope can be written whatever bytes its texts hold.
    e.BatchId = std::string("a\xFF", 2);
    EXPECT_NE(e.ToCanonicalJson().find(R"("BatchId":"a\uFFFD")"), std::string::npos);
}

TEST(AuditEnvelopeTest, ProjectMembers) {
    const auto projectId = Guid::Parse("0f8fad5b-d9cb-469f-a165-70867728950e");
    struct Case {
        std::optional<Guid> Project;
        std::optional<std::int32_t> Owner;
        std::string Expected;
    };
    // Each expected piece runs from ReceiverWorkspaceId to Status, so an unexpected member between
    // them breaks the match. The second case shows that an owner id without a project id is
    // dropped, and the third that a project without an owner writes no null for the owner.
    const Case cases[] = {
        {std::nullopt, std::nullopt, R"("ReceiverWorkspaceId":null,"Status")"},
        {std::nullopt, 5, R"("ReceiverWorkspaceId":null,"Status")"},
        {projectId, std::nullopt,
         R"("ReceiverWorkspaceId":null,"ProjectId":"0f8fad5b-d9cb-469f-a165-70867728950e","Status")"},
        {projectId, 5,
         R"("ReceiverWorkspaceId":null,"ProjectId":"0f8fad5b-d9cb-469f-a165-70867728950e","ProjectOwnerId":5,"Status")"},
    };
    for (const auto& c : cases) {
        AuditEnvelope e;
        e.ProjectId = c.Project;
        e.ProjectOwnerId = c.Owner;
        EXPECT_NE(e.ToCanonicalJson().find(c.Expected), std::string::npos) << e.ToCanonicalJson();
    }
}

TEST(AuditEnvelopeTest, CompletingChangesOnlyStatusAndOffset) {
    auto intent = FullEnvelope();
    auto completed = intent;
    completed.Status = "completed";
    completed.ByteOffset = completed.TotalBytes;
    std::string expected = intent.ToCanonicalJson();
    // The counts 21 and 17 are the lengths of the searched texts and must change with them. The
    // new offset is two digits longer, which shifts the rest, so the status is searched for afresh
    // afterwards.
    expected.replace(expected.find("\"ByteOffset\":16777216"), 21, "\"ByteOffset\":9000000000");
    expected.replace(expected.find("\"Status\":\"intent\""), 17, "\"Status\":\"completed\"");
    EXPECT_EQ(completed.ToCanonicalJson(), expected);
}

TEST(AuditEnvelopeTest, ReadingThenWritingReproducesTheText) {
    auto special = FullEnvelope();
    special.SessionId.reset();
    special.BatchId = "\"<é>\"";
    special.ProjectId.reset();  // the owner id is then not written and reads back as none
    // Comparing text with text shows that nothing the writer emits is lost or altered by the
    // reader, including null members, omitted members and escaped characters.
    for (const auto& e : {AuditEnvelope(), FullEnvelope(), special}) {
        const auto text = e.ToCanonicalJson();
        const auto read = AuditEnvelope::FromJson(text);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->ToCanonicalJson(), text);
    }
    // Compares the objects themselves as well, which works for this envelope because its owner id
    // comes with a project id and is therefore written.
    EXPECT_EQ(AuditEnvelope::FromJson(FullEnvelope().ToCanonicalJson()), FullEnvelope());
}

TEST(AuditEnvelopeTest, ReadingRules) {
    // A JSON null is a valid document without an envelope, so it gives an empty optional and does
    // not throw.
    EXPECT_FALSE(AuditEnvelope::FromJson("null").has_value());

    // Names are case-sensitive: differently cased members are skipped and the defaults stay.
    auto e = AuditEnvelope::FromJson(R"({"status":"completed","batchId":"x","FileCount":3,"Other":[1]})");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Status, "intent");
    EXPECT_EQ(e->BatchId, "");
    EXPECT_EQ(e->FileCount, 3);

    // Any order; null texts give none; missing members keep the defaults.
    e = AuditEnvelope::FromJson(
        R"({"FileCount":1,"TransferId":null,"ProjectId":"0f8fad5b-d9cb-469f-a165-70867728950e"})");
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->TransferId.has_value());
    EXPECT_FALSE(e->SessionId.has_value());
    EXPECT_EQ(e->ProjectId, Guid::Parse("0f8fad5b-d9cb-469f-a165-70867728950e"));

    // Each text breaks one rule: null for a number, a number given as text, 4294967296 (2 to the
    // power 32) for a 32-bit id, a Guid without hyphens, a number for a text, a trailing comma, a
    // comment, an unfinished object, and an array as the root.
    for (const char* bad : {
             R"({"TotalBytes":null})",
             R"({"FileCount":"3"})",
             R"({"SenderUserId":4294967296})",
             R"({"ProjectId":"0f8fad5bd9cb469fa16570867728950e"})",
             R"({"Status":1})",
             R"({"FileCount":1,})",
             R"({/*c*/"FileCount":1})",
             "{",
             "[]",
         }) {
        EXPECT_THROW(AuditEnvelope::FromJson(bad), JsonException) << bad;
    }
}

}  // namespace
}  // namespace brevantix::audit_envelope_test
