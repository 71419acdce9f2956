#pragma once
// The project editor view's decisions that need no layout: the context menus of a tree row and of the project root
// (which entries, in which order, and what each runs), and where the toolbar's project actions go for a width. The
// QML singleton HubEditorViewLogic hands them to the view.
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brevantix {

class HubNodeViewModel;
class HubProjectEditorViewModel;

// One context menu, built when it is opened and dropped when it closes: an ordered list of items (a text and the
// action a click runs) and separators. Thread-safety: UI thread only.
class HubEditorMenu : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("built by HubEditorViewLogic")
    Q_PROPERTY(int count READ count CONSTANT)

public:
    struct Entry {
        QString Text;
        // None for a separator.
        std::function<void()> Action;
        bool IsSeparator() const { return !Action; }
    };

    explicit HubEditorMenu(QObject* parent = nullptr) : QObject(parent) {}

    void AddItem(QString text, std::function<void()> action);
    // Added only after an entry that is not itself a separator, so that the menu never starts with one or shows
    // two in a row.
    void AddSeparator();
    const std::vector<Entry>& Entries() const { return m_entries; }
    // The texts in order, "-" for a separator.
    std::vector<std::string> Texts() const;

    int count() const { return static_cast<int>(m_entries.size()); }
    Q_INVOKABLE QString textAt(int index) const;
    Q_INVOKABLE bool isSeparatorAt(int index) const;
    // Runs the item's action once; a separator or an index out of range does nothing.
    Q_INVOKABLE void trigger(int index) const;

private:
    std::vector<Entry> m_entries;
};

// The node menu: selects the row first when it is not the selected node (a multi-selection around the selected
// node stays), then offers what the row's kind allows. Its actions keep this node and editor. Empty without an
// editor or a node.
std::unique_ptr<HubEditorMenu> BuildNodeMenu(HubProjectEditorViewModel* editor, HubNodeViewModel* node);
// The root menu: clears the selection first, so that linking and new folders go to the project root.
std::unique_ptr<HubEditorMenu> BuildRootMenu(HubProjectEditorViewModel* editor);

// Where the toolbar's project actions sit: beside the tools (row 0, column 1) from kToolbarReflowWidth on, under
// them across both columns (row 1, column 0, span 2) below it.
struct HubToolbarActionsPlace {
    int Row = 0;
    int Column = 1;
    int ColumnSpan = 1;
    bool operator==(const HubToolbarActionsPlace&) const = default;
};
inline constexpr double kToolbarReflowWidth = 520.0;
HubToolbarActionsPlace PlaceToolbarActions(double toolbarWidth);

// The view's access to the above. Thread-safety: UI thread only.
class HubEditorViewLogic : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit HubEditorViewLogic(QObject* parent = nullptr) : QObject(parent) {}

    // A new menu that the caller owns (in QML, the JavaScript engine).
    Q_INVOKABLE brevantix::HubEditorMenu* buildNodeMenu(QObject* editor, QObject* node) const;
    Q_INVOKABLE brevantix::HubEditorMenu* buildRootMenu(QObject* editor) const;
    // True when the project actions go under the tools.
    Q_INVOKABLE bool actionsBelowAt(double toolbarWidth) const { return PlaceToolbarActions(toolbarWidth).Row == 1; }
};

}  // namespace brevantix
