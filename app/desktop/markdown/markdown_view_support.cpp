/*
 * Converts Markdown into nested lists of maps that QML can read, and opens link addresses for the
 * viewer. Rendering builds a style from the caller's colours, runs MarkdownRenderer and hands the
 * block tree to ToVariants, which calls itself for child blocks. Opening a link starts a task on
 * the UI executor; its failure callback holds guarded pointers, since the window or the viewer may
 * be gone by the time it runs.
 */
#include "app/desktop/markdown/markdown_view_support.hpp"

#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include "app/desktop/shell/window_links.hpp"
#include "app/markdown/markdown_blocks.hpp"
#include "app/services/shell/browser_launcher.hpp"
#include "app/viewmodels/ui_executor.hpp"
#include "engine/core/async/spawn.hpp"

namespace brevantix {

namespace {

// These strings are the contract with QML, so a renamed one must change there too. The switch has
// no default, which lets compilers warn about a new enumerator; until it gets a case, it would
// come out as "raw".
QString KindName(MarkdownBlockKind kind) {
    switch (kind) {
        case MarkdownBlockKind::Heading:
            return QStringLiteral("heading");
        case MarkdownBlockKind::Paragraph:
            return QStringLiteral("paragraph");
        case MarkdownBlockKind::Code:
            return QStringLiteral("code");
        case MarkdownBlockKind::List:
            return QStringLiteral("list");
        case MarkdownBlockKind::ListItem:
            return QStringLiteral("listItem");
        case MarkdownBlockKind::Quote:
            return QStringLiteral("quote");
        case MarkdownBlockKind::Table:
            return QStringLiteral("table");
        case MarkdownBlockKind::TableCell:
            return QStringLiteral("tableCell");
        case MarkdownBlockKind::Rule:
            return QStringLiteral("rule");
        case MarkdownBlockKind::Raw:
            break;
    }
    return QStringLiteral("raw");
}

// Recursion ends at blocks without children, whose "children" entry is an empty list rather than a
// missing key.
QVariantList ToVariants(const std::vector<MarkdownBlock>& blocks) {
    QVariantList list;
    list.reserve(static_cast<qsizetype>(blocks.size()));
    for (const MarkdownBlock& block : blocks) {
        QVariantMap map;
        map.insert(QStringLiteral("kind"), KindName(block.Kind));
        map.insert(QStringLiteral("html"), QString::fromStdString(block.Html));
        map.insert(QStringLiteral("text"), QString::fromStdString(block.Text.Text()));
        map.insert(QStringLiteral("fontSize"), block.FontSize);
        map.insert(QStringLiteral("fontWeight"), block.FontWeight);
        map.insert(QStringLiteral("margin"),
                   QVariantList{block.Margin.Left, block.Margin.Top, block.Margin.Right, block.Margin.Bottom});
        map.insert(QStringLiteral("marker"), QString::fromStdString(block.Marker));
        map.insert(QStringLiteral("columns"), block.Columns);
        map.insert(QStringLiteral("links"), static_cast<int>(block.Text.Links().size()));
        map.insert(QStringLiteral("children"), ToVariants(block.Children));
        list.push_back(map);
    }
    return list;
}

}  // namespace

MarkdownViewSupport::MarkdownViewSupport(QObject* parent) : QObject(parent) {}

void MarkdownViewSupport::Register() {
    // The static initialiser runs once per process, so repeated calls register nothing more.
    static const bool registered = [] {
        qmlRegisterSingletonType<MarkdownViewSupport>(
            "Brevantix.Markdown", 1, 0, "MarkdownRenderer",
            [](QQmlEngine*, QJSEngine*) -> QObject* { return new MarkdownViewSupport(); });
        return true;
    }();
    (void)registered;
}

QVariantList MarkdownViewSupport::render(const QVariant& markdown, const QVariantMap& colours) const {
    MarkdownRenderer::Style style;
    // A missing key reads as an empty string, and the renderer's default colour then stays in
    // place.
    if (const QString accent = colours.value(QStringLiteral("accent")).toString(); !accent.isEmpty()) {
        style.AccentColor = accent.toStdString();
    }
    if (const QString code = colours.value(QStringLiteral("codeBackground")).toString(); !code.isEmpty()) {
        style.CodeBackground = code.toStdString();
    }
    // A value that is not a string renders as empty text: the number 42 gives the blocks of "",
    // not of "42".
    const QString text = markdown.typeId() == QMetaType::QString ? markdown.toString() : QString();
    return ToVariants(MarkdownRenderer(std::move(style)).Render(text.toStdString()));
}

void MarkdownViewSupport::openUrl(const QString& url, QQuickItem* viewer) {
    // Both pointers become null when their object is destroyed, which can happen while the launch
    // is still running.
    QPointer<QQuickItem> viewerGuard(viewer);
    QPointer<QQuickWindow> window(viewer != nullptr ? viewer->window() : nullptr);
    BrowserLauncher::Opener opener = WindowLauncher(window);
    BrowserLauncher::ShowMessage showFailure = [viewerGuard, window](const std::string& title,
                                                                     const std::string& message) {
        if (!window) return;
        const QString titleText = QString::fromStdString(title);
        const QString messageText = QString::fromStdString(message);
        if (ToastOnMainWindow(window, titleText, messageText)) {
            return;
        }
        if (viewerGuard) {
            // Called by name because the function lives in QML, whose untyped parameters arrive as
            // QVariant; hence the QVariant arguments.
            QMetaObject::invokeMethod(viewerGuard.data(), "showNotification", Q_ARG(QVariant, titleText),
                                      Q_ARG(QVariant, messageText));
        }
    };
    // Without a current UI context there is no executor to run the task on, so the link is not
    // opened and no message appears.
    UiContext* ui = UiContext::Current();
    if (ui == nullptr) return;
    Spawn(ui->GetExecutor(),
          BrowserLauncher::OpenAsync(url.toStdString(), std::move(showFailure), nullptr, std::move(opener)),
          "open a Markdown link");
}

}  // namespace brevantix
