// The logo view models over a scripted cache (the machine's paths) and over the real cache against the stand-in's
// logo host.
#include "app/desktop/branding/workspace_logo_view_model.hpp"

#include <gtest/gtest.h>

#include <QQmlEngine>
#include <QSignalSpy>

#include "app/desktop/branding/workspace_logo_image_provider.hpp"
#include "app/desktop/branding/workspace_logo_renderer.hpp"
#include "app/services/http/http_client.hpp"
#include "engine/core/errors.hpp"
#include "tests/app/desktop/branding/logo_fixtures.hpp"
#include "tests/app/services/https_standin.hpp"
#include "tests/app/utils/app_db_fixture.hpp"
#include "tests/app/viewmodels/ui_fixture.hpp"
#include "tests/standin/logo_host.hpp"
#include "tests/testkit/manual_clock.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix {
namespace {

using namespace std::chrono_literals;
using testkit::PumpUntil;
using State = WorkspaceLogoState;

const std::string kLogo = "https://logo.test/w/1/logo.png";

// Allows "https://logo.test/" URLs; each load answers the scripted result, optionally after the test opens the
// gate. The gate's wait ignores the load's token, so a result can arrive after the view model stopped wanting it.
class ScriptedLogoCache final : public IWorkspaceLogoCache {
public:
    std::optional<std::string> TryGetAllowedUri(std::string_view text) const override {
        if (!text.starts_with("https://logo.test/")) {
            return std::nullopt;
        }
        return std::string(text);
    }

    boost::asio::awaitable<WorkspaceLogoLoad> LoadAsync(std::string url, CancellationToken) override {
        ++Loads;
        Urls.push_back(url);
        if (Gate) {
            const Task<void> gate = Gate->GetTask();
            co_await gate.WaitAsync();
        }
        if (Error) {
            std::rethrow_exception(Error);
        }
        co_return Next;
    }

    int Loads = 0;
    std::vector<std::string> Urls;
    WorkspaceLogoLoad Next;
    std::exception_ptr Error;
    std::optional<TaskCompletionSource<void>> Gate;
};

class WorkspaceLogoViewModelTest : public testkit::UiTest {
protected:
    std::unique_ptr<WorkspaceLogoViewModel> Make(std::chrono::milliseconds retry = 1h) {
        return std::make_unique<WorkspaceLogoViewModel>(m_cache, Executor(), ViewModelTimeouts{retry});
    }
    static bool Settled(const WorkspaceLogoViewModel& logo) { return logo.LoadTask().IsCompleted(); }
    static QImage Served(const QString& source) {
        WorkspaceLogoImageProvider provider;
        QSize size;
        return provider.requestImage(source.section(u'/', 3), &size, QSize());
    }

