/*
 * Filters JobListModel rows through the current JobFilter without sorting, so visible rows keep
 * the source order. Each filter change is bracketed by aboutToRefilter and refiltered.
 */
#include "views/job_filter_proxy.h"

#include "views/job_list_model.h"

JobFilterProxy::JobFilterProxy(JobListModel* source, QObject* parent) : QSortFilterProxyModel(parent), m_source(source)
{
    // Re-filter rows whose state or title changes (a finished job leaves "进行中").
    setDynamicSortFilter(true);
    setSourceModel(source);
}

void JobFilterProxy::setFilter(const JobFilter& filter)
{
    Q_EMIT aboutToRefilter();
    m_filter = filter;
    invalidateFilter();
    Q_EMIT refiltered();
}

// Does nothing, so a view asking to sort leaves the source order alone.
void JobFilterProxy::sort(int, Qt::SortOrder) {}

bool JobFilterProxy::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const
{
    if (sourceParent.isValid())
        return false;
    return m_filter.accepts(m_source->rowAt(sourceRow));
}
