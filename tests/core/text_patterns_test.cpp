#include "engine/core/text/text_patterns.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace brevantix::text_patterns_test {
namespace {

using Strings = std::vector<std::string>;

Strings Values(const TextPattern& pattern, std::string_view subject, std::size_t group = 0) {
    Strings values;
    for (const auto& m : pattern.Matches(subject)) values.emplace_back(m[group].Value);
    return values;
}

struct Case {
    std::string_view subject;
    Strings expected;
};

TEST(TextPatterns, Urls) {
    const Case cases[] = {
        {"see https://a.example/x?q=1 wss://b.example:443/s", {"https://a.example/x?q=1", "wss://b.example:443/s"}},
        {R"(url "http://q.example/a" here)", {"http://q.example/a"}},
        {"<ws://h/p>'x'", {"ws://h/p"}},
        {"HTTPS://A.EXAMPLE/Path.", {"HTTPS://A.EXAMPLE/Path."}},
        {"(http://a.b/c)", {"http://a.b/c)"}},
        {"xhttp://a.b", {}},
        {"ftp://a.b", {}},
        {"http://", {}},
        {"http:// a", {}},
        {"https://a\u00a0b", {"https://a"}},
        {"\u00e9https://a", {}},
        {"1wss://a", {}},
        {"-wss://a", {"wss://a"}},
    };
    for (const auto& c : cases) EXPECT_EQ(Values(TextPatterns::Urls(), c.subject), c.expected) << c.subject;
}

TEST(TextPatterns, SecretsWithTheSanitiserReplacement) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Authorization: Bearer abc.def", "Authorization [redacted]"},
        {"authorization: basic dXNlcg== next", "authorization [redacted] next"},
        {"token=abc; rest", "token [redacted]; rest"},
        {"TOKEN = abc", "TOKEN [redacted]"},
        {"password=a,api_key=b;x", "password [redacted],api_key [redacted];x"},
        {"the passwords were reset", "the password [redacted] were reset"},
        {"password hunter2 here", "password [redacted] here"},
        {"myaccess_token=x", "myaccess_token=x"},
        {"mytoken=abc", "mytoken=abc"},
        {"2token=abc", "2token=abc"},
        {" access_token=x", " access_token [redacted]"},
        {"\"access_token\":\"x\"", "\"access_token [redacted]"},
        {"access_token=x\nrefresh_token: y", "access_token [redacted]\nrefresh_token [redacted]"},
        {"Client_Secret=s3cr3t", "Client_Secret [redacted]"},
        {"bearer xyz", "bearer [redacted]"},
        {"server_code:\t123456", "server_code [redacted]"},
        {"to\u212Aen=abc", "to\u212Aen [redacted]"},
        {"pa\u017F\u017Fword=abc", "pa\u017F\u017Fword=abc"},
        {"token", "token"},
        {"token=", "token [redacted]"},  // "=" itself is the value when nothing follows
        {"tokenize it", "token [redacted] it"},
    };
    for (const auto& [text, sanitized] : cases) {
        EXPECT_EQ(TextPatterns::Secrets().Replace(text, "$1 [redacted]"), sanitized) << text;
    }
    const auto m = TextPatterns::Secrets().Match("x Session_Token: Basic  v1");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Value(), "Session_Token: Basic  v1");
    EXPECT_EQ((*m)[1].Value, "Session_Token");
}

TEST(TextPatterns, CssComments) {
    const Case cases[] = {
        {"a /* x */ b /* y */ c", {"/* x */", "/* y */"}},
        {"/* one\n */\nbody{}\n/* two */", {"/* one\n */", "/* two */"}},
        {"/**/", {"/**/"}},
        {"/* a /* b */ c */", {"/* a /* b */"}},
        {"/* open", {}},
        {"/ * no */", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Values(TextPatterns::CssComments(), c.subject), c.expected) << c.subject;
    EXPECT_EQ(TextPatterns::CssComments().Replace("a/* 1 */b\n/* 2\n3 */c", ""), "ab\nc");
}

TEST(TextPatterns, CssUrls) {
    const Case cases[] = {
        {R"(background: url( "data:image/png;base64,AAA" ))", {R"( "data:image/png;base64,AAA" )"}},
        {"URL(x) Url ('y')", {"x", "'y'"}},
        {"url()", {""}},
        {"curl(a)", {"a"}},
        {"url\n(a)", {"a"}},
        {"url(a", {}},
        {"url(a(b)c)", {"a(b"}},
        {"uri(a)", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Values(TextPatterns::CssUrls(), c.subject, 1), c.expected) << c.subject;
}

TEST(TextPatterns, LegacyMetrics) {
    struct MetricsCase {
        std::string_view subject;
        bool matches;
        std::string_view bytes;
        std::string_view seconds;
        std::optional<std::string_view> speed;
    };
    const MetricsCase cases[] = {
        {"1,234 bytes \u00b7 2.5 seconds \u00b7 493.6 bytes/s average", true, "1,234", "2.5", "493.6"},
        {"1234 bytes \u00b7 2 seconds", true, "1234", "2", std::nullopt},
        {"Sent files\n  1 234 bytes \u00b7 1 seconds\t\r\nnext", true, "1 234", "1", std::nullopt},
        {"1\u00a0234 bytes \u00b7 1 seconds \u00b7 1\u202f000 bytes/s average", true, "1\u00a0234", "1", "1\u202f000"},
        {"Done: 5 bytes \u00b7 1 seconds", false, "", "", std::nullopt},
        {"5 bytes \u00b7 1\u00a0000 seconds", false, "", "", std::nullopt},
        {"5 bytes \u00b7 1 seconds later", false, "", "", std::nullopt},
        {"5 bytes . 1 seconds", false, "", "", std::nullopt},
        {"5 bytes \u00b7 1 seconds \u00b7 2 bytes/s", false, "", "", std::nullopt},
        {"5 bytes \u00b7 1 seconds\r\r\n", false, "", "", std::nullopt},
        {"x\n5 bytes \u00b7 1 seconds\n", true, "5", "1", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto m = TextPatterns::LegacyMetrics().Match(c.subject);
        ASSERT_EQ(m.has_value(), c.matches) << c.subject;
        if (!m) continue;
        EXPECT_EQ(m->Group("bytes").Value, c.bytes) << c.subject;
        EXPECT_EQ(m->Group("seconds").Value, c.seconds) << c.subject;
        EXPECT_EQ(m->Group("speed").Success, c.speed.has_value()) << c.subject;
        if (c.speed) {
            EXPECT_EQ(m->Group("speed").Value, *c.speed) << c.subject;
        }
        EXPECT_EQ(&m->Group("bytes"), &(*m)[1]);
        EXPECT_EQ(&m->Group("speed"), &(*m)[3]);
    }
}

TEST(TextPatterns, SharedAcrossThreads) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&failures] {
            for (int i = 0; i < 200; ++i) {
                if (TextPatterns::Urls().Replace("go https://a.b now", "[endpoint]") != "go [endpoint] now") ++failures;
                if (!TextPatterns::LegacyMetrics().IsMatch("5 bytes \u00b7 1 seconds")) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace brevantix::text_patterns_test
