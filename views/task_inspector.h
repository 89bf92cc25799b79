#pragma once

#include "views/editor_slot.h"
#include "views/queue_name_editor.h"
#include "views/schedule_editor.h"
#include "views/source_editor.h"

#include <QUuid>
#include <QWidget>
#include <optional>

class AppController;
class EmptyStateWidget;
class QFormLayout;
class QGroupBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;
struct DownloadRow;

// The details and commands of one job: what it is, how far it has come, its queue and schedule,
// where it came from, an expired link's replacement, the last error and the job commands. It
// keeps no job state: it shows the controller's row for the id it is given, redrawn in place
// whenever the controller's jobs change, and changes jobs only through the controller.
class TaskInspector : public QWidget {
    Q_OBJECT
public:
    explicit TaskInspector(AppController& controller, QWidget* parent = nullptr);

    // The job to show; none (or a job that is gone) shows the empty state.
    void setJobID(const std::optional<QUuid>& id);
    std::optional<QUuid> jobID() const { return m_jobID; }

    // For tests and the screen reader walk.
    bool showsForm() const;
    EmptyStateWidget* emptyState() const { return m_empty; }
    QGroupBox* section(const QString& title) const;
    QPushButton* button(const QString& accessibleName) const;
    QLabel* valueLabel(const QString& rowTitle) const;
    QueueNameEditor* queueEditor() const { return m_queueEditor.editor(); }
    ScheduleEditor* scheduleEditor() const { return m_scheduleEditor.editor(); }
    SourceEditor* sourceEditor() const { return m_sourceEditor.editor(); }

private:
    void refresh();
    void buildForm();
    const DownloadRow* currentJob() const;
    void runCommand(QPushButton* button);

    AppController& m_controller;
    std::optional<QUuid> m_jobID;

    QStackedWidget* m_stack;
    EmptyStateWidget* m_empty;
    QScrollArea* m_scroll;

    QGroupBox* m_task;
    QLabel* m_name;
    QLabel* m_kind;
    QLabel* m_statusIcon;
    QLabel* m_status;
    QGroupBox* m_transfer;
    QFormLayout* m_transferForm;
    QLabel* m_received;
    QLabel* m_total;
    QLabel* m_segmentsTitle;
    QLabel* m_segments;
    QLabel* m_speed;
    QGroupBox* m_queue;
    QGroupBox* m_schedule;
    QGroupBox* m_source;
    QLabel* m_sourceText;
    QGroupBox* m_refresh;
    QGroupBox* m_problem;
    QLabel* m_problemIcon;
    QLabel* m_problemText;
    QPushButton* m_pauseResume;
    QPushButton* m_reveal;
    QPushButton* m_moveUp;
    QPushButton* m_moveDown;
    QPushButton* m_open;
    QPushButton* m_remove;

    EditorSlot<QueueNameEditor> m_queueEditor;
    EditorSlot<ScheduleEditor> m_scheduleEditor;
    EditorSlot<SourceEditor> m_sourceEditor;
};
