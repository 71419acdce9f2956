#include "app/viewmodels/quick_transfer/upload_picker_view_model.hpp"

#include <QSignalSpy>

#include "app/viewmodels/object_list_model.hpp"
#include "tests/app/viewmodels/ui_fixture.hpp"

namespace brevantix {
namespace {

using testkit::PumpUntil;

class UploadPickerTest : public testkit::UiTest {
protected:
    UploadPickerViewModel& Picker() {
        if (!m_picker) {
            m_picker = std::make_unique<UploadPickerViewModel>(
                m_items, [this](const QString& path) { m_removed.push_back(path); }, [this] { ++m_clears; },
                [this]() -> boost::asio::awaitable<void> {
                    ++m_fileBrowses;
                    co_return;
                },
                [this]() -> boost::asio::awaitable<void> {
                    ++m_folderBrowses;
                    co_return;
                },
                Executor());
        }
        return *m_picker;
    }

    ObjectListModel<StagedItem> m_items;
    std::unique_ptr<UploadPickerViewModel> m_picker;
    QStringList m_removed;
    int m_clears = 0;
    int m_fileBrowses = 0;
    int m_folderBrowses = 0;
};

TEST_F(UploadPickerTest, FollowsEveryChangeOfTheOwnersList) {
    m_items.Append(new StagedItem("/home/a.txt"));
    UploadPickerViewModel& picker = Picker();
    EXPECT_TRUE(picker.hasItems());
    EXPECT_FALSE(picker.isEmpty());
    EXPECT_EQ(picker.items(), &m_items);  // shared, not copied

    QSignalSpy hasItems(&picker, &UploadPickerViewModel::hasItemsChanged);
    QSignalSpy isEmpty(&picker, &UploadPickerViewModel::isEmptyChanged);
    m_items.Clear();  // the owner's own change
    EXPECT_FALSE(picker.hasItems());
    EXPECT_TRUE(picker.isEmpty());
    EXPECT_GE(hasItems.count(), 1);
    EXPECT_GE(isEmpty.count(), 1);

    const int before = static_cast<int>(hasItems.count());
    m_items.Append(new StagedItem("/home/dropped"));  // e.g. a drop on the owner's window
    EXPECT_TRUE(picker.hasItems());
    EXPECT_GT(hasItems.count(), before);
    m_items.Append(new StagedItem("/home/second"));
    m_items.RemoveAt(0);
    EXPECT_TRUE(picker.hasItems());
}

TEST_F(UploadPickerTest, CommandsCallTheOwnerAndAreMadeOnce) {
    UploadPickerViewModel& picker = Picker();
    CommandBase* remove = picker.removeItemCommand();
    EXPECT_EQ(picker.removeItemCommand(), remove);

    remove->execute(QString());  // an empty path calls nothing
    remove->execute(QVariant());
    EXPECT_TRUE(m_removed.isEmpty());
    remove->execute(QStringLiteral("/home/a.txt"));
    EXPECT_EQ(m_removed, QStringList{"/home/a.txt"});

    picker.clearCommand()->execute();
    EXPECT_EQ(m_clears, 1);
    picker.browseFilesCommand()->execute();
    picker.browseFoldersCommand()->execute();
    ASSERT_TRUE(PumpUntil([&] { return m_fileBrowses == 1 && m_folderBrowses == 1; }));
    ASSERT_TRUE(PumpUntil([&] { return !picker.browseFilesCommand()->running(); }));

    QSignalSpy placeholder(&picker, &UploadPickerViewModel::placeholderChanged);
    EXPECT_EQ(picker.placeholder(), "Drag & drop files or folders here");
    picker.setPlaceholder(picker.placeholder());
    picker.setPlaceholder("Drop here");
    EXPECT_EQ(placeholder.count(), 1);
}

}  // namespace
}  // namespace brevantix
