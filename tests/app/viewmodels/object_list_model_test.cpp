/*
 * Checks that a list model of heap-allocated QObject rows announces each change with the narrowest
 * Qt signal and never with a reset. Rows made by one helper are handed to the model, changed
 * through its methods, then read back by a second helper as batch ids in order, while signal spies
 * count what was emitted. The last case leaves the model out and tests the change signal of a
 * single row object.
 */
#include "app/viewmodels/object_list_model.hpp"

#include <QAbstractItemModelTester>
#include <QPointer>
#include <QSignalSpy>

#include "app/viewmodels/shell/app_toast.hpp"
#include "tests/app/viewmodels/ui_fixture.hpp"

namespace brevantix {
namespace {

using Rows = ObjectListModel<PendingTransferDisplay>;

// The caller gets a bare pointer and must pass it to a model, which then owns the row and deletes
// it on removal.
PendingTransferDisplay* Row(const char* batch) {
    return new PendingTransferDisplay({.BatchId = QString::fromUtf8(batch)});
}

// Reads through data() and the Qt property rather than At(), so the role and the property name are
// tested along with the order.
std::vector<QString> Batches(const Rows& model) {
    std::vector<QString> ids;
    for (int i = 0; i < model.count(); ++i) {
        ids.push_back(model.data(model.index(i), ObjectListModelBase::ItemRole)
                          .value<QObject*>()
                          ->property("batchId")
                          .toString());
    }
    return ids;
}

class ObjectListModelTest : public testkit::UiTest {};

TEST_F(ObjectListModelTest, EveryChangeIsAcceptedByTheModelTesterWithFineGrainedSignals) {
    Rows model;
    // Fatal mode aborts the run as soon as a signal disagrees with the model's contents.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy moved(&model, &QAbstractItemModel::rowsMoved);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QSignalSpy count(&model, &ObjectListModelBase::countChanged);

    model.Append(Row("a"));
    model.Append(Row("b"));
    model.Insert(0, Row("c"));
    model.Insert(99, Row("d"));  // clamped to the end
    EXPECT_EQ(Batches(model), (std::vector<QString>{"c", "a", "b", "d"}));
    EXPECT_EQ(inserted.count(), 4);
    model.AppendRange({Row("e"), Row("f")});  // one range
    model.AppendRange({});
    EXPECT_EQ(Batches(model), (std::vector<QString>{"c", "a", "b", "d", "e", "f"}));
    EXPECT_EQ(inserted.count(), 5);
    ASSERT_TRUE(model.RemoveAt(5));
    ASSERT_TRUE(model.RemoveAt(4));

    // The second argument is the row's final index, unlike the destination in Qt's beginMoveRows,
    // which would be 4 here: c,a,b,d becomes a,b,d,c.
    ASSERT_TRUE(model.Move(0, 3));  // down
    EXPECT_EQ(Batches(model), (std::vector<QString>{"a", "b", "d", "c"}));
    ASSERT_TRUE(model.Move(2, 0));  // up
    EXPECT_EQ(Batches(model), (std::vector<QString>{"d", "a", "b", "c"}));
    EXPECT_EQ(moved.count(), 2);
    // With four rows the last valid target is 3, so 4 is refused and no move is signalled.
    EXPECT_FALSE(model.Move(0, 4));

    QPointer<QObject> gone = model.get(1);
    ASSERT_TRUE(model.RemoveAt(1));
    EXPECT_FALSE(model.RemoveAt(3));
    EXPECT_EQ(Batches(model), (std::vector<QString>{"d", "b", "c"}));
    // No event loop runs here, so deferred deletions have to be flushed by hand before the pointer
    // can be seen to clear.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(gone.isNull()) << "a removed row is deleted";

    model.Clear();
    EXPECT_EQ(model.count(), 0);
    // Three single removals plus one for Clear, which drops its three remaining rows as one range.
    EXPECT_EQ(removed.count(), 2 + 2);
    EXPECT_EQ(reset.count(), 0);
    // Four single inserts, one range, two removals, then one removal and the Clear make 9; moves,
    // refused calls and the empty range add nothing.
    EXPECT_EQ(count.count(), 4 + 1 + 2 + 2);
}

TEST_F(ObjectListModelTest, UpdatedRowKeepsItsIdentity) {
    Rows model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    model.Append(Row("a"));
    model.Append(Row("b"));
    PendingTransferDisplay* second = model.At(1);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);

    second->SetRemoving(true);
    // Changing the row raises no dataChanged by itself; the count of one below comes from this
    // call.
    model.NotifyRowChanged(1);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][0].toModelIndex().row(), 1);
    EXPECT_EQ(changed[0][1].toModelIndex().row(), 1);
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(model.At(1), second);
    EXPECT_EQ(model.indexOf(second), 1);
    EXPECT_EQ(model.Find([](const PendingTransferDisplay& row) { return row.isRemoving(); }), second);
    EXPECT_EQ(model.roleNames().value(ObjectListModelBase::ItemRole), QByteArray("item"));
}

TEST_F(ObjectListModelTest, PendingRowSignalsRemovingOnlyOnChange) {
    PendingTransferDisplay row({.BatchId = "b1", .IsReceiving = true});
    QSignalSpy removing(&row, &PendingTransferDisplay::isRemovingChanged);
    row.SetRemoving(true);
    // Setting the same value again must stay silent, so the count remains 1.
    row.SetRemoving(true);
    EXPECT_EQ(removing.count(), 1);
    row.SetRemoving(false);
    EXPECT_EQ(removing.count(), 2);
    EXPECT_FALSE(row.isSending());
}

}  // namespace
}  // namespace brevantix
