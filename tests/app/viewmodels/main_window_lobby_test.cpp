// The lobby's derived flags of the main window model: the gathering phase and the workspace webhook's availability
// and missing-URL note, with their change notifications.
#include <QSignalSpy>
#include <optional>
#include <string>

#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "tests/app/viewmodels/ui_fixture.hpp"

namespace brevantix {
namespace {

class MainWindowLobbyTest : public testkit::UiTest {
protected:
    static MainWindowViewModel::Options Inert() {
        MainWindowViewModel::Options options;
        options.ServicesEnabled = false;
        return options;
    }
};

TEST_F(MainWindowLobbyTest, GatheringFilesFollowsExactlyTheGatheringPhase) {
    MainWindowViewModel model(Inert());
    EXPECT_FALSE(model.isGatheringFiles());
    const int notifier = model.metaObject()->indexOfProperty("isGatheringFiles");
    ASSERT_GE(notifier, 0);
    QSignalSpy changes(&model, model.metaObject()->property(notifier).notifySignal());
    struct Case {
        QString Phase;
        bool Gathering;
    };
    const Case cases[] = {
        {QStringLiteral("Preparing connection..."), false},
        {QStringLiteral("Gathering files..."), true},
        {QStringLiteral("Connecting to coordination server..."), false},
        {QStringLiteral("gathering files..."), false},
        {QStringLiteral("Gathering files... "), false},
        {QStringLiteral("Gathering files..."), true},
        {QString(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Phase.toStdString());
        const int before = changes.count();
        model.room()->SetConnectionPhase(c.Phase);
        EXPECT_EQ(model.isGatheringFiles(), c.Gathering);
        EXPECT_EQ(model.property("isGatheringFiles").toBool(), c.Gathering);
        EXPECT_GT(changes.count(), before) << "each phase change is announced to the flag's readers";
    }
}

// The webhook switch of the lobby is usable only with a workspace webhook URL; the note shows when a workspace
// has none. Both follow the account record and are announced with it.
TEST_F(MainWindowLobbyTest, WebhookAvailabilityAndTheMissingUrlNoteFollowTheAccountRecord) {
    struct Case {
        const char* Name;
        bool Workspace;
        bool Settings;
        std::optional<std::string> Url;
        bool Available;
        bool Note;
    };
    const Case cases[] = {
        {"signed out, no workspace", false, false, std::nullopt, false, false},
        {"workspace without settings", true, false, std::nullopt, false, true},
        {"workspace without a URL", true, true, std::nullopt, false, true},
        {"blank URL", true, true, std::string(" \t "), false, true},
        {"URL set", true, true, std::string("https://hooks.studio.test/in"), true, false},
        {"back to no workspace", false, false, std::nullopt, false, false},
    };
    MainWindowViewModel model(Inert());
    model.settings()->SetWaitingWebhookEnabled(true);
    const QMetaObject* meta = model.metaObject();
    QSignalSpy available(&model, meta->property(meta->indexOfProperty("isWebhookFeatureAvailable")).notifySignal());
    QSignalSpy note(&model, meta->property(meta->indexOfProperty("showWebhookUrlMissingWarning")).notifySignal());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        AccountRecord record{std::nullopt, std::string("a@studio.test")};
        if (c.Workspace) {
            record.Workspace = WorkspaceInfo{};
            record.Workspace->Id = 4;
            if (c.Settings) {
                record.Workspace->Settings = WorkspaceSettings{};
                record.Workspace->Settings->WebhookUrl = c.Url;
            }
        }
        const int before = available.count();
        const int beforeNote = note.count();
        model.SetAccountRecord(record);
        EXPECT_GT(available.count(), before);
        EXPECT_GT(note.count(), beforeNote);
        EXPECT_EQ(model.property("isWebhookFeatureAvailable").toBool(), c.Available);
        EXPECT_EQ(model.property("showWebhookUrlMissingWarning").toBool(), c.Note);
        // The switch reads off while unavailable; the stored preference is kept.
        EXPECT_EQ(model.settings()->effectiveWaitingWebhookEnabled(), c.Available);
        EXPECT_TRUE(model.settings()->waitingWebhookEnabled());
    }
}

}  // namespace
}  // namespace brevantix
