#pragma once

#include "views/logic/window_rules.h"

#include <QSortFilterProxyModel>

class JobListModel;

// The jobs the window's section, queue and search keep, in the controller's order. Never sorts.
class JobFilterProxy : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit JobFilterProxy(JobListModel* source, QObject* parent = nullptr);

    const JobFilter& filter() const { return m_filter; }
    void setFilter(const JobFilter& filter);

    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

Q_SIGNALS:
    // Around a change of the filter.
    void aboutToRefilter();
    void refiltered();

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    JobListModel* m_source;
    JobFilter m_filter;
};
