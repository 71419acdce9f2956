// The project editor in a real window, for the gesture and drop flow under Xvfb:
//   brevantix_hub_editor_window
// It opens the real editor over a fresh project (the test harness's "gestures" sample: the virtual folders Inbox,
// Projects/Alpha/Drafts and Archive, a linked file) in a 900 x 600 window titled "Brevantix hub editor" at (200, 0),
// to the right of the drag-source window, starts the UI probe when BREVANTIX_UI_PROBE_SOCKET asks for it and
// prints "ready" once the window is shown. Beside the view, the line "SelectedPath" shows the editor's selected row
// and "ValidationText" its banner, for the probe. It runs until its window is closed or it is ended.
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>
#include <cstdio>
#include <memory>

#include "app/desktop/app/desktop_qml_types.hpp"
#include "app/desktop/probe/ui_probe.hpp"
#include "app/desktop/theme/colors.hpp"
#include "app/viewmodels/ui_executor.hpp"
#include "tests/app/qml/hub_editor_harness.hpp"

namespace {

constexpr const char* kWindow = R"qml(
import QtQuick
import QtQuick.Window
import Brevantix

Window {
    id: window
    objectName: "mainWindow"
    title: "Brevantix hub editor"
    x: 200
    y: 0
    width: 900
    height: 600
    color: Colors.brushBase
    property QtObject editor: null

    HubFileSystemView {
        id: view
        objectName: "EditorView"
        anchors.fill: parent
        anchors.margins: 16
        anchors.bottomMargin: 40
        viewModel: window.editor
    }
    Text {
        objectName: "SelectedPath"
        anchors.left: parent.left
        anchors.bottom: parent.bottom
        anchors.margins: 12
        textFormat: Text.PlainText
        color: Colors.brushTextSecondary
        text: view.viewModel !== null && view.viewModel.selectedNode !== null
              ? view.viewModel.selectedNode.virtualPathDisplay : "(none)"
    }
    Text {
        objectName: "ValidationText"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 12
        textFormat: Text.PlainText
        color: Colors.brushTextSecondary
        text: view.viewModel !== null ? view.viewModel.validationMessage : ""
    }
}
)qml";

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication application(argc, argv);
    brevantix::DesktopQmlTypes::Register();
    brevantix::UiContext ui;
    brevantix::HubEditorHarness harness;
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    QQmlComponent component(&engine);
    component.setData(kWindow, QUrl(QStringLiteral("qrc:/hub_editor_window.qml")));
    std::unique_ptr<QObject> made(component.createWithInitialProperties(
        {{QStringLiteral("editor"), QVariant::fromValue(harness.open(QStringLiteral("gestures")))}}));
    auto* window = qobject_cast<QQuickWindow*>(made.get());
    if (window == nullptr) {
        std::fprintf(stderr, "the window could not be made: %s\n", qPrintable(component.errorString()));
        return 1;
    }
    brevantix::UiProbe::StartIfRequested(*window);
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [] {
        static bool printed = false;
        if (printed) return;
        printed = true;
        std::printf("ready\n");
        std::fflush(stdout);
    });
    window->show();
    const int status = application.exec();
    made.reset();
    return status;
}
