#include "app/services/branding/workspace_logo_cache.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/services/http/http_client.hpp"
#include "engine/core/errors.hpp"
#include "engine/receive/audit/audit_signing.hpp"
#include "tests/testkit/manual_clock.hpp"

namespace brevantix {
namespace {

using namespace std::chrono_literals;
constexpr const char* kTestLogoHost = "logos.brevantix.test";
const std::string kOrigin = std::string("https://") + kTestLogoHost;

TEST(WorkspaceLogoCacheRules, OnlyHttpsUrlsOfTheLogoHostOnPort443AreAllowed) {
    const struct {
        std::string Text;
        std::optional<std::string> Allowed;
    } rows[] = {
        {kOrigin + "/w/1/logo.png", kOrigin + "/w/1/logo.png"},
        {"  " + kOrigin + "/a.png?v=2 ", kOrigin + "/a.png?v=2"},
        {kOrigin + ":443/a.png", kOrigin + "/a.png"},
        {"HTTPS://LOGOS.Brevantix.Test/a.png", kOrigin + "/a.png"},
        {kOrigin + "/a.png#top", kOrigin + "/a.png"},
        {std::string("http://") + kTestLogoHost + "/a.png", std::nullopt},
        {std::string("ftp://") + kTestLogoHost + "/a.png", std::nullopt},
        {kOrigin + ":8443/a.png", std::nullopt},
        {std::string("https://user@") + kTestLogoHost + "/a.png", std::nullopt},
        {std::string("https://user:secret@") + kTestLogoHost + "/a.png", std::nullopt},
        {"https://other.example/a.png", std::nullopt},
        {kOrigin + ".evil.example/a.png", std::nullopt},
        {"https://evil.example/" + std::string(kTestLogoHost) + "/a.png", std::nullopt},
        {kOrigin + "\\@evil.example/a.png", std::nullopt},
        {kOrigin + "/a\\b.png", std::nullopt},
        {"//" + std::string(kTestLogoHost) + "/a.png", std::nullopt},
        {"/a.png", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(WorkspaceLogoCache::TryGetAllowedUri(row.Text, kTestLogoHost), row.Allowed) << row.Text;
    }
    // The host is compared in its IDN ASCII form.
    EXPECT_EQ(WorkspaceLogoCache::TryGetAllowedUri("https://l\xc3\xb6go.brevantix.test/a.png",
                                                   "xn--lgo-sna.brevantix.test"),
              "https://xn--lgo-sna.brevantix.test/a.png");
    EXPECT_EQ(WorkspaceLogoCache::TryGetAllowedUri(kOrigin + "/a.png", ""), std::nullopt);
}

TEST(WorkspaceLogoCacheRules, KeysAreTheHashOfTheAbsoluteUriSoFragmentsShareOne) {
    const auto plain = WorkspaceLogoCache::TryGetAllowedUri(kOrigin + "/a.png", kTestLogoHost);
    const auto fragment = WorkspaceLogoCache::TryGetAllowedUri(kOrigin + ":443/a.png#x", kTestLogoHost);
    ASSERT_TRUE(plain && fragment);
    EXPECT_EQ(WorkspaceLogoCache::CacheKey(*plain), WorkspaceLogoCache::CacheKey(*fragment));
    EXPECT_EQ(WorkspaceLogoCache::CacheKey(*plain), Sha256LowerHex(kOrigin + "/a.png"));
    EXPECT_TRUE(WorkspaceLogoCacheStore::IsCacheKey(WorkspaceLogoCache::CacheKey(*plain)));
}

HttpResponseMessage Response(int status, std::vector<HttpHeader> headers) {
    HttpResponseMessage response;
    response.StatusCode = status;
    response.Headers = std::move(headers);
    return response;
}

TEST(WorkspaceLogoCacheRules, LifetimeFollowsCacheControlThenExpiresWithinADay) {
    const DateTimeOffset now{testkit::ManualClock::kStartTicks, 0};
    const std::string date = WorkspaceLogoCache::FormatHttpDate(now);
    const std::string inTwoMinutes = WorkspaceLogoCache::FormatHttpDate(DateTimeOffset{now.UtcTicks() + 120 * kTicksPerSecond, 0});
    const std::string anHourAgo = WorkspaceLogoCache::FormatHttpDate(DateTimeOffset{now.UtcTicks() - 3600 * kTicksPerSecond, 0});
    const struct {
        const char* Name;
        HttpResponseMessage Response;
        bool HasPrevious;
        std::chrono::seconds Expected;
    } rows[] = {
        {"max-age", Response(200, {{"Cache-Control", "public, max-age=60"}}), false, 60s},
        {"max-age beats Expires", Response(200, {{"Cache-Control", "max-age=60"}, {"Expires", inTwoMinutes}}), false, 60s},
        {"two days", Response(200, {{"Cache-Control", "max-age=172800"}}), false, 24h},
        {"no-cache", Response(200, {{"Cache-Control", "max-age=600, no-cache"}}), false, 0s},
        {"no-cache in a second header", Response(200, {{"Cache-Control", "max-age=600"}, {"cache-control", "No-Cache"}}),
         false, 0s},
        {"no-store alone", Response(200, {{"Cache-Control", "no-store"}}), false, 24h},
        {"quoted max-age", Response(200, {{"Cache-Control", "max-age=\"30\""}}), false, 30s},
        {"malformed max-age", Response(200, {{"Cache-Control", "max-age=soon"}, {"Expires", inTwoMinutes}, {"Date", date}}),
         false, 120s},
        {"Expires minus Date", Response(200, {{"Expires", inTwoMinutes}, {"Date", date}}), false, 120s},
        {"Expires minus now", Response(200, {{"Expires", inTwoMinutes}}), false, 120s},
        {"Expires in the past", Response(200, {{"Expires", anHourAgo}, {"Date", date}}), false, 0s},
        {"Expires that is not a date", Response(200, {{"Expires", "0"}}), false, 0s},
        {"nothing", Response(200, {}), false, 24h},
        {"304 keeps the earlier lifetime", Response(304, {}), true, 300s},
        {"304 without one", Response(304, {}), false, 24h},
        {"200 ignores the earlier lifetime", Response(200, {}), true, 24h},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(WorkspaceLogoCache::Lifetime(row.Response, now, row.HasPrevious, TickDuration(300s)),
                  TickDuration(row.Expected))
            << row.Name;
    }
}

TEST(WorkspaceLogoCacheRules, ValidatorsAreSentOnlyInTheirStandardForms) {
    for (const char* tag : {"\"v1\"", "W/\"v1\"", "\"\"", "\"a-b_c\""}) EXPECT_TRUE(WorkspaceLogoCache::IsEntityTag(tag)) << tag;
    for (const char* tag : {"v1", "\"v1", "w/\"v1\"", "\"a\"b\"", "\"a b\"", "*", "", "\"a\"\r\nX-Evil: 1"}) {
        EXPECT_FALSE(WorkspaceLogoCache::IsEntityTag(tag)) << tag;
    }
    // 2026-12-17T11:20:30Z, a Thursday.
    EXPECT_EQ(WorkspaceLogoCache::FormatHttpDate(DateTimeOffset{639'331'032'300'000'000 + 9, 0}),
              "Thu, 17 Dec 2026 11:20:30 GMT");
}

}  // namespace
}  // namespace brevantix
