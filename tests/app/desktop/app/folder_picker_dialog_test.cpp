// Choosing several folders without a desktop portal: the toolkit's non-native file dialog in directory mode, driven
// through the object names of its parts.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QListView>
#include <QPushButton>

#include "app/desktop/dialogs/folder_picker.hpp"
#include "app/viewmodels/ui_executor.hpp"
#include "engine/core/async/spawn.hpp"
#include "tests/testkit/qt_application.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix {
namespace {

using testkit::PumpUntil;

// Runs the real picker as a task and plays the user: Start launches it, WaitForDialog pumps until
// the dialog shows, then Choose and Press act on its widgets.
class FolderPickerDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        testkit::EnsureApplication<QApplication>();
        // A context that is already current is reused, and m_ui then stays null.
        if (UiContext::Current() == nullptr) {
            m_ui = std::make_unique<UiContext>();
        }
        // Choose waits for exactly three rows, so a folder added here must be counted there too.
        std::filesystem::create_directories(m_root / "one");
        std::filesystem::create_directories(m_root / "two");
        std::filesystem::create_directories(m_root / "three");
    }

    // Returns without waiting for the choice. The caller has to pump events for the dialog to
    // appear and for the task to complete.
    Task<std::vector<std::string>> Start() {
        return SpawnTask(UiContext::Current()->GetExecutor(),
                         FolderPicker::PickFoldersAsync(QStringLiteral("Select folders to upload"), m_root.Path().string(),
                                                        nullptr, QString()),
                         "pick folders");
    }
    // The shown dialog, once its folder is listed.
    static QFileDialog* WaitForDialog() {
        QFileDialog* found = nullptr;
        // The result of the wait is ignored on purpose of the return value: after a timeout the
        // pointer is still null, and the tests assert on that.
        PumpUntil([&] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (widget->objectName() == QLatin1String(FolderPicker::FallbackDialogName) && widget->isVisible()) {
                    found = qobject_cast<QFileDialog*>(widget);
                }
            }
            return found != nullptr;
        });
        return found;
    }
    // Selects the named entries in the dialog's list view.
    static void Choose(QFileDialog* dialog, const QStringList& names) {
        auto* list = dialog->findChild<QListView*>(QStringLiteral("listView"));
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->selectionMode(), QAbstractItemView::ExtendedSelection);
        QAbstractItemModel* model = list->model();
        QModelIndex root = list->rootIndex();
        // The file system model fills in the background, so the root index is fetched anew on each
        // poll. Selecting before all three rows are listed could miss a name.
        ASSERT_TRUE(PumpUntil([&] {
            root = list->rootIndex();
            return model->rowCount(root) == 3;
        }));
        // Drops whatever the dialog had selected itself, so that only the named folders are
        // chosen.
        list->selectionModel()->clearSelection();
        for (int row = 0; row < model->rowCount(root); ++row) {
            const QModelIndex index = model->index(row, 0, root);
            if (names.contains(index.data().toString())) {
                // Select adds to the current selection, so "one" is still marked when "three" is
                // reached.
                list->selectionModel()->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
            }
        }
    }
    static void Press(QFileDialog* dialog, QDialogButtonBox::StandardButton which) {
        auto* box = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
        ASSERT_NE(box, nullptr);
        QPushButton* button = box->button(which);
        ASSERT_NE(button, nullptr);
        // A click on a disabled button does nothing, and the test would then only see the task
        // time out.
        ASSERT_TRUE(button->isEnabled());
        button->click();
    }

    std::unique_ptr<UiContext> m_ui;
    testkit::TempDir m_root;
};

TEST_F(FolderPickerDialogTest, TwoMarkedFoldersAreChosenAndACancelChoosesNone) {
    {
        const Task<std::vector<std::string>> picked = Start();
        QFileDialog* dialog = WaitForDialog();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Select folders to upload"));
        Choose(dialog, {QStringLiteral("one"), QStringLiteral("three")});
        Press(dialog, QDialogButtonBox::Open);
        ASSERT_TRUE(PumpUntil([&] { return picked.IsCompleted(); }));
        std::vector<std::string> chosen = *picked.TryGetResult();
        // Sorted because the order in which the dialog returns the folders is not part of the
        // check.
        std::sort(chosen.begin(), chosen.end());
        EXPECT_EQ(chosen, (std::vector<std::string>{(m_root / "one").string(), (m_root / "three").string()}));
    }
    {
        const Task<std::vector<std::string>> picked = Start();
        QFileDialog* dialog = WaitForDialog();
        ASSERT_NE(dialog, nullptr);
        // A folder is marked before the cancel, so the empty result shows that the selection was
        // discarded and not that there was none.
        Choose(dialog, {QStringLiteral("two")});
        Press(dialog, QDialogButtonBox::Cancel);
        ASSERT_TRUE(PumpUntil([&] { return picked.IsCompleted(); }));
        EXPECT_TRUE(picked.TryGetResult()->empty());
    }
}

}  // namespace
}  // namespace brevantix
