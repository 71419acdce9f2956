/*
 * Drives single hub tree rows through their own setters and triggers and checks what they then
 * report and announce; no page or editor is built. The fixture makes a fresh file or folder row
 * with known defaults, and Reach brings a row to a chosen storage state so that a test can start
 * from there. Signal spies are attached after this preparation, so their counts cover only the
 * step under test. The UI locale is shared by the whole process, so the fixture saves it first and
 * puts it back at the end.
 */
#include <gtest/gtest.h>

#include <QLocale>
#include <QSignalSpy>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/viewmodels/hub/rows/hub_node_view_model.hpp"
#include "tests/app/viewmodels/ui_fixture.hpp"

namespace brevantix::hub_node_test {
namespace {

using State = HubNodeViewModel::StorageState;
using Trigger = HubNodeViewModel::StorageTrigger;

class HubNodeTest : public testkit::UiTest {
protected:
    // SetUiLocale is static, so a changed locale outlives the test. The byte format test ends on
    // de_DE; without this, a later test could get 1,5 KB where it expects 1.5 KB.
    ~HubNodeTest() override { ViewModelBase::SetUiLocale(m_savedLocale); }

    // The length 10 and the Disabled policy differ from the stored node in the RefreshFrom test (5
    // and Allowed), so that test can see each value being taken over.
    static std::unique_ptr<HubNodeViewModel> File(std::optional<QString> source = QStringLiteral("/data/a.txt"),
                                                  std::optional<std::int64_t> length = 10) {
        return std::make_unique<HubNodeViewModel>(Guid::NewGuid(), HubNodeKind::File, QStringLiteral("a.txt"),
                                                  std::move(source), length, HubUploadPolicy::Disabled);
    }
    // Passes a length of 99 that a folder row must drop: the flags test expects an empty size for
    // it.
    static std::unique_ptr<HubNodeViewModel> Folder(std::optional<QString> source = QStringLiteral("/data/photos")) {
        return std::make_unique<HubNodeViewModel>(Guid::NewGuid(), HubNodeKind::Folder, QStringLiteral("photos"),
                                                  std::move(source), 99, HubUploadPolicy::Allowed);
    }
    // Brings a fresh row into `state` through permitted triggers.
    static void Reach(HubNodeViewModel& row, State state) {
        // Expects a row still in Unchecked, as a new one is. Found and Listed are refused there,
        // so Available goes through Check and Loaded goes through Load first. With no default
        // label, a state added later can be caught by the compiler's switch warning.
        switch (state) {
            case State::Unchecked:
                return;
            case State::Checking:
                row.FireStorage(Trigger::Check);
                return;
            case State::Available:
                row.FireStorage(Trigger::Check);
                row.FireStorage(Trigger::Found);
                return;
            case State::LoadingChildren:
                row.FireStorage(Trigger::Load);
                return;
            case State::Loaded:
                row.FireStorage(Trigger::Load);
                row.FireStorage(Trigger::Listed);
                return;
            case State::Unavailable:
                row.FireStorage(Trigger::Failed);
                return;
        }
    }

