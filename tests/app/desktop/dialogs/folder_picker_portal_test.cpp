// Choosing several folders through the desktop portal: a stand-in FileChooser on a private session bus answers
// OpenFile as the portal does (a request object, then its Response signal).
#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>

#include "app/desktop/dialogs/dialogs.hpp"
#include "app/desktop/dialogs/folder_picker.hpp"
#include "engine/core/async/spawn.hpp"
#include "tests/app/desktop/private_bus.hpp"
#include "tests/app/viewmodels/ui_fixture.hpp"

namespace brevantix::testing {
namespace {

using testkit::PumpUntil;

// The portal's FileChooser: records each OpenFile call and answers with `Response` and `Uris`.
class FakeFileChooser final : public QDBusVirtualObject {
public:
    // What one OpenFile call carried, kept so that the test can check the request as well as the
    // answer.
    struct Call {
        QString Title;
        QVariantMap Options;
    };
    explicit FakeFileChooser(QDBusConnection bus) : m_bus(std::move(bus)) {}

    // Set by the test before a pick and read when the call arrives. It is a uint because the
    // signal's first argument is an unsigned integer on the bus. Zero means success.
    uint Response = 0;
    QStringList Uris;
    std::vector<Call> Calls;

    QString introspect(const QString&) const override { return QString(); }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        // OpenFile takes a parent window, a title and an options map. Returning false leaves any
        // other message unhandled, so Qt answers it with an error.
        if (message.interface() != QStringLiteral("org.freedesktop.portal.FileChooser") ||
            message.member() != QStringLiteral("OpenFile") || message.arguments().size() != 3) {
            return false;
        }
        const QVariantMap options = qdbus_cast<QVariantMap>(message.arguments().at(2));
        Calls.push_back({message.arguments().at(1).toString(), options});
        QString sender = message.service();
        // Builds the request path as the portal does: a sender :1.42 becomes 1_42, followed by the
        // caller's handle_token. The caller can work out this path in advance and listen for the
        // signal before it calls.
        sender.remove(0, 1).replace(QLatin1Char('.'), QLatin1Char('_'));
        const QString path = QStringLiteral("/org/freedesktop/portal/desktop/request/") + sender + QLatin1Char('/') +
                             options.value(QStringLiteral("handle_token")).toString();
        connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(path))));
        // The signal follows the reply at once, so a caller that subscribes only after reading the
        // reply could miss it.
        QDBusMessage response =
            QDBusMessage::createSignal(path, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
        response << Response << QVariantMap{{QStringLiteral("uris"), Uris}};
        m_bus.send(response);
        return true;
    }

private:
    QDBusConnection m_bus;
};

class FolderPickerPortalTest : public testkit::UiTest {
protected:
    // Runs one pick to its end. EXPECT is used because ASSERT cannot return from a function with a
    // result, and a failed pick therefore gives an empty list.
    std::vector<std::string> Pick(const std::optional<QString>& bus) {
        const Task<std::vector<std::string>> picked = SpawnTask(
            Executor(), FolderPicker::PickFoldersAsync(QStringLiteral("Select folders to upload"), "/srv/start", nullptr, bus),
            "pick folders");
        EXPECT_TRUE(PumpUntil([&] { return picked.IsCompleted(); }));
        EXPECT_TRUE(picked.IsCompletedSuccessfully());
        return picked.IsCompletedSuccessfully() ? *picked.TryGetResult() : std::vector<std::string>{};
    }
};

TEST_F(FolderPickerPortalTest, ThePortalsFoldersComeBackAsLocalPathsAndACancelGivesNone) {
    static PrivateBus bus;
    ASSERT_FALSE(bus.Address().empty()) << "dbus-run-session did not start";
    const QString address = QString::fromStdString(bus.Address());
    QDBusConnection portalBus = QDBusConnection::connectToBus(address, QStringLiteral("portal-stand-in"));
    ASSERT_TRUE(portalBus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
    FakeFileChooser chooser(portalBus);
    ASSERT_TRUE(portalBus.registerVirtualObject(QStringLiteral("/org/freedesktop/portal/desktop"), &chooser));

    // Three addresses go in and two paths come out: %C3%A4 is decoded to ä and %20 to a space,
    // while the sftp address has no local path and is dropped.
    chooser.Uris = {QStringLiteral("file:///srv/one"), QStringLiteral("file:///srv/t%C3%A4a%20two"),
                    QStringLiteral("sftp://elsewhere/three")};
    EXPECT_EQ(Pick(address), (std::vector<std::string>{"/srv/one", "/srv/täa two"}));
    ASSERT_EQ(chooser.Calls.size(), 1u);
    const FakeFileChooser::Call& call = chooser.Calls.front();
    EXPECT_EQ(call.Title, QStringLiteral("Select folders to upload"));
    EXPECT_TRUE(call.Options.value(QStringLiteral("directory")).toBool());
    EXPECT_TRUE(call.Options.value(QStringLiteral("multiple")).toBool());
    const QVariant folder = call.Options.value(QStringLiteral("current_folder"));
    // The portal expects the folder as bytes with a closing NUL: ten characters and the NUL make
    // 11. The length is given because a plain string constructor would stop at the NUL. The value
    // may arrive still wrapped in a QDBusArgument, hence the two ways to read it.
    EXPECT_EQ(folder.canConvert<QDBusArgument>() ? qdbus_cast<QByteArray>(folder) : folder.toByteArray(),
              QByteArray("/srv/start\0", 11));

    // The dialogs' folder picker asks the same portal.
    Dialogs::SetPortalBus(bus.Address());
    const Task<std::vector<std::string>> staged =
        SpawnTask(Executor(), Dialogs::PickPathsAsync("Select folders to upload", "", true), "pick folders");
    ASSERT_TRUE(PumpUntil([&] { return staged.IsCompleted(); }));
    EXPECT_EQ(*staged.TryGetResult(), (std::vector<std::string>{"/srv/one", "/srv/täa two"}));
    // The address is set through a static call and would outlast this test, so it is reset.
    Dialogs::SetPortalBus(std::nullopt);

    // Uris is still filled, so the empty result must come from the response code and not from a
    // missing list.
    chooser.Response = 1;  // cancelled
    EXPECT_TRUE(Pick(address).empty());
    // Two picks through Pick and one through Dialogs have reached the chooser.
    EXPECT_EQ(chooser.Calls.size(), 3u);

    // The object is unregistered before `chooser` goes out of scope, since the connection holds
    // only a pointer to it.
    portalBus.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
    portalBus.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
    QDBusConnection::disconnectFromBus(QStringLiteral("portal-stand-in"));
}

}  // namespace
}  // namespace brevantix::testing
