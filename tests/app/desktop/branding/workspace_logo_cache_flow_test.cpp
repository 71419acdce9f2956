// The logo cache as the application composes it (with the desktop renderer), against the stand-in's logo host on a
// manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "app/desktop/branding/workspace_logo_renderer.hpp"
#include "app/services/branding/workspace_logo_cache.hpp"
#include "app/services/http/http_client.hpp"
#include "app/utils/service_endpoints.hpp"
#include "engine/core/errors.hpp"
#include "tests/app/desktop/branding/logo_fixtures.hpp"
#include "tests/app/services/https_standin.hpp"
#include "tests/app/utils/app_db_fixture.hpp"
#include "tests/standin/logo_host.hpp"
#include "tests/testkit/manual_clock.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix {
namespace {

using namespace std::chrono_literals;
using testing::kTestLogoHost;

// Scheme and host without a port. Tests append a path, or a port first to form a URL that must be
// refused.
const std::string kOrigin = std::string("https://") + kTestLogoHost;

// Repeated calls have to return the same object. The allowed host comes from the service
// configuration: an explicit port 8443 is refused even on that host, and the test host is refused
// because this cache was not configured for it. The URLs are only checked here, not loaded.
TEST(WorkspaceLogoCacheShared, IsOneCacheForTheConfiguredLogoHost) {
    WorkspaceLogoCache& cache = WorkspaceLogoCache::Shared();
    EXPECT_EQ(&cache, &WorkspaceLogoCache::Shared());
    const std::string host = ServiceEndpoints::Current().LogoHost;
    EXPECT_TRUE(cache.TryGetAllowedUri("https://" + host + "/w/1/logo.png"));
    EXPECT_FALSE(cache.TryGetAllowedUri("https://" + host + ":8443/w/1/logo.png"));
    EXPECT_FALSE(cache.TryGetAllowedUri(kOrigin + "/w/1/logo.png"));
}

// The base fixture supplies the database, m_host scripts the answers and counts requests per path,
// and m_server puts that host behind TLS. Time for the cache is m_clock, so freshness and pauses
// pass only when a test advances it.
class WorkspaceLogoCacheTest : public apptest::AppDatabaseTest {
protected:
    void SetUp() override {
        // An override replaces the base SetUp, so it must be called here for the database to be
        // ready when MakeCache passes its connection string.
        AppDatabaseTest::SetUp();
        logotest::EnsureGuiApplication();
    }

    // Each call gives a cache with empty memory on the same database and clock, and on the same
    // folder unless one is passed. A second call therefore acts like a restart of the application.
    std::unique_ptr<WorkspaceLogoCache> MakeCache(std::filesystem::path folder = {}) {
        // Starts from the cache's own client options, so rules such as not following redirects are
        // tested as the cache sets them. Only the trusted CA and the connect target are changed.
        HttpClientOptions client = WorkspaceLogoCache::ClientOptions();
        client.CaFile = m_server.CaFile();
        // Sends connections meant for the test host on port 443 to the local TLS port. The URLs
        // can then stay without a port, which the cache insists on.
        client.ConnectTo = {std::string(kTestLogoHost) + ":443:127.0.0.1:" + std::to_string(m_server.TlsPort())};
        return std::make_unique<WorkspaceLogoCache>(WorkspaceLogoCacheOptions{
            .Client = std::make_shared<HttpClient>(client),
            .LogoHost = kTestLogoHost,
            .Folder = folder.empty() ? Folder() : folder,
            .ConnectionString = Cs(),
            .Clock = m_clock,
            .Renderer = &WorkspaceLogoRenderer::Render,
        });
    }
    std::filesystem::path Folder() const { return m_folder.Path() / "WorkspaceLogos"; }

    // Serving a path again replaces its asset, while the request count for that path goes on.
    void Serve(const std::string& path, standin::LogoAsset asset) { m_host->SetAsset(path, std::move(asset)); }
    static standin::LogoAsset Asset(std::string body, std::string contentType) {
        standin::LogoAsset asset;
        asset.Body = std::move(body);
        asset.ContentType = std::move(contentType);
        return asset;
    }
    // The ETag "v1" is what a later revalidation must send back as if-none-match. Different
    // colours give different image bytes, so a replaced logo can be told from the old one.
    static standin::LogoAsset Png(std::string cacheControl, QColor color = Qt::red) {
        standin::LogoAsset asset = Asset(logotest::MakePng(64, 64, color), "image/png");
        asset.ETag = "\"v1\"";
        asset.CacheControl = std::move(cacheControl);
        return asset;
    }