    // Set while the fixture is constructed, hence before a test body can change the locale.
    QLocale m_savedLocale = ViewModelBase::UiLocale();
};

TEST_F(HubNodeTest, FormatsBytesWithAtMostTwoDecimalsUpToTerabytes) {
    struct Case {
        const char* Locale;
        std::int64_t Bytes;
        const char* Expected;
    };
    // 1,130,000 / 1,048,576 is 1.0776, shown as 1.08. TB is the largest unit, so bigger sizes keep
    // growing in it: 3 << 52 bytes are 12 * 2^50, that is 12 * 1024 = 12288 TB. The de_DE cases
    // change only the decimal separator; 1023 gets no group separator there.
    const std::vector<Case> cases{
        {"C", 0, "0 B"},
        {"C", 1023, "1023 B"},
        {"C", 1024, "1 KB"},
        {"C", 1536, "1.5 KB"},
        {"C", 1'048'575, "1024 KB"},  // 1023.999… rounds up within the unit
        {"C", 1'048'576, "1 MB"},
        {"C", 1'130'000, "1.08 MB"},  // 1.0776…
        {"C", 1'053'818, "1 MB"},     // 1.00499…: below the midpoint
        {"C", 1LL << 50, "1024 TB"},
        {"C", 3LL << 52, "12288 TB"},
        {"de_DE", 1536, "1,5 KB"},
        {"de_DE", 1'130'000, "1,08 MB"},
        {"de_DE", 1023, "1023 B"},
    };
    for (const Case& c : cases) {
        ViewModelBase::SetUiLocale(QLocale(QString::fromLatin1(c.Locale)));
        EXPECT_EQ(HubNodeViewModel::FormatBytes(c.Bytes).toStdString(), c.Expected) << c.Locale << " " << c.Bytes;
    }
}

TEST_F(HubNodeTest, StorageMachineIgnoresAndRefusesAsItsTableSays) {
    // Per state, per trigger (Check, Load, Found, Listed, Failed): the state after firing; "=" ignored (no
    // notification), "x" refused (FireStorage does nothing, no notification).
    struct Row {
        State From;
        std::vector<std::string> Cells;
    };
    const std::vector<Row> table{
        {State::Unchecked, {"Checking", "LoadingChildren", "x", "x", "Unavailable"}},
        {State::Checking, {"=", "LoadingChildren", "Available", "x", "Unavailable"}},
        {State::Available, {"Checking", "LoadingChildren", "x", "x", "Unavailable"}},
        {State::LoadingChildren, {"Checking", "=", "x", "Loaded", "Unavailable"}},
        {State::Loaded, {"Checking", "LoadingChildren", "x", "x", "Unavailable"}},
        {State::Unavailable, {"Checking", "LoadingChildren", "x", "x", "="}},
    };
    for (const Row& row : table) {
        // The cast holds only while Trigger numbers its values from 0 in the order of the columns.
        // A further trigger needs a sixth cell in each row and a higher bound here.
        for (int t = 0; t < 5; ++t) {
            const auto trigger = static_cast<Trigger>(t);
            // A new row for each cell, because an accepted trigger would leave the next one
            // starting from another state.
            auto node = Folder();
            Reach(*node, row.From);
            ASSERT_EQ(node->Storage(), row.From);
            // Attached after Reach, whose own triggers would otherwise be counted too.
            QSignalSpy state(node.get(), &HubNodeViewModel::storageStateChanged);
            QSignalSpy loading(node.get(), &HubNodeViewModel::isLoadingChildrenChanged);
            QSignalSpy broken(node.get(), &HubNodeViewModel::isBrokenMountChanged);
            QSignalSpy missing(node.get(), &HubNodeViewModel::isMissingSourceChanged);
            QSignalSpy tip(node.get(), &HubNodeViewModel::toolTipTextChanged);
            node->FireStorage(trigger);
            const std::string& cell = row.Cells[t];
            const std::string where = std::string(EnumName(row.From)) + " + " + std::string(EnumName(trigger));
            if (cell == "=" || cell == "x") {
                EXPECT_EQ(node->Storage(), row.From) << where;
                EXPECT_EQ(state.count() + loading.count() + broken.count() + missing.count() + tip.count(), 0)
                    << where;
            } else {
                EXPECT_EQ(EnumName(node->Storage()), cell) << where;
                EXPECT_EQ(state.count(), 1) << where;
                EXPECT_EQ(loading.count(), 1) << where;
                EXPECT_EQ(broken.count(), 1) << where;
                // Expected even though a failed folder reports IsMissingSource as false (see the
                // next test): a move announces the whole derived group, not just the values that
                // differ.
                EXPECT_EQ(missing.count(), 1) << where;
                EXPECT_EQ(tip.count(), 1) << where;
            }
        }
    }
}

TEST_F(HubNodeTest, DerivedFlagsFollowKindSourceAndState) {
    auto folder = Folder();
    EXPECT_TRUE(folder->IsRealFolder());
    EXPECT_TRUE(folder->IsStoredMount());
    EXPECT_FALSE(folder->IsNestedLinkedFolder());
    EXPECT_EQ(folder->SizeDisplay(), QString());  // a folder keeps no length
    folder->RefreshMetadata(1234, std::nullopt);
    EXPECT_EQ(folder->SourceLength(), std::nullopt);
    EXPECT_EQ(folder->DateDisplay(), QString());
    folder->FireStorage(Trigger::Failed);
    EXPECT_TRUE(folder->IsBrokenMount());
    EXPECT_FALSE(folder->IsMissingSource());

    // A source of blanks counts as no source, which makes the folder virtual.
    auto virtualFolder = Folder(QStringLiteral("  "));
    EXPECT_TRUE(virtualFolder->IsVirtualFolder());
    EXPECT_FALSE(virtualFolder->IsRealFolder());
    EXPECT_EQ(virtualFolder->SourcePathDisplay(), QString());
    EXPECT_FALSE(virtualFolder->HasRealLocation());
    EXPECT_EQ(virtualFolder->OpenLocationLabel(), QStringLiteral("Open folder in file manager"));

    // An unknown length shows as empty text, not as the 0 B that FormatBytes gives for zero.
    auto file = File(QStringLiteral("/data/a.txt"), std::nullopt);
    EXPECT_EQ(file->SizeDisplay(), QString());
    EXPECT_EQ(file->OpenLocationLabel(), QStringLiteral("Show in File Manager"));
    file->FireStorage(Trigger::Failed);
    EXPECT_TRUE(file->IsMissingSource());

    auto live = File();
    // A live child is addressed by the stored mount above it plus a relative path, while the
    // stored folder below uses its own id and an empty path.
    live->SetIsLiveChildSilently(true);
    live->SetLiveMountNodeId(folder->NodeId());
    live->SetLiveRelativePath(QStringLiteral("sub/a.txt"));
    EXPECT_EQ(live->FolderLocation(), HubFolderLocation(folder->NodeId(), "sub/a.txt"));
    EXPECT_EQ(folder->FolderLocation(), HubFolderLocation(folder->NodeId(), ""));

    file->SetTransferActivity({Guid::NewGuid()});
    EXPECT_EQ(file->TransferActivityText(), QStringLiteral("1 transfer"));
    file->SetTransferActivity({Guid::NewGuid(), Guid::NewGuid(), Guid::NewGuid()});
    EXPECT_EQ(file->TransferActivityText(), QStringLiteral("3 transfers"));
    EXPECT_TRUE(file->HasTransferActivity());
    // An empty list still gives a text, so an empty text cannot serve as the sign of no transfers.
    file->SetTransferActivity({});
    EXPECT_EQ(file->TransferActivityText(), QStringLiteral("0 transfers"));
}

TEST_F(HubNodeTest, ToolTipTakesTheFirstRuleThatApplies) {
    std::unique_ptr<HubNodeViewModel> placeholder(HubNodeViewModel::CreatePlaceholder());
    EXPECT_EQ(placeholder->Name(), QStringLiteral("Loading..."));
    EXPECT_TRUE(placeholder->IsPlaceholder());
    EXPECT_EQ(placeholder->UploadPolicy(), HubUploadPolicy::Disabled);
    placeholder->FireStorage(Trigger::Failed);
    EXPECT_EQ(placeholder->ToolTipText(), QString());

    auto mount = Folder();
    EXPECT_EQ(mount->ToolTipText(), QStringLiteral("/data/photos"));
    QSignalSpy tip(mount.get(), &HubNodeViewModel::toolTipTextChanged);
    // A parent turns the mount into a nested linked folder, which changes the text without a
    // change of state.
    mount->SetParentFolderId(Guid::NewGuid());
    EXPECT_EQ(tip.count(), 1);
    EXPECT_EQ(mount->ToolTipText(), QStringLiteral("Linked folder\n/data/photos"));
    // The unavailable rule wins over the linked folder rule, though the parent is still set.
    mount->FireStorage(Trigger::Failed);
    EXPECT_EQ(mount->ToolTipText(), QStringLiteral("This linked folder is unavailable: /data/photos"));

    auto file = File();
    file->FireStorage(Trigger::Failed);
    EXPECT_EQ(file->ToolTipText(), QStringLiteral("This linked file is unavailable: /data/a.txt"));

    // No source, so with a parent set the virtual folder text applies and not the linked folder
    // one.
    auto virtualFolder = Folder(std::nullopt);
    virtualFolder->SetParentFolderId(Guid::NewGuid());
    EXPECT_TRUE(virtualFolder->ToolTipText().startsWith(QStringLiteral("This is a virtual folder.")));
}

TEST_F(HubNodeTest, RefreshFromKeepsAProbedDateOfAnUnchangedSourceOnly) {
    const DateTimeOffset probed{ParseRoundTrip("2025-05-01T10:00:00.0000000Z").value(), 0};
    const DateTimeOffset saved{ParseRoundTrip("2024-01-01T10:00:00.0000000Z").value(), 0};
    HubVirtualNode node(Guid::NewGuid(), Guid::NewGuid(), std::nullopt, HubNodeKind::File, "a.txt", "/data/a.txt", 0,
                        HubUploadPolicy::Allowed, 5, saved);

    // No date yet: the stored values are taken.
    auto row = File(QStringLiteral("/data/a.txt"), 10);
    row->RefreshFrom(node);
    EXPECT_EQ(row->SourceLength(), 5);
    EXPECT_EQ(row->SourceLastWriteTimeUtc(), saved);
    EXPECT_TRUE(row->IsUploadTarget());

    // Probed facts of the same source stay.
    row->RefreshMetadata(77, probed);
    // The row now has a date, so its length of 77 survives a refresh that carries 5.
    row->RefreshFrom(node);
    EXPECT_EQ(row->SourceLength(), 77);
    EXPECT_EQ(row->SourceLastWriteTimeUtc(), probed);

    // A new source takes the stored ones.
    node.SourcePath = "/data/b.txt";
    QSignalSpy size(row.get(), &HubNodeViewModel::sizeDisplayChanged);
    QSignalSpy nested(row.get(), &HubNodeViewModel::isNestedLinkedFolderChanged);
    row->RefreshFrom(node);
    EXPECT_EQ(row->SourcePath(), QStringLiteral("/data/b.txt"));
    // The probed 77 belonged to the old path, so it must give way to the stored 5.
    EXPECT_EQ(row->SourceLength(), 5);
    EXPECT_EQ(row->SourceLastWriteTimeUtc(), saved);
    EXPECT_GE(size.count(), 1);
    EXPECT_GE(nested.count(), 1);
}

TEST_F(HubNodeTest, ExpandedIsRaisedOncePerOpeningBeforeTheChange) {
    auto row = Folder();
    int raised = 0;
    bool expandedWhenRaised = false;
    QSignalSpy changed(row.get(), &HubNodeViewModel::isExpandedChanged);
    row->Expanded.Add([&](HubNodeViewModel* which) {
        ++raised;
        // No isExpandedChanged has been counted yet at this moment, which shows that Expanded
        // comes first. The flag means this only for the first opening; at the second the spy
        // already holds earlier changes, so the check below comes before it.
        expandedWhenRaised = changed.count() > 0;
        EXPECT_EQ(which, row.get());
    });
    row->SetIsExpanded(true);
    row->SetIsExpanded(true);
    EXPECT_EQ(raised, 1);
    EXPECT_FALSE(expandedWhenRaised);
    EXPECT_EQ(changed.count(), 1);
    row->SetIsExpanded(false);
    EXPECT_EQ(raised, 1);
    row->SetIsExpanded(true);
    EXPECT_EQ(raised, 2);
}

TEST_F(HubNodeTest, EqualValuesNotifyNothing) {
    auto row = Folder();
    QSignalSpy name(row.get(), &HubNodeViewModel::nameChanged);
    QSignalSpy source(row.get(), &HubNodeViewModel::sourcePathDisplayChanged);
    QSignalSpy parent(row.get(), &HubNodeViewModel::parentFolderIdChanged);
    row->SetName(QStringLiteral("photos"));
    row->SetSourcePath(QStringLiteral("/data/photos"));
    row->SetParentFolderId(std::nullopt);
    EXPECT_EQ(name.count() + source.count() + parent.count(), 0);
    row->SetName(QStringLiteral("Photos"));
    EXPECT_EQ(name.count(), 1);
    EXPECT_EQ(row->NameUtf8(), "Photos");
}

// The transfer mark announces the ids, then each of count, flag and text only where it changed.
TEST_F(HubNodeTest, ATransferMarkAnnouncesOnlyWhatChanged) {
    const Guid a = Guid::NewGuid();
    const Guid b = Guid::NewGuid();
    struct Case {
        const char* Fact;
        std::vector<Guid> Before;
        std::vector<Guid> After;
        // ids, count, flag, text
        std::vector<int> Announced;
    };
    // From one transfer to another the count stays 1 and the text stays the same, so just the ids
    // are announced. Ids are compared in order: {a, b} to {b, a} counts as a change.
    const std::vector<Case> cases{
        {"first transfer", {}, {a}, {1, 1, 1, 1}},
        {"same transfer", {a}, {a}, {0, 0, 0, 0}},
        {"another transfer", {a}, {b}, {1, 0, 0, 0}},
        {"a second transfer", {a}, {a, b}, {1, 1, 0, 1}},
        {"the other order", {a, b}, {b, a}, {1, 0, 0, 0}},
        {"none left", {a, b}, {}, {1, 1, 1, 1}},
        {"still none", {}, {}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Fact);
        auto row = File();
        row->SetTransferActivity(c.Before);
        QSignalSpy ids(row.get(), &HubNodeViewModel::activeTransferIdsChanged);
        QSignalSpy count(row.get(), &HubNodeViewModel::activeTransferCountChanged);
        QSignalSpy flag(row.get(), &HubNodeViewModel::hasTransferActivityChanged);
        QSignalSpy text(row.get(), &HubNodeViewModel::transferActivityTextChanged);
        row->SetTransferActivity(c.After);
        // The extra parentheses keep the macro from splitting the braced list at its commas.
        EXPECT_EQ((std::vector<int>{static_cast<int>(ids.count()), static_cast<int>(count.count()),
                                    static_cast<int>(flag.count()), static_cast<int>(text.count())}),
                  c.Announced);
        EXPECT_EQ(row->ActiveTransferIds(), c.After);
    }
}

}  // namespace
}  // namespace brevantix::hub_node_test
