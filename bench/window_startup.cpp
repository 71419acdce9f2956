// Start-up of the main window, offscreen: the time from a process's start to its window's first frame, for the
// main window (every page built, over an inert main window model) and, in the same run, for a bare
// ApplicationWindow that imports the same modules. Each is the median of several fresh processes.
//   bench_window_startup [ROUNDS]      prints window-first-frame, bare-first-frame and their ratio
//   bench_window_startup --child KIND  (internal) one process that shows KIND ("main" or "bare") and reports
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
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "app/desktop/theme/colors.hpp"
#include "app/viewmodels/main_window_view_model.hpp"
#include "app/viewmodels/ui_executor.hpp"
#include "bench/bench_support.hpp"

namespace {

using namespace brevantix;

constexpr char kFirstFrame[] = "first-frame";

int RunChild(int argc, char** argv, const char* kind) {
    QGuiApplication application(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    Colors::RegisterQmlTypes();
    UiContext ui;
    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    std::unique_ptr<MainWindowViewModel> model;
    QQuickWindow* window = nullptr;
    if (std::strcmp(kind, "main") == 0) {
        MainWindowViewModel::Options options;
        options.ServicesEnabled = false;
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
    QObject::connect(window, &QQuickWindow::frameSwapped, &application, [] {
        std::printf("%s\n", kFirstFrame);
        std::fflush(stdout);
        QCoreApplication::exit(0);
    }, Qt::SingleShotConnection);
    window->show();
    return QGuiApplication::exec();
}

// Milliseconds from starting a child of `kind` to its report of the first frame; negative on failure.
double TimeChild(const QString& program, const QString& kind, const QProcessEnvironment& environment) {
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer timer;
    timer.start();
    child.start(program, {QStringLiteral("--child"), kind});
    while (child.waitForReadyRead(60000)) {
        if (child.readAll().contains(kFirstFrame)) {
            const double elapsed = static_cast<double>(timer.nsecsElapsed()) / 1e6;
            child.waitForFinished(60000);
            return elapsed;
        }
    }
    child.kill();
    child.waitForFinished(10000);
    return -1;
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

    std::vector<double> window;
    std::vector<double> bare;
    for (int round = 0; round < rounds; ++round) {
        // Alternating keeps both kinds under the same load and file cache.
        const double main = TimeChild(program, QStringLiteral("main"), environment);
        const double plain = TimeChild(program, QStringLiteral("bare"), environment);
        if (main < 0 || plain < 0) {
            std::fprintf(stderr, "a child did not show its window\n");
            return 1;
        }
        window.push_back(main);
        bare.push_back(plain);
    }
    const double windowMs = bench::Median(window);
    const double bareMs = bench::Median(bare);
    std::printf("window-first-frame: %.1f ms\n", windowMs);
    std::printf("bare-first-frame: %.1f ms\n", bareMs);
    std::printf("ratio: %.2f\n", windowMs / bareMs);
    return 0;
}
