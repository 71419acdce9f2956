// The connection details window over a live hub connection, under a real X server: the owner's project runtime and
// a member in one process on the stand-in's hub service (loopback), the window opened through the application's
// dialogs over the owner's member session, a real click on Run (xdotool), the diagnostics run against coturn on
// loopback as the NAT and IPv6 test server (the member's NAT test against a silent loopback port), and the window
// closed. Screenshots of the connection, the run under way
// and its results go to BREVANTIX_SCREENSHOT_DIR; the test fails when one is missing or blank.
#include <QDir>
#include <QImage>
#include <QProcess>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <cstdlib>

#include "app/desktop/app/desktop_qml_types.hpp"
#include "app/desktop/dialogs/dialogs.hpp"
#include "app/desktop/dialogs/window_host.hpp"
#include "app/desktop/theme/colors.hpp"
#include "app/services/hub/hosting/hub_host_session.hpp"
#include "app/services/shell/connection_diagnostics_source.hpp"
#include "app/utils/data_store.hpp"
#include "app/viewmodels/room/connection_diagnostics_view_model.hpp"
#include "app/viewmodels/ui_executor.hpp"
#include "engine/core/async/spawn.hpp"
#include "tests/e2e/hub_runtime_fixture.hpp"
#include "tests/net/coturn_server.hpp"
#include "tests/testkit/qt_application.hpp"

namespace brevantix::e2e {
namespace {

using testkit::PumpUntil;
constexpr std::chrono::seconds kUiWait{60};

QQuickItem* FindItem(QQuickItem* root, const QString& name) {
    for (QQuickItem* child : root->childItems()) {
        if (child->objectName() == name) return child;
        if (QQuickItem* found = FindItem(child, name)) return found;
    }
    return nullptr;
}

QQuickWindow* VisibleWindow(const QString& name) {
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (window->objectName() == name && window->isVisible()) return qobject_cast<QQuickWindow*>(window);
    }
    return nullptr;
}

bool AnyRowReads(const ConnectionDiagnosticsViewModel& model, const QString& text) {
    for (const auto* rows : {&model.Rows(), &model.AdvancedRows()}) {
        for (const ConnectionDiagnosticRow& row : *rows) {
            if (row.Local == text || row.Remote == text) return true;
        }
    }
    return false;
}

class DiagnosticsWindowEndToEnd : public HubRuntimeEndToEnd {
protected:
    DiagnosticsWindowEndToEnd() {
        // The probe servers are settings; here both are coturn on loopback.
        auto& coturn = testing::CoturnServer::Shared();
        const std::string port = std::to_string(coturn.Port());
        m_probe =
            DiagnosticsProbeSettings{"127.0.0.1:" + port, coturn.HasIpv6() ? "[::1]:" + port : "127.0.0.1:" + port};
        AppConfig config = DataStore::Load(m_db.ConnectionString());
        config.DiagnosticsNatServer = m_probe.NatServer;
        config.DiagnosticsIpv6Server = m_probe.Ipv6Server;
        EXPECT_TRUE(DataStore::Save(config, DataStore::ScopeAll, m_db.ConnectionString()));
        m_screenshots = QString::fromLocal8Bit(qgetenv("BREVANTIX_SCREENSHOT_DIR"));
        if (m_screenshots.isEmpty()) m_screenshots = QString::fromStdString((m_dir / "screenshots").string());
        QDir().mkpath(m_screenshots);
    }

    // Renders the window as it is now into <name>.png and reads the file back: it must exist and show more than one
    // colour.
    void Screenshot(QQuickWindow* window, const QString& name) {
        const QString path = m_screenshots + QLatin1Char('/') + name + QStringLiteral(".png");
        ASSERT_TRUE(window->grabWindow().save(path)) << path.toStdString();
        const QImage saved(path);
        ASSERT_FALSE(saved.isNull()) << path.toStdString();
        QSet<QRgb> colours;
        for (int y = 0; y < saved.height() && colours.size() < 3; y += 7) {
            for (int x = 0; x < saved.width() && colours.size() < 3; x += 7) colours.insert(saved.pixel(x, y));
        }
        EXPECT_GE(colours.size(), 3) << "blank screenshot " << path.toStdString();
    }

