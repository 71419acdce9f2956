#pragma once
// The project editor's side of the Quick Test runner (the context property "HubEditorHarness"): the real editor over
// a project saved in a migrated temporary database, whose linked files and folders are temporary trees on disk (one
// linked folder removed after linking), with scripted dialogs, and a way to hold the "expand all" walk at its first
// yield so that its busy line stays up.
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>

namespace brevantix {

class HubProjectEditorViewModel;

class HubEditorHarness final : public QObject {
    Q_OBJECT

public:
    struct State;

    explicit HubEditorHarness(QObject* parent = nullptr);
    ~HubEditorHarness() override;

    // A new editor over a fresh project: "mixed" (every kind of row, a member ann with a rule that shows her only
    // "Shared"), "screenshot" (the same with a folder Private that ann may not see and the rest open to everyone),
    // "long" (70 empty virtual folders, 121 files, one with a long name), "gestures" (the virtual folders Inbox,
    // Projects/Alpha/Drafts and Archive, a linked file notes.txt), "acl" (restrictive, twelve members, two groups, a
    // Selected rule on the linked folder Shared and one naming no one on the folder Docs) or "empty". The previous
    // editor goes.
    Q_INVOKABLE QObject* open(const QString& sample);
    // No row of the open editor has a probe or listing running.
    Q_INVOKABLE bool settled() const;
    // The open editor's row at a virtual path ("Shared/inner"), or null.
    Q_INVOKABLE QObject* node(const QString& path) const;
    // Sets the editor's drag state: 0 none, 1 a link from outside, 2 a move, 3 refused with `reason`.
    Q_INVOKABLE void setDrag(int state, const QString& reason);
    Q_INVOKABLE void setValidationMessage(const QString& text);
    // Holds the next "expand all" at its first pause until released.
    Q_INVOKABLE void holdExpansion(bool held);
    Q_INVOKABLE void setClipboard(const QString& text);
    // Moves the row's item into the folder's row (null: the root), as a drop does.
    Q_INVOKABLE void moveInto(QObject* node, QObject* folder);
    // Real input through the X server: runs xdotool with `arguments` after giving `window` (a QQuickWindow) the
    // input focus; false when it cannot start. realInputDone() tells when it has ended and realInputFailure()
    // what went wrong (empty when it succeeded).
    Q_INVOKABLE bool realInput(QObject* window, const QStringList& arguments);
    Q_INVOKABLE bool realInputDone() const;
    Q_INVOKABLE QString realInputFailure() const;
    // How many questions the scripted dialogs were asked (each answered yes).
    Q_INVOKABLE int confirmations() const;
    // The paths the sample made on disk begin with this folder.
    Q_INVOKABLE QString diskRoot() const;

    // --- Gestures and drops
    // The open editor stays open beside the ones `open` makes next, until keepOpen is called again.
    Q_INVOKABLE void keepOpen();
    // Raises the editor's two focus requests.
    Q_INVOKABLE void raiseFocusRequests(QObject* editor);
    // The view's drags run through a starter that records them and ends each at once, failing when `fail`.
    Q_INVOKABLE void recordDrags(QObject* view, bool fail);
    // A row's node id as text.
    Q_INVOKABLE QString nodeIdOf(QObject* node) const;
    // The recorded drags: "FORMAT=VALUE ACTIONS" each.
    Q_INVOKABLE QStringList recordedDrags() const;

private:
    std::unique_ptr<State> m_state;
};

}  // namespace brevantix
