#pragma once
// HubSidebarSplitPanel (QML type in the module Brevantix): stacks its first two children, the projects sidebar's
// joined and own sections, and shares its height between them. A section whose natural height (its implicit height)
// fits in half of the height keeps exactly that and the other takes the rest; when both need more, each gets half.
// Further children are laid out at zero size. A change of either item count re-measures once per burst of changes.
#include <QtQml/qqmlregistration.h>
#include <QQuickItem>
#include <utility>

namespace brevantix {

class HubSidebarSplitPanel : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(double spacing READ Spacing WRITE SetSpacing NOTIFY spacingChanged)
    Q_PROPERTY(int firstSectionItemCount READ FirstSectionItemCount WRITE SetFirstSectionItemCount NOTIFY
                   firstSectionItemCountChanged)
    Q_PROPERTY(int secondSectionItemCount READ SecondSectionItemCount WRITE SetSecondSectionItemCount NOTIFY
                   secondSectionItemCountChanged)

public:
    static constexpr double kDefaultSpacing = 12;

    explicit HubSidebarSplitPanel(QQuickItem* parent = nullptr);

    // The heights of the two sections in `available` (each input counts as at least 0): a need of at most half
    // is kept, the other section takes the rest; both above half get half each.
    static std::pair<double, double> CalculateSections(double available, double firstNeed, double secondNeed);

    double Spacing() const { return m_spacing; }
    void SetSpacing(double value);
    int FirstSectionItemCount() const { return m_firstCount; }
    void SetFirstSectionItemCount(int value);
    int SecondSectionItemCount() const { return m_secondCount; }
    void SetSecondSectionItemCount(int value);
    // How many re-measures the item counts have caused so far.
    int RemeasureCount() const { return m_remeasures; }

signals:
    void spacingChanged();
    void firstSectionItemCountChanged();
    void secondSectionItemCountChanged();

protected:
    void updatePolish() override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

private:
    void ScheduleRemeasure();
    void Watch(QQuickItem* child);

    double m_spacing = kDefaultSpacing;
    int m_firstCount = 0;
    int m_secondCount = 0;
    bool m_remeasurePending = false;
    int m_remeasures = 0;
};

}  // namespace brevantix