    // Thumbnail is what can be shown at once. Refresh is set only when a revalidation goes on
    // behind it.
    WorkspaceLogoLoad Load(WorkspaceLogoCache& cache, const std::string& path) {
        return m_server.Run(cache.LoadAsync(kOrigin + path));
    }
    // Waits for the revalidation and returns the thumbnail it ends with. A load without a refresh
    // throws, so the test fails clearly instead of reading an empty optional.
    WorkspaceLogoThumbnail Finish(const WorkspaceLogoLoad& load) {
        if (!load.Refresh) throw std::logic_error("the load has no refresh");
        return m_server.Run(load.Refresh->WaitAsync());
    }
    std::size_t Requests(const std::string& path) const { return m_host->RequestCount(path); }

    // Must stay above m_server, whose initializer uses it; members are built in the order they are
    // declared.
    std::shared_ptr<standin::LogoHost> m_host = std::make_shared<standin::LogoHost>();
    testing::HttpsStandIn m_server{{m_host}};
    std::shared_ptr<testkit::ManualClock> m_clock = std::make_shared<testkit::ManualClock>();
    testkit::TempDir m_folder;
};

TEST_F(WorkspaceLogoCacheTest, AFirstLoadWaitsForTheThumbnailAndFreshLoadsMakeNoRequest) {
    Serve("/a.png", Png("max-age=60"));
    auto cache = MakeCache();

    const WorkspaceLogoLoad first = Load(*cache, "/a.png");
    ASSERT_TRUE(first.Thumbnail);
    // There was no older image to show in the meantime, so the load itself waited for the fetch
    // and nothing is left to refresh.
    EXPECT_FALSE(first.Refresh);
    EXPECT_EQ(logotest::Decode(*first.Thumbnail).size(), QSize(128, 128));
    EXPECT_EQ(Requests("/a.png"), 1u);
    const auto request = m_host->Requests("/a.png").front();
    // The request carries no cookie and no credentials, and no validator either, since nothing is
    // stored yet.
    EXPECT_FALSE(request.Header("cookie") || request.Header("authorization") || request.Header("if-none-match"));

    m_clock->Advance(59s);
    // 59 s is still within max-age=60, so the stored thumbnail is returned with no refresh and no
    // request.
    EXPECT_EQ(Load(*cache, "/a.png"), (WorkspaceLogoLoad{first.Thumbnail, std::nullopt}));
    // A fragment does not make another logo: the entry for /a.png answers this too.
    EXPECT_EQ(Load(*cache, "/a.png#fragment"), (WorkspaceLogoLoad{first.Thumbnail, std::nullopt}));
    EXPECT_EQ(Requests("/a.png"), 1u);

    // A URL that will never load makes no request at all.
    for (const std::string& url : {std::string("http://") + kTestLogoHost + "/a.png", kOrigin + ":8443/a.png",
                                  std::string("https://u@") + kTestLogoHost + "/a.png"}) {
        // The three URLs have the wrong scheme, an explicit port and user info. Each gives an
        // empty load, with neither thumbnail nor refresh.
        EXPECT_EQ(m_server.Run(cache->LoadAsync(url)), WorkspaceLogoLoad{}) << url;
    }
    EXPECT_EQ(Requests("/a.png"), 1u);
}

// A max-age of 60 less an Age of 50 leaves 10 s. After 9 s the logo is still fresh; after 11 s it
// is stale and the load brings a refresh.
TEST_F(WorkspaceLogoCacheTest, AgeIsTakenOffTheFreshness) {
    auto asset = Png("max-age=60");
    asset.Age = "50";
    Serve("/a.png", asset);
    auto cache = MakeCache();
    Load(*cache, "/a.png");
    m_clock->Advance(9s);
    EXPECT_FALSE(Load(*cache, "/a.png").Refresh);
    m_clock->Advance(2s);
    const auto stale = Load(*cache, "/a.png");
    EXPECT_TRUE(stale.Refresh);
    // Waiting for the refresh makes sure its request has been counted before the check below.
    Finish(stale);
    EXPECT_EQ(Requests("/a.png"), 2u);
}

TEST_F(WorkspaceLogoCacheTest, AStaleLogoRevalidatesOnceForConcurrentLoadsAndA304KeepsIt) {
    auto asset = Png("max-age=60");
    asset.LastModified = "Wed, 21 Oct 2026 07:28:00 GMT";
    asset.Delay = 500ms;  // keeps the revalidation in flight while the second load arrives
    Serve("/a.png", asset);
    auto cache = MakeCache();
    const WorkspaceLogoThumbnail original = Load(*cache, "/a.png").Thumbnail;
    ASSERT_TRUE(original);

    m_clock->Advance(61s);
    const WorkspaceLogoLoad a = Load(*cache, "/a.png");
    const WorkspaceLogoLoad b = Load(*cache, "/a.png");
    EXPECT_EQ(a.Thumbnail, original);
    EXPECT_EQ(b.Thumbnail, original);
    ASSERT_TRUE(a.Refresh && b.Refresh);
    // Equal refresh handles show that the second load joined the first one's revalidation. That
    // leaves two requests in total, the initial fetch and this one.
    EXPECT_EQ(*a.Refresh, *b.Refresh);
    EXPECT_EQ(Finish(a), original);
    EXPECT_EQ(Requests("/a.png"), 2u);
    const auto revalidation = m_host->Requests("/a.png").back();
    EXPECT_EQ(revalidation.Header("if-none-match"), "\"v1\"");
    EXPECT_EQ(revalidation.Header("if-modified-since"), "Wed, 21 Oct 2026 07:28:00 GMT");

    // The 304 renewed the freshness; the next stale load sends the kept validators again.
    m_clock->Advance(59s);
    EXPECT_FALSE(Load(*cache, "/a.png").Refresh);
    m_clock->Advance(2s);
    EXPECT_EQ(Finish(Load(*cache, "/a.png")), original);
    EXPECT_EQ(m_host->Requests("/a.png").back().Header("if-none-match"), "\"v1\"");

    // A changed logo replaces the thumbnail through the refresh.
    auto changed = Png("max-age=60", Qt::blue);
    changed.ETag = "\"v2\"";
    Serve("/a.png", changed);
    m_clock->Advance(61s);
    const WorkspaceLogoLoad stale = Load(*cache, "/a.png");
    EXPECT_EQ(stale.Thumbnail, original);
    const WorkspaceLogoThumbnail renewed = Finish(stale);
    ASSERT_TRUE(renewed);
    EXPECT_NE(renewed, original);
    EXPECT_EQ(Load(*cache, "/a.png").Thumbnail, renewed);
    // The four requests are the first fetch, two rounds answered by 304 and the changed logo. The
    // load just above found the renewed thumbnail in the cache.
    EXPECT_EQ(Requests("/a.png"), 4u);
}

// For each kind of failure, the logo goes stale at 61 s and request 2 fails. Another 4 min 59 s
// later the old image is returned with no refresh, though it is long stale. Two seconds more pass
// the five minutes, and request 3 goes out.
TEST_F(WorkspaceLogoCacheTest, AFailedRevalidationKeepsTheOldImageAndPausesFiveMinutes) {
    Serve("/elsewhere.png", Png("max-age=60", Qt::green));
    const struct {
        const char* Path;
        int Status;
        std::string Location;
    } rows[] = {
        {"/server-error.png", 500, ""},
        {"/moved.png", 302, kOrigin + "/elsewhere.png"},
        {"/gone.png", 404, ""},
    };
    for (const auto& row : rows) {
        Serve(row.Path, Png("max-age=60"));
        // Each row has its own path and a new cache, so neither counts nor pauses carry over from
        // the row before.
        auto cache = MakeCache();
        const WorkspaceLogoThumbnail original = Load(*cache, row.Path).Thumbnail;
        m_host->SetStatus(row.Path, row.Status, row.Location);

        m_clock->Advance(61s);
        const WorkspaceLogoLoad stale = Load(*cache, row.Path);
        EXPECT_EQ(stale.Thumbnail, original) << row.Path;
        EXPECT_EQ(Finish(stale), original) << row.Path;
        EXPECT_EQ(Requests(row.Path), 2u) << row.Path;

        m_clock->Advance(4min + 59s);
        EXPECT_EQ(Load(*cache, row.Path), (WorkspaceLogoLoad{original, std::nullopt})) << row.Path;
        EXPECT_EQ(Requests(row.Path), 2u) << row.Path;

        m_clock->Advance(2s);
        // Takes the forced status off, so the retry reaches the asset served at the start of the
        // row.
        m_host->SetStatus(row.Path, std::nullopt);
        const WorkspaceLogoLoad retry = Load(*cache, row.Path);
        EXPECT_EQ(Finish(retry), original) << row.Path;
        EXPECT_EQ(Requests(row.Path), 3u) << row.Path;
    }
    EXPECT_EQ(Requests("/elsewhere.png"), 0u);  // redirects are never followed
}

// The second load of each path falls into the pause after the failure, so it also comes back empty
// and the request count stays at 1.
TEST_F(WorkspaceLogoCacheTest, ALogoThatNeverRendersGivesNothingAndPauses) {
    const struct {
        const char* Path;
        std::string Body;
        const char* ContentType;
    } rows[] = {
        {"/script.svg", R"(<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>)", "image/svg+xml"},
        {"/remote.svg",
         R"(<svg xmlns="http://www.w3.org/2000/svg" width="9" height="9"><image href="https://example.com/x.png"/></svg>)",
         "image/svg+xml"},
        {"/animated.gif", logotest::Gif(), "image/gif"},
        {"/page.html", "<html><body>Not found</body></html>", "text/html"},
    };
    auto cache = MakeCache();
    for (const auto& row : rows) {
        Serve(row.Path, Asset(row.Body, row.ContentType));
        EXPECT_EQ(Load(*cache, row.Path), WorkspaceLogoLoad{}) << row.Path;
        EXPECT_EQ(Load(*cache, row.Path), WorkspaceLogoLoad{}) << row.Path;
        EXPECT_EQ(Requests(row.Path), 1u) << row.Path;
    }
    // Exactly five minutes is enough to end the pause. The path still ends in .svg but now serves
    // a PNG and loads, so the ending does not decide the format.
    m_clock->Advance(5min);
    Serve("/script.svg", Png("max-age=60"));
    EXPECT_TRUE(Load(*cache, "/script.svg").Thumbnail);
    EXPECT_EQ(Requests("/script.svg"), 2u);
}

// With no-store each load fetches anew and no database row appears. With no-cache the logo is
// stored but stale from the start, so the second load shows the stored thumbnail and brings a
// refresh.
TEST_F(WorkspaceLogoCacheTest, NoStoreIsShownButNotKeptAndNoCacheRevalidatesEveryLoad) {
    Serve("/no-store.png", Png("no-store"));
    Serve("/no-cache.png", Png("no-cache"));
    auto cache = MakeCache();

    EXPECT_TRUE(Load(*cache, "/no-store.png").Thumbnail);
    const WorkspaceLogoLoad again = Load(*cache, "/no-store.png");
    EXPECT_TRUE(again.Thumbnail);
    EXPECT_FALSE(again.Refresh);  // nothing was kept, so the load waited for a new fetch
    EXPECT_EQ(Requests("/no-store.png"), 2u);
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM WorkspaceLogoCache"), "0");

    const WorkspaceLogoThumbnail first = Load(*cache, "/no-cache.png").Thumbnail;
    const WorkspaceLogoLoad revalidating = Load(*cache, "/no-cache.png");
    EXPECT_EQ(revalidating.Thumbnail, first);
    EXPECT_EQ(Finish(revalidating), first);
    EXPECT_EQ(m_host->Requests("/no-cache.png").back().Header("if-none-match"), "\"v1\"");
    // The single row belongs to the no-cache logo.
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM WorkspaceLogoCache"), "1");
}

// Memory holds sixteen logos, so loading 0 to 16 pushes out logo 0. An hour of max-age keeps all
// of them fresh during the 17 s this takes, so no request below comes from staleness.
TEST_F(WorkspaceLogoCacheTest, TheSeventeenthLogoEvictsTheLeastRecentlyLoadedFromMemory) {
    auto cache = MakeCache();
    for (int i = 0; i < 17; ++i) {
        const std::string path = "/" + std::to_string(i) + ".png";
        Serve(path, Png("max-age=3600", QColor(i * 10, 0, 0)));
        ASSERT_TRUE(Load(*cache, path).Thumbnail) << path;
        // Gives each load a time of its own, so it is definite which logo is the least recent.
        m_clock->Advance(1s);
    }
    // With the disk cache emptied, only what memory holds loads without a request.
    m_db.Exec("DELETE FROM WorkspaceLogoCache");
    EXPECT_TRUE(Load(*cache, "/16.png").Thumbnail);
    EXPECT_TRUE(Load(*cache, "/1.png").Thumbnail);
    EXPECT_EQ(Requests("/16.png"), 1u);
    EXPECT_EQ(Requests("/1.png"), 1u);
    // Checked last on purpose: fetching logo 0 puts it back into memory and may push out another
    // logo that the lines above still need.
    EXPECT_TRUE(Load(*cache, "/0.png").Thumbnail);
    EXPECT_EQ(Requests("/0.png"), 2u);
}

// The inner scope ends the first cache, so the next one can know the logo only from disk. It
// returns it without a request, as the clock has not moved.
TEST_F(WorkspaceLogoCacheTest, ARestartedCacheReadsFromDiskAndRevalidatesWithTheStoredValidators) {
    Serve("/a.png", Png("max-age=60"));
    WorkspaceLogoThumbnail original;
    {
        auto cache = MakeCache();
        original = Load(*cache, "/a.png").Thumbnail;
    }
    auto restarted = MakeCache();
    EXPECT_EQ(Load(*restarted, "/a.png"), (WorkspaceLogoLoad{original, std::nullopt}));
    EXPECT_EQ(Requests("/a.png"), 1u);

    m_clock->Advance(61s);
    // A third cache is needed because the restarted one now has the logo in memory. The validator
    // sent below must therefore have been read from disk.
    auto other = MakeCache();
    EXPECT_EQ(Finish(Load(*other, "/a.png")), original);
    EXPECT_EQ(m_host->Requests("/a.png").back().Header("if-none-match"), "\"v1\"");
}

// A plain file stands where the cache folder should be, so nothing can be stored under it. The
// load still succeeds, and the second one is answered from memory, which keeps the count at one
// request.
TEST_F(WorkspaceLogoCacheTest, AnUnusableDiskCacheDegradesToMemory) {
    testkit::WriteFile(m_folder / "not-a-folder", "x");
    Serve("/a.png", Png("max-age=60"));
    auto cache = MakeCache(m_folder / "not-a-folder");
    const WorkspaceLogoThumbnail thumbnail = Load(*cache, "/a.png").Thumbnail;
    ASSERT_TRUE(thumbnail);
    EXPECT_EQ(Load(*cache, "/a.png").Thumbnail, thumbnail);
    EXPECT_EQ(Requests("/a.png"), 1u);
}

TEST_F(WorkspaceLogoCacheTest, ACancelledWaitLeavesTheSharedFetchRunning) {
    auto asset = Png("max-age=60");
    asset.Delay = 500ms;
    Serve("/a.png", asset);
    auto cache = MakeCache();
    CancellationSource cancel;
    // The wait is cancelled after 50 ms while the answer takes 500 ms. The timer runs on the
    // server's executor and needs no advance of the manual clock.
    cancel.CancelAfter(50ms, m_server.Executor());
    EXPECT_THROW(m_server.Run(cache->LoadAsync(kOrigin + "/a.png", cancel.Token())), OperationCanceledException);
    EXPECT_TRUE(Load(*cache, "/a.png").Thumbnail);  // joins the fetch still in flight
    // A fetch that had ended with its cancelled waiter would have forced a second request here.
    EXPECT_EQ(Requests("/a.png"), 1u);
}

}  // namespace
}  // namespace brevantix
