/*
 * Checks how the probe for a desktop tray host turns a watcher's answer into yes or no, and when
 * it logs that none was found. A fake watcher on a private session bus answers the property
 * request, and the probe asks from a second connection to the same bus. The log is captured around
 * each probe, because a plain "no" and an unusable answer give the same result and differ only in
 * the log line.
 */
#include "app/desktop/shell/desktop_tray_support.hpp"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>

#include <optional>
#include <string>

#include "tests/app/desktop/private_bus.hpp"
#include "tests/testkit/qt_application.hpp"
#include "tests/testkit/fake_command.hpp"
#include "tests/testkit/log_capture.hpp"

namespace brevantix::testing {
namespace {

constexpr const char* kNoHostLine = "[Startup] No usable desktop tray host was found";

// The status-notifier watcher: answers the property with the value given, or with an error.
class FakeWatcher final : public QDBusVirtualObject {
public:
    // An empty optional makes the watcher reply with an error instead of a value.
    explicit FakeWatcher(std::optional<QVariant> answer) : m_answer(std::move(answer)) {}
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        // Reading a D-Bus property arrives as a call to Get, whose reply wraps the value in a
        // variant.
        if (message.member() != QLatin1String("Get")) return false;
        connection.send(m_answer ? message.createReply(QVariant::fromValue(QDBusVariant(*m_answer)))
                                 : message.createErrorReply(QDBusError::Failed, QStringLiteral("watcher failed")));
        return true;
    }

private:
    std::optional<QVariant> m_answer;
};

class DesktopTraySupportTest : public ::testing::Test {
protected:
    void SetUp() override { testkit::EnsureGuiApplication(); }

    // Gives nullopt when the probe does not finish in time, so a hanging probe is not mistaken for
    // the answer false.
    static std::optional<bool> Probe(const QDBusConnection& bus) {
        const Task<bool> answer = DesktopTraySupport::HasTrayHostAsync(bus);
        if (!testkit::PumpUntil([&] { return answer.IsCompleted(); })) return std::nullopt;
        return answer.TryGetResult();
    }
};

TEST_F(DesktopTraySupportTest, AnswersWhatTheWatcherSays) {
    static PrivateBus bus;
    ASSERT_FALSE(bus.Address().empty()) << "dbus-run-session did not start";
    const QString address = QString::fromStdString(bus.Address());
    struct Case {
        const char* Name;
        std::optional<QVariant> Answer;
        bool Expected;
        bool Logged;
    };
    // Only a real boolean counts as an answer. False is valid and logs nothing, while an error or
    // the text "yes" gives false together with one log line.
    const Case cases[] = {
        {"true", QVariant(true), true, false},
        {"false", QVariant(false), false, false},
        {"error", std::nullopt, false, true},
        {"malformed", QVariant(QStringLiteral("yes")), false, true},
    };
    int round = 0;
    for (const auto& c : cases) {
        // Qt keeps connections by name, so each round uses new names and gets connections of its
        // own.
        const QString name = QStringLiteral("watcher-%1").arg(++round);
        QDBusConnection watcherBus = QDBusConnection::connectToBus(address, name);
        ASSERT_TRUE(watcherBus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"))) << c.Name;
        FakeWatcher watcher(c.Answer);
        ASSERT_TRUE(watcherBus.registerVirtualObject(QStringLiteral("/StatusNotifierWatcher"), &watcher)) << c.Name;

        testkit::LogCapture log;
        const QDBusConnection probeBus = QDBusConnection::connectToBus(address, name + QStringLiteral("-probe"));
        EXPECT_EQ(Probe(probeBus), c.Expected) << c.Name;
        EXPECT_EQ(log.LinesStartingWith(kNoHostLine).size(), c.Logged ? 1u : 0u) << c.Name;

        // Frees the object path and the service name before the local watcher is destroyed, so the
        // next round can register them again.
        watcherBus.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
        watcherBus.unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher"));
        QDBusConnection::disconnectFromBus(name);
        QDBusConnection::disconnectFromBus(name + QStringLiteral("-probe"));
    }
    // Nobody owns the watcher's name.
    testkit::LogCapture log;
    // The bus works but the service name is free after the last round, which must count as no host
    // and log the line once.
    const QDBusConnection probeBus = QDBusConnection::connectToBus(address, QStringLiteral("nobody"));
    EXPECT_EQ(Probe(probeBus), false);
    EXPECT_EQ(log.LinesStartingWith(kNoHostLine).size(), 1u);
}

TEST_F(DesktopTraySupportTest, WithoutASessionBusAnswersNoAfterTheDebugLine) {
    // Both variables are cleared before the session bus is requested. DISPLAY goes too because
    // libdbus can use an X11 display to find or start a bus.
    testkit::ScopedEnvironment address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    testkit::ScopedEnvironment display("DISPLAY", std::nullopt);
    testkit::LogCapture log;
    EXPECT_EQ(Probe(QDBusConnection::sessionBus()), false);
    EXPECT_TRUE(log.Contains(spdlog::level::debug, kNoHostLine));
}

}  // namespace
}  // namespace brevantix::testing
