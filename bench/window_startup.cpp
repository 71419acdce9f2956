// Start-up of the main window, offscreen: the time from a process's start to its window's first frame, for the
// main window over an inert main window model and, in the same run, for a bare ApplicationWindow that imports the
// same modules. The main window opens in the lobby (the agreement accepted) and, as on a first start, on the
// agreement card; its first frame builds the page it shows, and the time until every other page is built in the
// background is reported too. Each figure is the median of several fresh processes.
//   bench_window_startup [ROUNDS]      prints the first frames, the time to every page built and the ratios
//   bench_window_startup --child KIND  (internal) one process that shows KIND ("lobby", "agreement" or "bare") and
//                                      reports its first frame (and, for the main window, every page built)
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>
#include <QMetaMethod>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "app/desktop/app/desktop_qml_types.hpp"
#include "app/desktop/markdown/markdown_view_support.hpp"
#include "app/desktop/theme/colors.hpp"
#include "app/utils/eula_content.hpp"
#include "app/utils/workspace_port_preferences_store.hpp"
#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "app/viewmodels/ui_executor.hpp"
#include "bench/bench_support.hpp"

namespace {

using namespace brevantix;

constexpr char kFirstFrame[] = "first-frame";
constexpr char kAllPages[] = "all-pages";

int RunChild(int argc, char** argv, const char* kind) {
    QGuiApplication application(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    DesktopQmlTypes::Register();
    MarkdownViewSupport::Register();
    UiContext ui;
    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    std::unique_ptr<MainWindowViewModel> model;
    QQuickWindow* window = nullptr;
    const bool main = std::strcmp(kind, "bare") != 0;
    if (main) {
        MainWindowViewModel::Options options;
        options.ServicesEnabled = false;
        if (std::strcmp(kind, "lobby") == 0) {
            // Started before: the current agreement is accepted. The store is never opened (the documents are given).
            MainWindowViewModel::StartupDocuments documents;
            documents.Config.AcceptedEulaHash = EulaContent::GetHash();
            options.PortStore = std::make_shared<WorkspacePortPreferencesStore>(
                (QDir::homePath() + QStringLiteral("/unused.db")).toStdString());
            options.Preloaded = std::move(documents);
        }
        model = std::make_unique<MainWindowViewModel>(std::move(options));
        engine.setInitialProperties({{QStringLiteral("viewModel"), QVariant::fromValue<QObject*>(model.get())}});
        engine.load(QUrl(QStringLiteral("qrc:/Brevantix/Main.qml")));
    } else {
        engine.loadData(
            "import QtQuick\nimport QtQuick.Controls\nimport QtQuick.Layouts\nimport Brevantix\n"
            "ApplicationWindow { width: 1330; height: 832; color: Colors.brushBase }");
    }
    if (!engine.rootObjects().isEmpty()) window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    if (window == nullptr) {
        std::fprintf(stderr, "the %s window did not load\n", kind);
        return 1;
    }
    auto report = [](const char* line) {
        std::printf("%s\n", line);
        std::fflush(stdout);
    };
    // The bare window ends at its first frame, the main window once every page is built.
    auto allPagesBuilt = [window] { return window->property("pagesBuilt").toBool(); };
    auto drawn = std::make_shared<bool>(false);
    QObject::connect(window, &QQuickWindow::frameSwapped, &application, [main, report, allPagesBuilt, drawn] {
        *drawn = true;
        report(kFirstFrame);
        if (!main || allPagesBuilt()) QCoreApplication::exit(0);
    }, Qt::SingleShotConnection);
    // The window's pagesBuilt notice starts a check on the next turn (a QML property offers no functor connection).
    QTimer check;
    check.setSingleShot(true);
    check.setInterval(0);
    QObject::connect(&check, &QTimer::timeout, &application, [allPagesBuilt, drawn] {
        if (*drawn && allPagesBuilt()) QCoreApplication::exit(0);
    });
    if (main) {
        const QMetaObject& meta = *window->metaObject();
        const QMetaMethod notice = meta.property(meta.indexOfProperty("pagesBuilt")).notifySignal();
        const QMetaMethod start = QTimer::staticMetaObject.method(QTimer::staticMetaObject.indexOfSlot("start()"));
        if (!notice.isValid() || !QObject::connect(window, notice, &check, start)) {
            std::fprintf(stderr, "the main window tells no pagesBuilt\n");
            return 1;
        }
    }
    window->show();
    const int code = QGuiApplication::exec();
    if (main && code == 0) report(kAllPages);
    return code;
}

struct ChildTimes {
    double FirstFrame = -1;  // ms from the start to the first frame
    double AllPages = -1;    // ms from the start to every page built (the main window only)
};

// The times from starting a child of `kind` to its reports; negative ones on failure.
ChildTimes TimeChild(const QString& program, const QString& kind, const QProcessEnvironment& environment) {
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    ChildTimes times;
    QByteArray output;
    QElapsedTimer timer;
    timer.start();
    child.start(program, {QStringLiteral("--child"), kind});
    while (child.waitForReadyRead(60000)) {
        output += child.readAll();
        const double elapsed = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        if (times.FirstFrame < 0 && output.contains(kFirstFrame)) times.FirstFrame = elapsed;
        if (output.contains(kAllPages)) {
            times.AllPages = elapsed;
            break;
        }
        if (times.FirstFrame >= 0 && kind == QStringLiteral("bare")) break;
    }
    if (!child.waitForFinished(60000)) {
        child.kill();
        child.waitForFinished(10000);
        return {};
    }
    return times;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0) return RunChild(argc, argv, argv[2]);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    QCoreApplication application(argc, argv);
    QTemporaryDir home;  // the children's HOME: nothing of the user's is read or written
    if (!home.isValid()) return 1;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral(".config")));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral(".local/share")));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
    const QString program = QCoreApplication::applicationFilePath();

    std::vector<double> lobby;
    std::vector<double> agreement;
    std::vector<double> allPages;
    std::vector<double> bare;
    for (int round = 0; round < rounds; ++round) {
        // Alternating keeps every kind under the same load and file cache.
        const ChildTimes inLobby = TimeChild(program, QStringLiteral("lobby"), environment);
        const ChildTimes firstStart = TimeChild(program, QStringLiteral("agreement"), environment);
        const ChildTimes plain = TimeChild(program, QStringLiteral("bare"), environment);
        if (inLobby.FirstFrame < 0 || inLobby.AllPages < 0 || firstStart.FirstFrame < 0 || firstStart.AllPages < 0 ||
            plain.FirstFrame < 0) {
            std::fprintf(stderr, "a child did not show its window or build its pages\n");
            return 1;
        }
        lobby.push_back(inLobby.FirstFrame);
        agreement.push_back(firstStart.FirstFrame);
        allPages.push_back(inLobby.AllPages);
        bare.push_back(plain.FirstFrame);
    }
    const double lobbyMs = bench::Median(lobby);
    const double agreementMs = bench::Median(agreement);
    const double bareMs = bench::Median(bare);
    std::printf("window-first-frame: %.1f ms\n", lobbyMs);
    std::printf("agreement-first-frame: %.1f ms\n", agreementMs);
    std::printf("window-all-pages: %.1f ms\n", bench::Median(allPages));
    std::printf("bare-first-frame: %.1f ms\n", bareMs);
    std::printf("ratio: %.2f\n", lobbyMs / bareMs);
    std::printf("ratio-agreement: %.2f\n", agreementMs / bareMs);
    std::printf("ratio-all-pages: %.2f\n", bench::Median(allPages) / bareMs);
    return 0;
}
