#pragma once

#include "views/logic/download_section.h"

#include <QTimer>
#include <QWidget>
#include <optional>

class AppController;
class QLabel;
class QToolButton;
class QVBoxLayout;
class SidebarList;
class SidebarRow;

// The left column: the state sections with their counts under the header "下载", the groups
// "文件类型" and "下载队列" (closed at first) with the file-type sections and the queues, each
// queue with its pause/continue button, and the bridge's status line. The section shown stays
// highlighted whatever else is clicked; the queue filter is drawn semibold.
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

    SidebarList* list() const { return m_list; }
    SidebarRow* sectionRow(DownloadSection section) const;
    SidebarRow* typesGroup() const { return m_types; }
    SidebarRow* queuesGroup() const { return m_queues; }
    SidebarRow* allQueuesRow() const { return m_allQueues; }
    // Nothing when no row shows the name.
    SidebarRow* queueRow(const QString& name) const;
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
    void updateQueueRows();
    void updateStatus();
    void chooseSection(DownloadSection section);
    void chooseQueue(const std::optional<QString>& queue);

    AppController& m_controller;
    SidebarList* m_list;
    QVBoxLayout* m_rows;
    SidebarRow* m_types;
    SidebarRow* m_queues;
    SidebarRow* m_allQueues;
    QList<SidebarRow*> m_sectionRows;
    QList<SidebarRow*> m_typeRows;
    QList<SidebarRow*> m_queueRows;
    QLabel* m_statusIcon;
    QLabel* m_statusText;
    std::optional<DownloadSection> m_section = DownloadSection::all;
    std::optional<QString> m_queueFilter;
    QStringList m_queueNames;
    QTimer m_refreshTimer;
};
