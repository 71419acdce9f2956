#pragma once
// The C++ side of the QML MarkdownViewer, registered as the QML singleton MarkdownRenderer of the module
// "Brevantix.Markdown": the block model of a text as QML values, and the opening of links.
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

class QQuickItem;

namespace brevantix {

// Thread-safety: UI thread only.
class MarkdownViewSupport : public QObject {
    Q_OBJECT

public:
    explicit MarkdownViewSupport(QObject* parent = nullptr);

    // Registers the singleton; call before the first QML file that imports "Brevantix.Markdown" loads.
    static void Register();

    // The blocks of `markdown` as maps: kind ("heading", "paragraph", "code", "list", "listItem", "quote", "table",
    // "tableCell", "rule", "raw"), html, text, fontSize, fontWeight, margin [left, top, right, bottom], marker,
    // columns, links (count) and children. `colours` may name "accent" and "codeBackground" ("#rrggbb").
    Q_INVOKABLE QVariantList render(const QVariant& markdown, const QVariantMap& colours) const;

    // Opens `url` through the browser launcher with the launcher function of the viewer's window (its "launcher"
    // property, when callable). On failure: a toast (information, staying) when the window's "viewModel" is the
    // main window's view model; otherwise the viewer's showNotification(title, message); without a window, nothing.
    Q_INVOKABLE void openUrl(const QString& url, QQuickItem* viewer);
};

}  // namespace brevantix
