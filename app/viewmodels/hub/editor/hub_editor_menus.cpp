/*
 * Builds the context menus of the project editor's tree as lists of texts and actions, and picks
 * the place of the toolbar's actions for a width. Both builders first bring the editor's selection
 * in line with what was clicked, because many entries run their command without naming a node. The
 * actions hold guarded pointers and fetch their command at click time, so an entry whose editor or
 * row has gone does nothing. HubEditorViewLogic casts the view's plain objects to the expected
 * types and hands the new menu over.
 */
#include "app/viewmodels/hub/editor/hub_editor_menus.hpp"

#include <QVariant>

#include "app/viewmodels/hub/editor/hub_project_editor_view_model.hpp"
#include "app/viewmodels/hub/rows/hub_node_view_model.hpp"

namespace brevantix {

// The action must not be empty: IsSeparator tests only the action, so an item without one would
// count as a separator despite its text.
void HubEditorMenu::AddItem(QString text, std::function<void()> action) {
    m_entries.push_back(Entry{std::move(text), std::move(action)});
}

// Does not prevent a separator at the end, so a caller adds one only where an item is sure to
// follow, as both builders below do.
void HubEditorMenu::AddSeparator() {
    if (m_entries.empty() || m_entries.back().IsSeparator()) return;
    m_entries.push_back(Entry{});
}

std::vector<std::string> HubEditorMenu::Texts() const {
    std::vector<std::string> texts;
    for (const Entry& entry : m_entries) texts.push_back(entry.IsSeparator() ? "-" : entry.Text.toStdString());
    return texts;
}

// Gives an empty string for a separator as well as for an index out of range; isSeparatorAt tells
// the two apart.
QString HubEditorMenu::textAt(int index) const {
    return index >= 0 && index < count() ? m_entries[static_cast<std::size_t>(index)].Text : QString();
}

bool HubEditorMenu::isSeparatorAt(int index) const {
    return index >= 0 && index < count() && m_entries[static_cast<std::size_t>(index)].IsSeparator();
}

void HubEditorMenu::trigger(int index) const {
    if (index < 0 || index >= count()) return;
    // A copy: the action may drop this menu.
    const std::function<void()> action = m_entries[static_cast<std::size_t>(index)].Action;
    if (action) action();
}

namespace {

// A command of the editor (or of its access rules) run with `parameter` while its owner lives.
template <class Owner>
std::function<void()> MenuCommandAction(QPointer<Owner> editor, CommandBase* (Owner::*command)(),
                                        QPointer<HubNodeViewModel> parameter = {}, bool withNode = false) {
    // Both pointers are QPointers held by value, so they turn null when their object is destroyed
    // while the menu is open.
    return [editor, command, parameter, withNode] {
        if (!editor) return;
        // withNode separates a command that takes no node, where a null parameter is normal, from
        // one whose row has been destroyed since the menu was built.
        if (withNode && !parameter) return;
        CommandBase* run = (editor.data()->*command)();
        run->execute(withNode ? QVariant::fromValue<QObject*>(parameter.data()) : QVariant());
    };
}

}  // namespace

std::unique_ptr<HubEditorMenu> BuildNodeMenu(HubProjectEditorViewModel* editor, HubNodeViewModel* node) {
    auto menu = std::make_unique<HubEditorMenu>();
    if (!editor || !node) return menu;
    // Comes before any entry is added: linking, new folder and delete get no node passed, and the
    // upload check further down reads the selection. The comparison avoids setting a node that is
    // already selected.
    if (editor->SelectedNode() != node) editor->SetSelectedNode(node);

    const QPointer<HubProjectEditorViewModel> owner(editor);
    const QPointer<HubNodeViewModel> row(node);
    using Editor = HubProjectEditorViewModel;
    // Only virtual folders get these entries; a real folder fails the second test and a file the
    // first.
    if (node->IsFolder() && !node->IsRealFolder()) {
        menu->AddItem(QStringLiteral("Link Files Here"), MenuCommandAction(owner, &Editor::AddFilesCommand));
        menu->AddItem(QStringLiteral("Link Folders Here"), MenuCommandAction(owner, &Editor::AddFoldersCommand));
        menu->AddItem(QStringLiteral("New Virtual Folder Here"), MenuCommandAction(owner, &Editor::NewVirtualFolderCommand));
        // The rename entry always follows, so this separator never ends the menu.
        menu->AddSeparator();
    }
    menu->AddItem(QStringLiteral("Virtual Rename"), MenuCommandAction(owner, &Editor::BeginRenameCommand, row, true));
    if (node->IsFolder()) {
        // The text is fixed when the menu is built, while the action flips whatever state the row
        // has at the click.
        menu->AddItem(node->IsExpanded() ? QStringLiteral("Collapse") : QStringLiteral("Expand"), [row] {
            if (row) row->SetIsExpanded(!row->IsExpanded());
        });
    }
    if (editor->Profile().Profile() == WindowPresentationProfile::Desktop && node->HasRealLocation()) {
        menu->AddItem(node->OpenLocationLabel(), MenuCommandAction(owner, &Editor::OpenLocationCommand, row, true));
    }
    if (!node->IsLiveChild()) {
        menu->AddItem(QStringLiteral("Delete"), MenuCommandAction(owner, &Editor::DeleteSelectionCommand));
    }
    // Read after the selection above, so they see this row as selected.
    if (editor->SelectedCanToggleUploads()) {
        menu->AddSeparator();
        // Guarded by a pointer to the access object itself rather than to the editor, since the
        // command belongs to that object.
        menu->AddItem(editor->Access().UploadToggleText(),
                      MenuCommandAction(QPointer<HubProjectAccessViewModel>(&editor->Access()),
                                        &HubProjectAccessViewModel::ToggleUploadFolderCommand));
    }
    return menu;
}

std::unique_ptr<HubEditorMenu> BuildRootMenu(HubProjectEditorViewModel* editor) {
    auto menu = std::make_unique<HubEditorMenu>();
    if (!editor) return menu;
    // Runs at once, when the menu is built, not when an entry is clicked; opening the menu and
    // dismissing it still clears the selection.
    editor->ClearSelectionCommand()->execute();

    const QPointer<HubProjectEditorViewModel> owner(editor);
    using Editor = HubProjectEditorViewModel;
    menu->AddItem(QStringLiteral("Link Files"), MenuCommandAction(owner, &Editor::AddFilesCommand));
    menu->AddItem(QStringLiteral("Link Folders"), MenuCommandAction(owner, &Editor::AddFoldersCommand));
    menu->AddItem(QStringLiteral("New Virtual Folder"), MenuCommandAction(owner, &Editor::NewVirtualFolderCommand));
    menu->AddSeparator();
    menu->AddItem(QStringLiteral("Expand All"), MenuCommandAction(owner, &Editor::ExpandAllCommand));
    menu->AddItem(QStringLiteral("Collapse All"), MenuCommandAction(owner, &Editor::CollapseAllCommand));
    menu->AddSeparator();
    menu->AddItem(QStringLiteral("Refresh"), MenuCommandAction(owner, &Editor::RefreshCommand));
    return menu;
}

// The limit itself counts as wide: 519 gives row 1, column 0, span 2, while 520 gives row 0,
// column 1, span 1.
HubToolbarActionsPlace PlaceToolbarActions(double toolbarWidth) {
    if (toolbarWidth < kToolbarReflowWidth) return HubToolbarActionsPlace{1, 0, 2};
    return HubToolbarActionsPlace{0, 1, 1};
}

// qobject_cast gives null for a null object or one of another type, and the builder answers that
// with an empty menu, so the result is never null. The menu has no parent, which lets the QML
// engine take ownership of it.
HubEditorMenu* HubEditorViewLogic::buildNodeMenu(QObject* editor, QObject* node) const {
    return BuildNodeMenu(qobject_cast<HubProjectEditorViewModel*>(editor), qobject_cast<HubNodeViewModel*>(node))
        .release();
}

HubEditorMenu* HubEditorViewLogic::buildRootMenu(QObject* editor) const {
    return BuildRootMenu(qobject_cast<HubProjectEditorViewModel*>(editor)).release();
}

}  // namespace brevantix
