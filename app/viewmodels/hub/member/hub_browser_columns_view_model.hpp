#pragma once
// HubBrowserColumnsViewModel: the widths of a hub file browser's three columns (name, last modified, size), fitted
// to the header's width and changed by its two splitters, and the order its listings are requested in.
#include <QtQml/qqmlregistration.h>
#include <QPointer>
#include <QString>

#include "app/utils/hub_row_indentation.hpp"
#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/view_model_base.hpp"
#include "engine/core/event.hpp"
#include "engine/hub/hub_file_list_records.hpp"

namespace brevantix {

// A row's indentation as a QML value (see HubRowIndentation).
class HubRowIndentationValue {
    Q_GADGET
    QML_VALUE_TYPE(hubRowIndentation)
    Q_PROPERTY(double indent READ indent CONSTANT)
    Q_PROPERTY(double expanderSlot READ expanderSlot CONSTANT)
    Q_PROPERTY(double chevronWidth READ chevronWidth CONSTANT)
    Q_PROPERTY(double chevronMargin READ chevronMargin CONSTANT)
    Q_PROPERTY(double nameOffset READ nameOffset CONSTANT)
    Q_PROPERTY(double nameCell READ nameCell CONSTANT)

public:
    HubRowIndentationValue() = default;
    explicit HubRowIndentationValue(const HubRowIndentation& value) : m_value(value) {}

    double indent() const { return m_value.Indent; }
    double expanderSlot() const { return m_value.ExpanderSlot; }
    double chevronWidth() const { return m_value.ChevronWidth; }
    double chevronMargin() const { return m_value.ChevronMargin; }
    double nameOffset() const { return m_value.NameOffset; }
    double nameCell() const { return m_value.NameCell; }

    bool operator==(const HubRowIndentationValue&) const = default;

private:
    HubRowIndentation m_value;
};

// Thread-safety: UI thread only.
class HubBrowserColumnsViewModel : public ViewModelBase {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("created by its owner")
    Q_PROPERTY(double nameWidth READ NameWidth NOTIFY nameWidthChanged)
    Q_PROPERTY(double dateWidth READ DateWidth NOTIFY dateWidthChanged)
    Q_PROPERTY(double sizeWidth READ SizeWidth NOTIFY sizeWidthChanged)
    Q_PROPERTY(bool canSort READ CanSort WRITE SetCanSort NOTIFY canSortChanged)
    Q_PROPERTY(int sortKey READ SortKey NOTIFY sortChanged)
    Q_PROPERTY(bool isNameSorted READ IsNameSorted NOTIFY isNameSortedChanged)
    Q_PROPERTY(bool isDateSorted READ IsDateSorted NOTIFY isDateSortedChanged)
    Q_PROPERTY(bool isSizeSorted READ IsSizeSorted NOTIFY isSizeSortedChanged)
    Q_PROPERTY(double sortIndicatorAngle READ SortIndicatorAngle NOTIFY sortIndicatorAngleChanged)
    Q_PROPERTY(brevantix::CommandBase* sortByCommand READ SortByCommand CONSTANT)

public:
    // The narrowest a column gets.
    static constexpr double kMinimumWidth = 16;

    explicit HubBrowserColumnsViewModel(QObject* parent = nullptr);

    double NameWidth() const { return m_nameWidth; }
    double DateWidth() const { return m_dateWidth; }
    double SizeWidth() const { return m_sizeWidth; }
    bool CanSort() const { return m_canSort; }
    void SetCanSort(bool value);
    HubFileSortOptions Sort() const { return m_sort; }
    void SetSort(HubFileSortOptions value);
    bool IsNameSorted() const { return m_canSort && m_sort.Key == HubFileSortKey::Name; }
    bool IsDateSorted() const { return m_canSort && m_sort.Key == HubFileSortKey::Date; }
    bool IsSizeSorted() const { return m_canSort && m_sort.Key == HubFileSortKey::Size; }
    double SortIndicatorAngle() const { return m_sort.Direction == HubSortDirection::Descending ? 180 : 0; }
    int SortKey() const { return static_cast<int>(m_sort.Key); }

    // Runs SortBy with the key (an integer of HubFileSortKey) as its parameter; created on first use.
    CommandBase* SortByCommand();

    // The width the header is measured with; a width that is not finite and positive, or within 0.1 of the
    // current one, is ignored.
    Q_INVOKABLE void SetViewportWidth(double width);
    // A splitter drag: "Name" between name and date, "Date" between date and size ("Size" widens the size column
    // from the name column).
    Q_INVOKABLE void Resize(const QString& column, double delta);
    // Ascending on a new key, flipping on the current one; nothing unless CanSort.
    Q_INVOKABLE void SortBy(int key);
    void SortBy(HubFileSortKey key);
    // The indentation of a row at `depth` under a Name column `nameWidth` wide in a list with `leftPadding`; the
    // views pass NameWidth so that their binding follows it.
    Q_INVOKABLE brevantix::HubRowIndentationValue indentation(int depth, double nameWidth, double leftPadding) const {
        return HubRowIndentationValue(ComputeHubRowIndentation(depth, nameWidth, leftPadding));
    }
    // Fits the shown widths to the viewport, keeping the preferred widths.
    void FitColumns();

    // Raised when Sort changes, before its property signals.
    Event<> SortChanged;

signals:
    void nameWidthChanged();
    void dateWidthChanged();
    void sizeWidthChanged();
    void canSortChanged();
    void sortChanged();
    void isNameSortedChanged();
    void isDateSortedChanged();
    void isSizeSortedChanged();
    void sortIndicatorAngleChanged();

private:
    double m_viewportWidth = 625;
    double m_preferredDateWidth = 165;
    double m_preferredSizeWidth = 96;
    double m_nameWidth = 364;
    double m_dateWidth = 165;
    double m_sizeWidth = 96;
    bool m_canSort = true;
    HubFileSortOptions m_sort{HubFileSortKey::Name, HubSortDirection::Ascending};
    QPointer<CommandBase> m_sortByCommand;
};

}  // namespace brevantix
