#pragma once

#include "views/logic/download_section.h"

#include <QTimer>
#include <QWidget>
#include <optional>

class AppController;
class QLabel;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;

// The left column: the state sections with their counts, the file types, the queues with a
// pause/continue button each, and the bridge's status line.
class Sidebar : public QWidget {
    Q_OBJECT
public:
    explicit Sidebar(AppController& controller, QWidget* parent = nullptr);

    std::optional<DownloadSection> section() const { return m_section; }
    void setSection(const std::optional<DownloadSection>& section);
    std::optional<QString> queueFilter() const { return m_queueFilter; }
    void setQueueFilter(const std::optional<QString>& queue);

    // Counts and queues follow the controller within this many milliseconds (0: at once).
    void setRefreshInterval(int milliseconds) { m_refreshTimer.setInterval(milliseconds); }
    void refresh();

    QTreeWidget* tree() const { return m_tree; }
    QTreeWidgetItem* sectionItem(DownloadSection section) const;
    QTreeWidgetItem* typesGroup() const { return m_types; }
    QTreeWidgetItem* queuesGroup() const { return m_queues; }
    QTreeWidgetItem* allQueuesItem() const { return m_allQueues; }
    // Nothing when no row shows the name.
    QTreeWidgetItem* queueItem(const QString& name) const;
    QToolButton* queueButton(const QString& name) const;
    QLabel* statusText() const { return m_statusText; }
    QLabel* statusIcon() const { return m_statusIcon; }

Q_SIGNALS:
    void sectionChosen(const std::optional<DownloadSection>& section);
    void queueFilterChosen(const std::optional<QString>& queue);

private:
    void scheduleRefresh();
    void updateCounts();
    void rebuildQueues();
    void updateQueueFonts();
    void updateStatus();
    void onCurrentItemChanged(QTreeWidgetItem* item);
    void onItemClicked(QTreeWidgetItem* item);

    AppController& m_controller;
    QTreeWidget* m_tree;
    QTreeWidgetItem* m_downloads;
    QTreeWidgetItem* m_types;
    QTreeWidgetItem* m_queues;
    QTreeWidgetItem* m_allQueues;
    QList<QTreeWidgetItem*> m_sectionItems;
    QLabel* m_statusIcon;
    QLabel* m_statusText;
    std::optional<DownloadSection> m_section = DownloadSection::all;
    std::optional<QString> m_queueFilter;
    QStringList m_queueNames;
    QSet<QString> m_pausedShown;
    QTimer m_refreshTimer;
    bool m_settingSection = false;
};
