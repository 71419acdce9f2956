/*
 * Splits a header's width between the name, date and size columns and holds the sort order. Date
 * and size have preferred widths, set by splitter drags, and shown widths, which FitColumns
 * derives from them and the viewport; name takes what is left. SetViewportWidth and Resize both
 * end in FitColumns, so the shown widths add up to the viewport. Sort requests pass through SortBy
 * to SetSort, which tells its listeners when the order differs.
 */
#include "app/viewmodels/hub/member/hub_browser_columns_view_model.hpp"

#include <algorithm>
#include <cmath>

namespace brevantix {

namespace {
// Below this viewport the three columns share it equally.
constexpr double kNarrowViewport = 3 * HubBrowserColumnsViewModel::kMinimumWidth;
}  // namespace

HubBrowserColumnsViewModel::HubBrowserColumnsViewModel(QObject* parent) : ViewModelBase(parent) {}

void HubBrowserColumnsViewModel::SetCanSort(bool value) {
    // The three sorted flags depend on CanSort as well as on the key, so their signals go out with
    // it.
    SetField(m_canSort, value, &HubBrowserColumnsViewModel::canSortChanged,
             &HubBrowserColumnsViewModel::isNameSortedChanged, &HubBrowserColumnsViewModel::isDateSortedChanged,
             &HubBrowserColumnsViewModel::isSizeSortedChanged);
}

void HubBrowserColumnsViewModel::SetSort(HubFileSortOptions value) {
    if (m_sort == value) {
        return;
    }
    m_sort = value;
    SortChanged.Raise();
    Notify(&HubBrowserColumnsViewModel::sortChanged);
    Notify(&HubBrowserColumnsViewModel::isNameSortedChanged);
    Notify(&HubBrowserColumnsViewModel::isDateSortedChanged);
    Notify(&HubBrowserColumnsViewModel::isSizeSortedChanged);
    Notify(&HubBrowserColumnsViewModel::sortIndicatorAngleChanged);
}

CommandBase* HubBrowserColumnsViewModel::SortByCommand() {
    return LazyCommand(m_sortByCommand, [this] {
        return new RelayCommand([this](const QVariant& key) { SortBy(key.toInt()); }, {}, this);
    });
}

void HubBrowserColumnsViewModel::SortBy(int key) {
    // The key arrives from QML as a plain integer, and 0 is what QVariant gives for text that is
    // no number; the range check keeps values outside the enumeration from being cast.
    if (key < static_cast<int>(HubFileSortKey::ProjectOrder) || key > static_cast<int>(HubFileSortKey::Size)) {
        return;
    }
    SortBy(static_cast<HubFileSortKey>(key));
}

void HubBrowserColumnsViewModel::SortBy(HubFileSortKey key) {
    if (!m_canSort) {
        return;
    }
    // A second request for the current key flips ascending to descending, a third flips it back,
    // and a new key starts ascending.
    const bool flip = key == m_sort.Key && m_sort.Direction == HubSortDirection::Ascending;
    SetSort({key, flip ? HubSortDirection::Descending : HubSortDirection::Ascending});
}

void HubBrowserColumnsViewModel::SetViewportWidth(double width) {
    if (!std::isfinite(width) || width <= 0 || std::abs(width - m_viewportWidth) < 0.1) {
        return;
    }
    m_viewportWidth = width;
    FitColumns();
}

void HubBrowserColumnsViewModel::Resize(const QString& column, double delta) {
    if (m_viewportWidth < kNarrowViewport || !std::isfinite(delta)) {
        return;
    }
    // Limits a drag so that neither neighbour goes below the minimum. With 364 and 165 the change
    // stays between -348 and 149; the inner max keeps the bounds in order, as std::clamp requires.
    const auto clamped = [delta](double below, double above) {
        return std::clamp(delta, -std::max(below - kMinimumWidth, 0.0), std::max(above - kMinimumWidth, 0.0));
    };
    if (column == QLatin1String("Name")) {
        // Drags start from the shown widths, so a preference that had been squeezed by a small
        // viewport is replaced by what is on screen. Dragging by 20 takes date from 165 to 145,
        // and name gains the 20 in FitColumns.
        m_preferredDateWidth = m_dateWidth - clamped(m_nameWidth, m_dateWidth);
        m_preferredSizeWidth = m_sizeWidth;
    } else if (column == QLatin1String("Date")) {
        // What date gains size loses, so their sum and the name column stay the same.
        const double change = clamped(m_dateWidth, m_sizeWidth);
        m_preferredDateWidth = m_dateWidth + change;
        m_preferredSizeWidth = m_sizeWidth - change;
    } else if (column == QLatin1String("Size")) {
        m_preferredDateWidth = m_dateWidth;
        m_preferredSizeWidth = m_sizeWidth + clamped(m_sizeWidth, m_nameWidth);
    }
    FitColumns();
}

void HubBrowserColumnsViewModel::FitColumns() {
    double name = 0;
    double date = 0;
    double size = 0;
    if (m_viewportWidth < kNarrowViewport) {
        name = date = size = m_viewportWidth / kNarrowViewport * kMinimumWidth;
    } else {
        date = std::max(m_preferredDateWidth, kMinimumWidth);
        size = std::max(m_preferredSizeWidth, kMinimumWidth);
        const double overflow = date + size + kMinimumWidth - m_viewportWidth;
        // The excess is taken from date and size in proportion to their width above the minimum.
        // At viewport 200 with 165 and 96 the overflow is 77 and the spare 229, so date becomes
        // about 114.9, size about 69.1 and name exactly 16.
        if (overflow > 0) {
            const double spare = date + size - 2 * kMinimumWidth;
            // spare > 0 here: date + size > viewport - 16 >= 32.
            const double shrunkDate = date - overflow * (date - kMinimumWidth) / spare;
            size -= overflow * (size - kMinimumWidth) / spare;
            date = shrunkDate;
        }
        name = m_viewportWidth - date - size;
    }
    SetField(m_dateWidth, date, &HubBrowserColumnsViewModel::dateWidthChanged);
    SetField(m_sizeWidth, size, &HubBrowserColumnsViewModel::sizeWidthChanged);
    SetField(m_nameWidth, name, &HubBrowserColumnsViewModel::nameWidthChanged);
}

}  // namespace brevantix
