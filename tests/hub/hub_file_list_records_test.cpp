#include "engine/hub/hub_file_list_records.hpp"

#include <gtest/gtest.h>

#include "tests/hub/hub_json_cases.hpp"

namespace brevantix::hub_file_list_records_test {
namespace {

using hubtest::ExpectReadCases;
using hubtest::Read;
using hubtest::Write;

const Guid kRequest = Guid::Parse("0a0b0c0d-0000-4000-8000-0000000000ff");
constexpr const char* kRequestText = "0a0b0c0d-0000-4000-8000-0000000000ff";

TEST(HubFileListRecords, GoldenJson) {
    HubFileListRequest request{.SortBy = HubFileSortKey::Date,
                               .SortDirection = HubSortDirection::Descending,
                               .RequestId = kRequest,
                               .ContinuationToken = "C1",
                               .KnownRevision = 5,
                               .ForceRefresh = true};
    EXPECT_EQ(Write(request), std::string(R"({"sort_by":2,"sort_direction":1,"request_id":")") + kRequestText +
                                  R"(","parent_token":null,"continuation_token":"C1","known_revision":5,)"
                                  R"("force_refresh":true})");

    const HubFileEntry file{.LastWriteTimeUtc = DateTimeOffset{*ParseRoundTrip("2024-05-01T10:20:30.1200000Z"), 120},
                            .NodeToken = "N1",
                            .Name = "a\xC3\xA9.txt",
                            .Kind = HubFileEntryKind::File,
                            .Size = 12,
                            .CanDownload = true};
    const HubFileEntry folder{.NodeToken = "N2", .Name = "Docs", .HasChildren = true, .CanUpload = true};
    HubFileListResponse response{.SupportsSorting = true,
                                 .RequestId = kRequest,
                                 .Revision = 7,
                                 .Entries = std::make_shared<const std::vector<HubFileEntry>>(
                                     std::vector<HubFileEntry>{file, folder})};
    EXPECT_EQ(Write(response),
              std::string(R"({"supports_sorting":true,"request_id":")") + kRequestText +
                  R"(","revision":7,"parent_token":null,"entries":[)"
                  R"({"last_write_time_utc":"2024-05-01T10:20:30.12+02:00","node_token":"N1",)"
                  R"("name":"a\u00E9.txt","kind":1,"size":12,"has_children":false,"can_upload":false,)"
                  R"("can_download":true},)"
                  R"({"last_write_time_utc":null,"node_token":"N2","name":"Docs","kind":0,"size":null,)"
                  R"("has_children":true,"can_upload":true,"can_download":false}],)"
                  R"("continuation_token":null,"has_upload_folders":false})");

    EXPECT_EQ(Write(HubFileError{.RequestId = kRequest, .Code = "folder_loading", .Retryable = true,
                                 .DisplayMessage = "Loading"}),
              std::string(R"({"request_id":")") + kRequestText +
                  R"(","code":"folder_loading","retryable":true,"display_message":"Loading"})");

    // The whole-catalog notice leaves the folder out; the folder notice names it.
    EXPECT_EQ(Write(HubFileInvalidated{.Revision = 3}), R"({"revision":3})");
    EXPECT_EQ(Write(HubFileInvalidated{.Revision = 3, .ParentToken = "P"}), R"({"revision":3,"parent_token":"P"})");

    EXPECT_EQ(Write(HubFileSortOptions{HubFileSortKey::Size, HubSortDirection::Descending}),
              R"({"Key":3,"Direction":1})");
}

TEST(HubFileListRecords, ReadBackEqualsTheWrittenRecord) {
    const HubFileListRequest request{.SortBy = HubFileSortKey::Name, .RequestId = kRequest, .ParentToken = "P"};
    EXPECT_EQ(Read<HubFileListRequest>(Write(request)), request);
    const HubFileEntry entry{.LastWriteTimeUtc = DateTimeOffset{*ParseRoundTrip("2024-05-01T10:20:30Z"), -300},
                             .NodeToken = "N",
                             .Name = "n",
                             .Size = 0};
    EXPECT_EQ(Read<HubFileEntry>(Write(entry)), entry);
    // Lists compare by identity: a read gives new lists with equal contents.
    const HubFileListResponse response{.RequestId = kRequest,
                                       .Entries = std::make_shared<const std::vector<HubFileEntry>>(1, entry),
                                       .ContinuationToken = "C"};
    const auto back = Read<HubFileListResponse>(Write(response));
    ASSERT_TRUE(back.Entries);
    EXPECT_NE(back.Entries, response.Entries);
    EXPECT_EQ(*back.Entries, *response.Entries);
    EXPECT_EQ(back.ContinuationToken, "C");
}

