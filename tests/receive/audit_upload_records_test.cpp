/*
 * Checks the JSON of the audit upload requests and answers as written and read by
 * UploaderJsonContext. Requests are compared with exact texts, and answers are read from literal
 * JSON that includes unknown, null, miscased and mistyped members. An envelope travels inside a
 * request as a text value, so its JSON is escaped a second time and must come back unchanged for
 * its signature to remain valid.
 */
#include "engine/receive/audit/audit_upload_records.hpp"

#include <gtest/gtest.h>

#include "engine/receive/audit/audit_envelope.hpp"

namespace brevantix::audit_upload_records_test {
namespace {

const UploaderJsonContext& Ctx() {
    return UploaderJsonContext::Default();
}

TEST(AuditUploadRecordsTest, NewRequestsGolden) {
    // Missing signatures are written as null and not left out, so the request has the same three
    // members in every case.
    EXPECT_EQ(Ctx().Serialize(EnvelopeUploadRequest{}),
              R"({"envelope_json":"","sender_sig":null,"receiver_sig":null})");
    EXPECT_EQ(Ctx().Serialize(PresignedUrlRequest{}), R"({"csv_hash":""})");
    EXPECT_EQ(Ctx().Serialize(PresignedUrlRequest{std::string(64, 'e')}),
              R"({"csv_hash":")" + std::string(64, 'e') + "\"}");
}

TEST(AuditUploadRecordsTest, EnvelopeTextTravelsEscapedAndDecodesExactly) {
    AuditEnvelope envelope;
    envelope.BatchId = "a<b>&'c'\xC3\xA9";
    EnvelopeUploadRequest request;
    request.EnvelopeJson = envelope.ToCanonicalJson();
    request.SenderSig = "MEUCIQ+/=";
    const std::string body = Ctx().Serialize(request);
    EXPECT_TRUE(body.starts_with(R"({"envelope_json":"{\u0022TransferId\u0022:\u0022\u0022,)")) << body;
    EXPECT_TRUE(body.ends_with(R"(,"sender_sig":"MEUCIQ\u002B/=","receiver_sig":null})")) << body;
    const auto back = Ctx().Deserialize<EnvelopeUploadRequest>(body);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, request);
    // Reads the inner JSON as well, undoing the second layer of escaping, and arrives at the
    // original batch id.
    EXPECT_EQ(AuditEnvelope::FromJson(back->EnvelopeJson)->BatchId, envelope.BatchId);
}

TEST(AuditUploadRecordsTest, ReadingAnswers) {
    auto r = Ctx().Deserialize<PresignedUrlResponse>(R"({"csv_status":"upload_required"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->CsvStatus, "upload_required");
    EXPECT_FALSE(r->PresignedUrl.has_value());
    EXPECT_FALSE(r->Status.has_value());

    r = Ctx().Deserialize<PresignedUrlResponse>(
        R"({"status":"ok","extra":{"x":[1,2]},"csv_status":"already_exists","presigned_url":null})");
    ASSERT_TRUE(r);
    // The unknown member extra is skipped together with its nested content, and an explicit null
    // gives the same result as a missing member.
    EXPECT_EQ(*r, (PresignedUrlResponse{"ok", "already_exists", std::nullopt}));

    // Member names are case-sensitive, so both spellings count as unknown members and the status
    // stays none.
    r = Ctx().Deserialize<PresignedUrlResponse>(R"({"CSV_STATUS":"upload_required","Csv_Status":"x"})");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->CsvStatus.has_value());

    auto e = Ctx().Deserialize<UploadErrorResponse>(R"({"error":"quota"})");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Error, "quota");
    EXPECT_FALSE(e->ErrorType.has_value());
    e = Ctx().Deserialize<UploadErrorResponse>(R"({"error":"gone","error_type":"fatal"})");
    EXPECT_EQ(e->ErrorType, "fatal");

    EXPECT_FALSE(Ctx().Deserialize<UploadErrorResponse>("null").has_value());
    // A wrong value type, an unfinished object or an array as the root throws, whereas a plain
    // null above just gives an empty optional.
    for (const char* bad : {R"({"csv_status":5})", R"({"presigned_url":true})", "{", "[1]"}) {
        EXPECT_THROW(Ctx().Deserialize<PresignedUrlResponse>(bad), JsonException) << bad;
    }
    EXPECT_THROW(Ctx().Deserialize<UploadErrorResponse>(R"({"error_type":{}})"), JsonException);
}

}  // namespace
}  // namespace brevantix::audit_upload_records_test
