import QtQuick
import QtQuick.Controls
import QtTest
import Brevantix

// Two-way members as the hub views bind them, over real rows: a toggle, a selector of records and an expander read
// their member one way and write it only on the user's gesture, then show the owner's value again; creating the
// control or replacing its row writes nothing.
Item {
    id: root
    width: 400
    height: 200

    Component {
        id: recursiveToggle
        CheckBox {
            property HubAclPermissionRowViewModel row
            text: "This item and descendants"
            checked: row ? row.isRecursive : false
            onToggled: {
                if (row)
                    row.isRecursive = checked
                checked = Qt.binding(() => row ? row.isRecursive : false)
            }
        }
    }
    Component {
        id: audienceSelector
        ComboBox {
            id: selector
            property HubAclPermissionRowViewModel row
            model: row ? row.audienceChoices : []
            delegate: ItemDelegate {
                required property var modelData
                required property int index
                width: selector.width
                contentItem: Text {
                    text: modelData.label
                    textFormat: Text.PlainText
                }
            }
            displayText: row ? row.selectedAudience.label : ""
            currentIndex: indexOfSelected()
            function indexOfSelected() {
                if (!row)
                    return -1
                var choices = row.audienceChoices
                for (var i = 0; i < choices.length; ++i) {
                    if (choices[i].value === row.selectedAudience.value)
                        return i
                }
                return -1
            }
            onActivated: index => {
                if (row)
                    row.selectedAudience = row.audienceChoices[index]
                currentIndex = Qt.binding(indexOfSelected)
            }
        }
    }
    Component {
        id: expander
        Rectangle {
            property HubNodeViewModel node
            readonly property bool expanded: node ? node.isExpanded : false
            width: 20
            height: 20
            color: "transparent"
            focus: true
            function toggle() {
                if (node)
                    node.isExpanded = !node.isExpanded
            }
            TapHandler { onTapped: parent.toggle() }
            Keys.onRightPressed: if (node && !node.isExpanded) node.isExpanded = true
            Keys.onLeftPressed: if (node && node.isExpanded) node.isExpanded = false
        }
    }

    TestCase {
        name: "HubWriteBack"
        when: windowShown

        function test_a_toggle_writes_once_per_click_and_never_on_creation_or_a_new_row() {
            var row = HubHarness.permissionRow()
            var toggle = createTemporaryObject(recursiveToggle, root, { row: row })
            verify(toggle)
            compare(toggle.checked, true)
            compare(HubHarness.edits(row), 0)

            mouseClick(toggle)
            compare(row.isRecursive, false)
            compare(toggle.checked, false)
            compare(HubHarness.edits(row), 1)

            // A rebuilt row replaces the old one: the toggle shows its value and writes to neither.
            var rebuilt = HubHarness.permissionRow()
            toggle.row = rebuilt
            compare(toggle.checked, true)
            compare(HubHarness.edits(row), 1)
            compare(HubHarness.edits(rebuilt), 0)
            compare(row.isRecursive, false)

            mouseClick(toggle)
            compare(rebuilt.isRecursive, false)
            compare(HubHarness.edits(rebuilt), 1)
            compare(HubHarness.edits(row), 1)
        }

        function test_a_selector_of_records_finds_its_item_by_value_and_writes_the_chosen_record() {
            var row = HubHarness.permissionRow()
            var selector = createTemporaryObject(audienceSelector, root, { row: row })
            verify(selector)
            compare(selector.count, 3)
            compare(selector.currentIndex, 1)
            compare(selector.displayText, "Selected members or groups")
            compare(row.needsSubjects, true)
            compare(HubHarness.edits(row), 0)

            selector.activated(0)
            compare(row.selectedAudience.label, "Everyone")
            compare(row.needsSubjects, false)
            compare(selector.currentIndex, 0)
            compare(HubHarness.edits(row), 1)

            var rebuilt = HubHarness.permissionRow()
            selector.row = rebuilt
            compare(selector.currentIndex, 1)
            compare(HubHarness.edits(rebuilt), 0)
            compare(row.selectedAudience.label, "Everyone")
        }

        function test_an_expander_writes_on_a_click_or_a_key_and_follows_the_owner() {
            var node = HubHarness.folderRow()
            var item = createTemporaryObject(expander, root, { node: node })
            verify(item)
            compare(item.expanded, false)
            compare(HubHarness.expansions(node), 0)

            mouseClick(item)
            compare(node.isExpanded, true)
            compare(HubHarness.expansions(node), 1)

            // The owner collapses it: the expander follows and raises nothing.
            HubHarness.collapse(node)
            compare(item.expanded, false)
            compare(HubHarness.expansions(node), 1)

            item.forceActiveFocus()
            keyClick(Qt.Key_Right)
            compare(node.isExpanded, true)
            compare(HubHarness.expansions(node), 2)
            keyClick(Qt.Key_Right)
            compare(HubHarness.expansions(node), 2)
            keyClick(Qt.Key_Left)
            compare(node.isExpanded, false)

            // A new row for the same place: nothing is written to it.
            var other = HubHarness.folderRow()
            item.node = other
            compare(item.expanded, false)
            compare(HubHarness.expansions(other), 0)
            compare(other.isExpanded, false)
        }
    }
}