    // A real click of the X server's pointer on the item's centre.
    static void Click(QQuickWindow* window, const QString& name) {
        QQuickItem* item = FindItem(window->contentItem(), name);
        ASSERT_NE(item, nullptr) << name.toStdString();
        const QPoint at = item->mapToGlobal(QPointF(item->width() / 2, item->height() / 2)).toPoint();
        QProcess xdotool;
        xdotool.start(QStringLiteral("xdotool"),
                      {QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(at.x()),
                       QString::number(at.y()), QStringLiteral("click"), QStringLiteral("1")});
        ASSERT_TRUE(PumpUntil([&] { return xdotool.state() == QProcess::NotRunning; }, kUiWait));
        ASSERT_EQ(xdotool.exitCode(), 0) << xdotool.readAllStandardError().toStdString();
    }

    DiagnosticsProbeSettings m_probe;
    QString m_screenshots;
};

TEST_F(DiagnosticsWindowEndToEnd, TheWindowShowsTheRouteAndRunsTheDiagnosticsOnAClick) {
    // The member's NAT test asks a loopback port that never answers, so its report comes a request time-out after
    // the owner's: the window is seen with one side's values while the other's are still being checked.
    boost::asio::io_context silentContext;
    boost::asio::ip::udp::socket silent(silentContext, {boost::asio::ip::make_address("127.0.0.1"), 0});
    JoinAsMember();
    m_memberTransport->Peer()->SetProbeSettings(
        {"127.0.0.1:" + std::to_string(silent.local_endpoint().port()), m_probe.Ipv6Server});
    const std::shared_ptr<HubHostSession> session = OnlySession();
    ASSERT_NE(session, nullptr);
    ASSERT_NE(session->Peer(), nullptr);

    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
    testkit::EnsureGuiApplication();
    UiContext ui;
    QQmlEngine engine;
    DesktopQmlTypes::Register();
    engine.addImportPath(QStringLiteral("qrc:/"));
    WindowHost::Attach(&engine, nullptr);

    Spawn(ui.GetExecutor(),
          Dialogs::ShowConnectionDiagnosticsAsync(ConnectionDiagnosticsSource::ForPeer(session->Peer())),
          "show the connection details");
    QQuickWindow* window = nullptr;
    ASSERT_TRUE(
        PumpUntil([&] { return (window = VisibleWindow(QStringLiteral("connectionDiagnosticsWindow"))); }, kUiWait));
    QPointer<ConnectionDiagnosticsViewModel> model =
        qobject_cast<ConnectionDiagnosticsViewModel*>(window->property("viewModel").value<QObject*>());
    ASSERT_FALSE(model.isNull());
    ASSERT_TRUE(PumpUntil([&] { return model->canRun() && window->isExposed(); }, kUiWait))
        << model->eligibilityHint().toStdString();
    EXPECT_EQ(model->connectionTitle(), QStringLiteral("Direct connection"));
    ASSERT_FALSE(model->Rows().empty());
    EXPECT_EQ(model->Rows().at(0).Label, QStringLiteral("IP address"));
    Screenshot(window, QStringLiteral("1-connected"));

    Click(window, QStringLiteral("RunDiagnosticsButton"));
    ASSERT_TRUE(
        PumpUntil([&] { return model->isRunning() && AnyRowReads(*model, QStringLiteral("Checking\u2026")); }, kUiWait))
        << model->status().toStdString();
    Screenshot(window, QStringLiteral("2-checking"));

    ASSERT_TRUE(
        PumpUntil([&] { return !model->isRunning() && model->Snapshot() && model->Snapshot()->Remote; }, kUiWait));
    EXPECT_EQ(model->status(), QStringLiteral("Diagnostics complete.")) << model->errorMessage().toStdString();
    EXPECT_FALSE(AnyRowReads(*model, QStringLiteral("Checking\u2026")));
    EXPECT_TRUE(model->testedAt().startsWith(QStringLiteral("Tested at ")));
    Screenshot(window, QStringLiteral("3-results"));

    window->close();
    ASSERT_TRUE(PumpUntil([&] { return model.isNull() || model->IsDisposed(); }, kUiWait));
    if (model) {
        EXPECT_FALSE(model->IsRefreshing());
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    WindowHost::Attach(nullptr, nullptr);
}

}  // namespace
}  // namespace brevantix::e2e
