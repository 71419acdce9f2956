#include <gtest/gtest.h>

#include <string>

#include "app/utils/app_runtime.hpp"
#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "tests/app/viewmodels/ui_fixture.hpp"

namespace brevantix {
namespace {

using testkit::PumpUntil;

class AccountPagesTest : public testkit::UiTest {
protected:
    // Runs the link command and waits for it to end.
    static void Open(MainWindowViewModel& model, const std::string& url) {
        auto* command = static_cast<AsyncCommand*>(model.openUrlCommand());
        Task<void> run = command->ExecuteAsync(QString::fromStdString(url));
        ASSERT_TRUE(PumpUntil([&] { return run.IsCompleted(); }));
    }
};

// Only absolute http(s) addresses reach the browser launcher. In the container presentation the launcher shows
// each address it gets in a toast, so a toast tells what went through; a marker link after each case shows that
// every toast of the case has arrived.
TEST_F(AccountPagesTest, LinkCommandPassesOnlyAbsoluteWebAddresses) {
    const AppRuntime container(WindowPresentationProfile::Container, "/my-stuff", "/tmp");
    MainWindowViewModel::Options options;
    options.ServicesEnabled = false;
    options.Runtime = &container;
    options.Timeouts.ToastSecond = std::chrono::hours(1);
    MainWindowViewModel model(std::move(options));

    struct Case {
        const char* url;
        bool opens;
    };
    const Case cases[] = {
        {"https://www.brevantix.example/reset-password", true},
        {"HTTP://docs.brevantix.example/docs/hubs#save-modes", true},
        {"mailto:someone@studio.test", false},
        {"file:///etc/passwd", false},
        {"/register", false},
        {"www.brevantix.example/support", false},
        {"javascript:alert(1)", false},
        {"https:///no-host", false},
        {"https://host.test/a b", false},
        {"", false},
    };
    int marker = 0;
    for (const Case& c : cases) {
        const int before = model.Toasts().count();
        Open(model, c.url);
        const std::string markerUrl = "https://marker.test/" + std::to_string(++marker);
        Open(model, markerUrl);
        const auto hasMarker = [&] {
            const int count = model.Toasts().count();
            return count > before && model.Toasts().At(count - 1)->message().endsWith(QString::fromStdString(markerUrl));
        };
        ASSERT_TRUE(PumpUntil(hasMarker)) << c.url;
        EXPECT_EQ(model.Toasts().count() - before, c.opens ? 2 : 1) << c.url;
        if (c.opens) {
            EXPECT_TRUE(model.Toasts().At(before)->message().endsWith(QString::fromUtf8(c.url))) << c.url;
        }
    }
}

// The settings page's lists and texts: the policy names and explanations in policy order, the webhook line.
TEST_F(AccountPagesTest, PolicyListsAndWebhookLineWithoutAccount) {
    const QStringList names = MainWindowViewModel::receivePolicyNames();
    const QVariantList rows = MainWindowViewModel::receivePolicyExplanations();
    ASSERT_EQ(names.size(), 5);
    ASSERT_EQ(rows.size(), 5);
    for (int i = 0; i < 5; ++i) {
        const QVariantMap row = rows[i].toMap();
        EXPECT_EQ(row.value(QStringLiteral("name")).toString(), names[i]) << i;
        EXPECT_FALSE(row.value(QStringLiteral("description")).toString().trimmed().isEmpty()) << i;
    }

    MainWindowViewModel::Options options;
    options.ServicesEnabled = false;
    MainWindowViewModel model(std::move(options));
    EXPECT_EQ(model.webhookUrlDisplay(), QStringLiteral("Not configured"));
    EXPECT_FALSE(model.isWebhookFeatureAvailable());
}

}  // namespace
}  // namespace brevantix