    ScriptedLogoCache m_cache;
    std::string m_red = logotest::MakePng(8, 8, Qt::red);
    std::string m_blue = logotest::MakePng(8, 8, Qt::blue);
};

TEST_F(WorkspaceLogoViewModelTest, DisallowedHostShowsTheFallbackWithoutLoading) {
    auto logo = Make();
    logo->SetUrl("https://elsewhere.test/logo.png", true);
    EXPECT_EQ(logo->State(), State::Empty);
    EXPECT_TRUE(logo->showFallback());
    EXPECT_FALSE(logo->CurrentUrl());
    EXPECT_FALSE(logo->IsRetryTimerActive());
    EXPECT_EQ(m_cache.Loads, 0);
}

TEST_F(WorkspaceLogoViewModelTest, CachedThumbnailShowsAndOnlyADifferentRevalidationReplacesIt) {
    auto logo = Make();
    QSignalSpy image(logo.get(), &WorkspaceLogoViewModel::imageChanged);
    QSignalSpy state(logo.get(), &WorkspaceLogoViewModel::stateChanged);
    TaskCompletionSource<WorkspaceLogoThumbnail> revalidation;
    m_cache.Next = {m_red, revalidation.GetTask()};

    logo->SetUrl(kLogo + "#fragment-kept-by-this-fake", true);
    EXPECT_EQ(logo->State(), State::Loading);
    EXPECT_TRUE(logo->IsRetryTimerActive());
    ASSERT_TRUE(PumpUntil([&] { return logo->State() == State::Ready; }));
    EXPECT_TRUE(logo->hasImage());
    EXPECT_EQ(image.count(), 1);
    EXPECT_EQ(logo->Image().pixelColor(4, 4), QColor(Qt::red));
    const QString source = logo->imageSource();
    EXPECT_FALSE(Served(source).isNull());

    // The same bytes again: no flicker.
    revalidation.TrySetResult(std::string(m_red));
    ASSERT_TRUE(PumpUntil([&] { return Settled(*logo); }));
    EXPECT_EQ(image.count(), 1);

    // The timer's reload brings a newer thumbnail: it replaces the shown one without a transition.
    m_cache.Next = {m_blue, std::nullopt};
    const auto transitions = state.count();
    logo->Refresh();
    ASSERT_TRUE(PumpUntil([&] { return image.count() == 2; }));
    EXPECT_EQ(logo->Image().pixelColor(4, 4), QColor(Qt::blue));
    EXPECT_EQ(state.count(), transitions);
    EXPECT_TRUE(Served(source).isNull());  // the old image is no longer leased
    EXPECT_EQ(WorkspaceLogoImages::Shared().ReferenceCount(source.section(u'/', 3).toStdString()), 0);

    QQmlEngine engine;
    WorkspaceLogoImageProvider::InstallOn(engine);
    WorkspaceLogoImageProvider::InstallOn(engine);
    auto* provider = static_cast<WorkspaceLogoImageProvider*>(engine.imageProvider(WorkspaceLogoImageProvider::kProviderId));
    ASSERT_NE(provider, nullptr);
    QSize size;
    EXPECT_EQ(provider->requestImage(logo->imageSource().section(u'/', 3), &size, QSize(16, 16)).size(), QSize(16, 16));

    const QString blueSource = logo->imageSource();
    logo->Stop();
    EXPECT_EQ(logo->State(), State::Empty);
    EXPECT_TRUE(logo->imageSource().isEmpty());
    EXPECT_TRUE(Served(blueSource).isNull());
    EXPECT_FALSE(logo->IsRetryTimerActive());
}

TEST_F(WorkspaceLogoViewModelTest, ResultsArrivingAfterStopOrDestructionAreDropped) {
    auto logo = Make();
    QSignalSpy image(logo.get(), &WorkspaceLogoViewModel::imageChanged);
    m_cache.Next = {m_red, std::nullopt};
    m_cache.Gate.emplace();
    logo->SetUrl(kLogo, true);
    logo->Stop();
    m_cache.Gate->TrySetResult();
    ASSERT_TRUE(PumpUntil([&] { return Settled(*logo); }));
    EXPECT_EQ(logo->State(), State::Empty);
    EXPECT_EQ(image.count(), 0);

    // Same URL after a stop loads again; a view model destroyed mid-load is never touched by its load.
    m_cache.Gate.emplace();
    logo->SetUrl(kLogo, true);
    ASSERT_TRUE(PumpUntil([&] { return m_cache.Loads == 2; }));
    const Task<void> load = logo->LoadTask();
    logo.reset();
    m_cache.Gate->TrySetResult();
    ASSERT_TRUE(PumpUntil([&] { return load.IsCompleted(); }));
}

TEST_F(WorkspaceLogoViewModelTest, FailureFallsBackAndTheTimerLoadsAgain) {
    struct Case {
        const char* name;
        WorkspaceLogoLoad load;
        std::exception_ptr error;
    };
    const Case cases[] = {
        {"no thumbnail", {}, nullptr},
        {"cache failure", {}, std::make_exception_ptr(IOException("disk gone", 5))},
        {"undecodable thumbnail", {std::string("not a png"), std::nullopt}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_cache.Next = c.load;
        m_cache.Error = c.error;
        const int loadsBefore = m_cache.Loads;
        std::vector<State> states;  // outlives the view model, whose destruction announces its last change
        auto logo = Make(50ms);
        QObject::connect(logo.get(), &WorkspaceLogoViewModel::stateChanged, [&] { states.push_back(logo->State()); });
        logo->SetUrl(kLogo, true);
        ASSERT_TRUE(PumpUntil([&] { return logo->State() == State::Unavailable; }));
        EXPECT_TRUE(logo->showFallback());

        m_cache.Next = {m_red, std::nullopt};
        m_cache.Error = nullptr;
        ASSERT_TRUE(PumpUntil([&] { return logo->State() == State::Ready; }));
        EXPECT_EQ(states, (std::vector<State>{State::Loading, State::Unavailable, State::Loading, State::Ready}));
        EXPECT_EQ(m_cache.Loads, loadsBefore + 2);
    }
}

TEST_F(WorkspaceLogoViewModelTest, InactiveViewKeepsTheUrlAndLoadsWhenActive) {
    auto logo = Make();
    m_cache.Gate.emplace();
    logo->SetUrl(kLogo, false);
    EXPECT_EQ(logo->CurrentUrl(), kLogo);
    EXPECT_EQ(logo->State(), State::Empty);
    logo->SetUrl(kLogo, false);
    EXPECT_EQ(m_cache.Loads, 0);

    logo->SetUrl(kLogo, true);  // attached with the same URL: no load existed yet
    EXPECT_EQ(logo->State(), State::Loading);
    ASSERT_TRUE(PumpUntil([&] { return m_cache.Loads == 1; }));
    const Task<void> load = logo->LoadTask();
    logo->SetUrl(kLogo, true);  // the same URL while loading: nothing
    logo->Refresh();            // nor a second load beside the running one
    EXPECT_EQ(logo->LoadTask(), load);
    m_cache.Gate->TrySetResult();
    ASSERT_TRUE(PumpUntil([&] { return Settled(*logo); }));
    EXPECT_EQ(m_cache.Loads, 1);
}

TEST_F(WorkspaceLogoViewModelTest, BrandingShowsTheOwnLogoOnlyWithAWorkspaceName) {
    WorkspaceBrandingViewModel branding(m_cache, Executor(), ViewModelTimeouts{1h});
    QSignalSpy changed(&branding, &WorkspaceBrandingViewModel::brandingChanged);
    m_cache.Next = {m_red, std::nullopt};

    PeerBranding record;
    record.LocalWorkspaceName = " ";
    record.HasLocalWorkspace = true;
    record.LocalLogoUrl = kLogo;
    record.RemoteWorkspaceName = "Studio B";
    record.HasPeer = true;
    record.RemoteLogoUrl = "https://logo.test/w/2/logo.png";
    ASSERT_TRUE(record.ShowRemoteBranding());
    branding.Update(record, true);
    EXPECT_FALSE(branding.LocalLogo().CurrentUrl());
    EXPECT_EQ(branding.RemoteLogo().CurrentUrl(), record.RemoteLogoUrl);
    EXPECT_EQ(changed.count(), 1);
    ASSERT_TRUE(PumpUntil([&] { return branding.RemoteLogo().State() == State::Ready; }));

    branding.Update(record, true);  // equal record: no announcement, no reload
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(m_cache.Loads, 1);

    record.LocalWorkspaceName = "Studio A";
    record.IsSameWorkspace = true;  // the peer's branding no longer shows
    branding.Update(record, true);
    EXPECT_EQ(branding.LocalLogo().CurrentUrl(), kLogo);
    EXPECT_FALSE(branding.RemoteLogo().CurrentUrl());
    EXPECT_EQ(branding.RemoteLogo().State(), State::Empty);

    branding.Stop();
    EXPECT_FALSE(branding.LocalLogo().CurrentUrl());
    ASSERT_TRUE(PumpUntil([&] { return Settled(branding.LocalLogo()); }));
}

// The real cache, the desktop renderer and the stand-in's logo host.
class WorkspaceLogoViewModelFlowTest : public apptest::AppDatabaseTest {
protected:
    void SetUp() override {
        AppDatabaseTest::SetUp();
        testkit::EnsureGuiApplication();
        m_ui = std::make_unique<UiContext>();
        HttpClientOptions client = WorkspaceLogoCache::ClientOptions();
        client.CaFile = m_server.CaFile();
        client.ConnectTo = {std::string(testing::kTestLogoHost) + ":443:127.0.0.1:" + std::to_string(m_server.TlsPort())};
        m_cache = std::make_unique<WorkspaceLogoCache>(WorkspaceLogoCacheOptions{
            .Client = std::make_shared<HttpClient>(client),
            .LogoHost = testing::kTestLogoHost,
            .Folder = m_folder.Path() / "WorkspaceLogos",
            .ConnectionString = Cs(),
            .Clock = m_clock,
            .Renderer = &WorkspaceLogoRenderer::Render,
        });
    }
    void TearDown() override { m_ui.reset(); }

    std::shared_ptr<standin::LogoHost> m_host = std::make_shared<standin::LogoHost>();
    testing::HttpsStandIn m_server{{m_host}};
    std::shared_ptr<testkit::ManualClock> m_clock = std::make_shared<testkit::ManualClock>();
    testkit::TempDir m_folder;
    std::unique_ptr<WorkspaceLogoCache> m_cache;
    std::unique_ptr<UiContext> m_ui;
};

TEST_F(WorkspaceLogoViewModelFlowTest, ServedLogoShowsAndAMissingOneFallsBack) {
    standin::LogoAsset asset;
    asset.Body = logotest::MakePng(64, 64, Qt::green);
    asset.ContentType = "image/png";
    asset.CacheControl = "max-age=3600";
    m_host->SetAsset("/w/1/logo.png", asset);
    const std::string origin = std::string("https://") + testing::kTestLogoHost;

    WorkspaceLogoViewModel shown(*m_cache, m_ui->GetExecutor());
    shown.SetUrl(origin + "/w/1/logo.png", true);
    ASSERT_TRUE(PumpUntil([&] { return shown.LoadTask().IsCompleted(); }));
    EXPECT_EQ(shown.State(), State::Ready);
    EXPECT_EQ(shown.Image().size(), QSize(128, 128));
    EXPECT_EQ(m_host->RequestCount("/w/1/logo.png"), 1u);

    WorkspaceLogoViewModel missing(*m_cache, m_ui->GetExecutor());
    missing.SetUrl(origin + "/w/404/logo.png", true);
    ASSERT_TRUE(PumpUntil([&] { return missing.LoadTask().IsCompleted(); }));
    EXPECT_EQ(missing.State(), State::Unavailable);
    EXPECT_TRUE(missing.showFallback());
}

}  // namespace
}  // namespace brevantix