TEST(HubFileListRecords, RequiredMembersAndEmptyValues) {
    const std::string id = std::string(R"("request_id":")") + kRequestText + "\"";
    ExpectReadCases<HubFileListRequest>({
        {"complete", "{" + id + R"(,"known_revision":0,"force_refresh":false})", true},
        {"no force_refresh", "{" + id + R"(,"known_revision":0})", false},
        {"no known_revision", "{" + id + R"(,"force_refresh":false})", false},
        {"no request_id", R"({"known_revision":0,"force_refresh":false})", false},
        {"upper-case names", std::string(R"({"REQUEST_ID":")") + kRequestText + R"(","Known_Revision":1,)"
                                                                                  R"("FORCE_REFRESH":true})",
         true},
        {"fractional revision", "{" + id + R"(,"known_revision":1.5,"force_refresh":false})", false},
        {"revision beyond 32 bits", "{" + id + R"(,"known_revision":2147483648,"force_refresh":false})", false},
        {"sort key outside its members", "{" + id + R"(,"sort_by":9,"known_revision":0,"force_refresh":false})",
         true},
    });
    const std::string entryFields = R"("node_token":"N","name":"n","kind":1,"has_children":false)";
    ExpectReadCases<HubFileEntry>({
        {"complete", "{" + entryFields + "}", true},
        {"node_token null", R"({"node_token":null,"name":"n","kind":1,"has_children":false})", true},
        {"no node_token", R"({"name":"n","kind":1,"has_children":false})", false},
        {"no name", R"({"node_token":"N","kind":1,"has_children":false})", false},
        {"no kind", R"({"node_token":"N","name":"n","has_children":false})", false},
        {"no has_children", R"({"node_token":"N","name":"n","kind":1})", false},
    });
    // One unreadable entry makes the whole response unreadable.
    ExpectReadCases<HubFileListResponse>({
        {"entry without node_token",
         "{" + id + R"(,"revision":1,"entries":[{"name":"n","kind":1,"has_children":false}]})", false},
        {"no entries", "{" + id + R"(,"revision":1})", false},
        {"entries null", "{" + id + R"(,"revision":1,"entries":null})", true},
    });
    ExpectReadCases<HubFileError>({
        {"no display_message", "{" + id + R"(,"code":"c","retryable":false})", false},
        {"no retryable", "{" + id + R"(,"code":"c","display_message":"d"})", false},
    });
    ExpectReadCases<HubFileInvalidated>({{"no revision", R"({"parent_token":"P"})", false}});

    // A missing optional member reads as its empty value, never as a code default.
    const auto request = Read<HubFileListRequest>(
        std::string(R"({"request_id":")") + kRequestText + R"(","known_revision":3,"force_refresh":true})");
    EXPECT_EQ(request.Sort(), (HubFileSortOptions{HubFileSortKey::ProjectOrder, HubSortDirection::Ascending}));
    EXPECT_EQ(request.ParentToken, std::nullopt);
    const auto entry = Read<HubFileEntry>("{" + entryFields + "}");
    EXPECT_EQ(entry.Size, std::nullopt);
    EXPECT_EQ(entry.LastWriteTimeUtc, std::nullopt);
    EXPECT_EQ(Read<HubFileEntry>(R"({"node_token":null,"name":"n","kind":1,"has_children":false})").NodeToken,
              std::nullopt);

    for (const char* record : {"null", " null "}) {
        EXPECT_EQ(CoreJsonContext::Default().Deserialize<HubFileListResponse>(record), std::nullopt);
        EXPECT_EQ(CoreJsonContext::Default().Deserialize<HubFileListRequest>(record), std::nullopt);
    }
}

TEST(HubFileListRecords, SortOptionsCompareByValue) {
    const HubFileSortOptions a{HubFileSortKey::Name, HubSortDirection::Descending};
    const HubFileSortOptions b{HubFileSortKey::Name, HubSortDirection::Descending};
    EXPECT_EQ(a, b);
    EXPECT_NE(a, (HubFileSortOptions{HubFileSortKey::Name, HubSortDirection::Ascending}));
    EXPECT_EQ(HubFileSortOptions{}, (HubFileSortOptions{HubFileSortKey::ProjectOrder, HubSortDirection::Ascending}));
    EXPECT_EQ(Read<HubFileSortOptions>(R"({"key":1,"DIRECTION":1})"), a);
}

}  // namespace
}  // namespace brevantix::hub_file_list_records_test
