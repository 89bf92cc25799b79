/*
 * Shows the selected job's details and commands, or an empty page when no job is chosen or the job
 * has left the controller's list. refresh looks the job up by m_jobID, turns it into an
 * InspectorContent and fills labels, group visibility and button states from it. It runs when the
 * id changes and on jobsChanged or refreshingSourcesChanged; on jobsProgressed it runs only when
 * that job is listed. The queue, schedule and source editors come from their holders' show and are
 * placed into their group boxes. Every command button goes through runCommand.
 */
#include "views/task_inspector.h"

#include "controller/app_controller.h"
#include "views/empty_state_widget.h"
#include "views/logic/inspector_rules.h"
#include "views/logic/text_util.h"
#include "views/plain_label.h"
#include "views/queue_name_editor.h"
#include "views/schedule_editor.h"
#include "views/source_editor.h"

#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

QLabel* makeValueLabel(QWidget* parent)
{
    QLabel* label = TextUtil::plainLabel(QString(), parent);
    label->setWordWrap(true);
    // Values can be selected and copied with the mouse but not edited.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

QGroupBox* group(const QString& title, QWidget* parent)
{
    auto* box = new QGroupBox(title, parent);
    // The title is also the accessible name; section() finds boxes by this title.
    box->setAccessibleName(title);
    return box;
}

void setColor(QWidget* w, const QColor& color)
{
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, color);
    p.setColor(QPalette::Text, color);
    w->setPalette(p);
}

QPushButton* commandButton(const QString& title, QWidget* parent)
{
    // Escaping keeps an '&' in the title from becoming a mnemonic, while the accessible name keeps
    // the raw title. autoDefault off stops a focused button from becoming the default.
    auto* b = new QPushButton(TextUtil::escapeMnemonic(title), parent);
    b->setAccessibleName(title);
    b->setAutoDefault(false);
    return b;
}

} // namespace

TaskInspector::TaskInspector(AppController& controller, QWidget* parent)
    : QWidget(parent)
    , m_controller(controller)
{
    setAccessibleName(QStringLiteral("任务详情"));
    m_stack = new QStackedWidget(this);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_stack);

    m_empty = new EmptyStateWidget(m_stack);
    m_empty->setContent(Symbol::sidebarRight, QStringLiteral("选择一个下载任务"),
                        QStringLiteral("任务的来源、进度和可用操作会显示在这里。"));
    m_stack->addWidget(m_empty);

    m_scroll = new QScrollArea(m_stack);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_stack->addWidget(m_scroll);
    buildForm();

    connect(&m_controller, &AppController::jobsChanged, this, &TaskInspector::refresh);
    // Progress ticks for other jobs are ignored, since they would redraw the form with nothing
    // changed.
    connect(&m_controller, &AppController::jobsProgressed, this, [this](const QList<QUuid>& ids) {
        if (m_jobID && ids.contains(*m_jobID))
            refresh();
    });
    connect(&m_controller, &AppController::refreshingSourcesChanged, this, &TaskInspector::refresh);
    refresh();
}

void TaskInspector::buildForm()
{
    // All groups stack in one column inside the scroll area; setWidget runs last, once the column
    // is filled.
    auto* form = new QWidget(m_scroll);
    auto* column = new QVBoxLayout(form);

    m_task = group(QStringLiteral("任务"), form);
    auto* taskForm = new QFormLayout(m_task);
    m_name = makeValueLabel(m_task);
    m_kind = makeValueLabel(m_task);
    auto* statusRow = new QWidget(m_task);
    auto* statusLayout = new QHBoxLayout(statusRow);
    statusLayout->setContentsMargins(0, 0, 0, 0);
    statusLayout->setSpacing(4);
    m_statusIcon = new QLabel(statusRow);
    m_status = makeValueLabel(statusRow);
    statusLayout->addWidget(m_statusIcon);
    statusLayout->addWidget(m_status, 1);
    taskForm->addRow(QStringLiteral("名称"), m_name);
    taskForm->addRow(QStringLiteral("类型"), m_kind);
    taskForm->addRow(QStringLiteral("状态"), statusRow);
    column->addWidget(m_task);

    m_transfer = group(QStringLiteral("传输"), form);
    m_transferForm = new QFormLayout(m_transfer);
    m_received = makeValueLabel(m_transfer);
    m_total = makeValueLabel(m_transfer);
    m_segmentsTitle = TextUtil::plainLabel(QStringLiteral("分段进度"), m_transfer);
    m_segments = makeValueLabel(m_transfer);
    m_speed = makeValueLabel(m_transfer);
    m_transferForm->addRow(QStringLiteral("已接收"), m_received);
    m_transferForm->addRow(QStringLiteral("总大小"), m_total);
    m_transferForm->addRow(m_segmentsTitle, m_segments);
    m_transferForm->addRow(QStringLiteral("速度"), m_speed);
    column->addWidget(m_transfer);

    m_queue = group(QStringLiteral("队列"), form);
    // Empty layouts for boxes whose editor is added later by refresh.
    new QVBoxLayout(m_queue);
    column->addWidget(m_queue);

    m_schedule = group(QStringLiteral("计划"), form);
    new QVBoxLayout(m_schedule);
    column->addWidget(m_schedule);

    m_source = group(QStringLiteral("来源"), form);
    auto* sourceLayout = new QVBoxLayout(m_source);
    m_sourceText = makeValueLabel(m_source);
    QFont caption = m_sourceText->font();
    // The source is drawn one point smaller, in the placeholder colour.
    caption.setPointSizeF(caption.pointSizeF() - 1);
    m_sourceText->setFont(caption);
    m_sourceText->setForegroundRole(QPalette::PlaceholderText);
    sourceLayout->addWidget(m_sourceText);
    column->addWidget(m_source);

    m_refresh = group(QStringLiteral("更新过期链接"), form);
    new QVBoxLayout(m_refresh);
    column->addWidget(m_refresh);

    m_problem = group(QStringLiteral("需要处理"), form);
    auto* problemLayout = new QHBoxLayout(m_problem);
    m_problemIcon = new QLabel(m_problem);
    m_problemText = makeValueLabel(m_problem);
    // The orange is taken from the palette once, here, for both the icon and the text.
    const QColor orange = tintColor(StateTint::orange, palette());
    m_problemIcon->setPixmap(IconProvider::pixmap(Symbol::exclamationmarkTriangleFill, orange, 16, devicePixelRatioF()));
    setColor(m_problemText, orange);
    problemLayout->addWidget(m_problemIcon, 0, Qt::AlignTop);
    problemLayout->addWidget(m_problemText, 1);
    column->addWidget(m_problem);

    auto* buttons = new QWidget(form);
    auto* grid = new QGridLayout(buttons);
    grid->setContentsMargins(0, 4, 0, 0);
    m_pauseResume = commandButton(QStringLiteral("暂停"), buttons);
    m_reveal = commandButton(QStringLiteral("在访达中显示"), buttons);
    m_moveUp = commandButton(QStringLiteral("提高优先级"), buttons);
    m_moveDown = commandButton(QStringLiteral("降低优先级"), buttons);
    m_open = commandButton(QStringLiteral("打开"), buttons);
    m_remove = commandButton(QStringLiteral("删除"), buttons);
    setColor(m_remove, tintColor(StateTint::red, palette()));
    const QList<QPushButton*> all{m_pauseResume, m_reveal, m_moveUp, m_moveDown, m_open, m_remove};
    for (int i = 0; i < all.size(); ++i) {
        // Two columns in list order: pause and reveal on row 0, up and down on row 1, open and
        // remove on row 2.
        grid->addWidget(all[i], i / 2, i % 2);
        // Each button's pointer is captured so runCommand can tell which one was pressed.
        connect(all[i], &QPushButton::clicked, this, [this, b = all[i]] { runCommand(b); });
    }
    column->addWidget(buttons);
    column->addStretch(1);
    m_scroll->setWidget(form);
}

const DownloadRow* TaskInspector::currentJob() const
{
    // The pointer refers into the controller's list and holds only until that list changes.
    if (!m_jobID)
        return nullptr;
    for (const DownloadRow& job : m_controller.jobs())
        if (job.id == *m_jobID)
            return &job;
    return nullptr;
}

void TaskInspector::setJobID(const std::optional<QUuid>& id)
{
    // The same id again skips the refresh.
    if (m_jobID == id)
        return;
    m_jobID = id;
    refresh();
}

void TaskInspector::refresh()
{
    const DownloadRow* job = currentJob();
    if (!job) {
        // A job that went away takes its editors with it; a later job starts them afresh.
        m_queueEditor.clear();
        m_scheduleEditor.clear();
        m_sourceEditor.clear();
        m_stack->setCurrentWidget(m_empty);
        return;
    }
    const QUuid id = job->id;
    const InspectorContent c = inspectorContent(*job);

    m_name->setText(c.name);
    m_kind->setText(c.kindTitle);
    const QColor tint = tintColor(c.status.tint, palette());
    m_statusIcon->setPixmap(IconProvider::pixmap(c.status.symbol, tint, 14, devicePixelRatioF()));
    m_status->setText(c.status.text);
    setColor(m_status, tint);

    m_received->setText(c.received);
    m_total->setText(c.total);
    m_segmentsTitle->setVisible(c.segments.has_value());
    m_segments->setVisible(c.segments.has_value());
    m_segments->setText(c.segments.value_or(QString()));
    m_speed->setText(c.speed);
    m_sourceText->setText(c.source);

    // An editor is added only if it is not already in this box's layout, so repeated refreshes do
    // not add it twice.
    auto place = [&](QGroupBox* box, QWidget* editor) {
        if (editor->parentWidget() != box || box->layout()->indexOf(editor) < 0)
            box->layout()->addWidget(editor);
    };
    place(m_queue, m_queueEditor.show(id, m_controller, m_queue));
    place(m_schedule, m_scheduleEditor.show(id, m_controller, m_schedule));
    m_schedule->setEnabled(c.scheduleEditable);
    m_refresh->setVisible(c.showsSourceEditor);
    // The source editor exists only while the content asks for it; hiding clears it, so the next
    // showing starts with an empty field.
    if (c.showsSourceEditor)
        place(m_refresh, m_sourceEditor.show(id, m_controller, m_refresh));
    else
        m_sourceEditor.clear();
    m_problem->setVisible(c.problem.has_value());
    m_problemText->setText(c.problem.value_or(QString()));

    m_pauseResume->setText(TextUtil::escapeMnemonic(c.pauseResume.title));
    m_pauseResume->setAccessibleName(c.pauseResume.title);
    m_pauseResume->setEnabled(c.pauseResume.enabled);
    m_reveal->setEnabled(c.revealEnabled);
    // Up is −1 and down is +1, asked of the controller rather than of the content.
    m_moveUp->setEnabled(m_controller.canMove(id, -1));
    m_moveDown->setEnabled(m_controller.canMove(id, 1));
    m_open->setEnabled(c.openEnabled);
    m_stack->setCurrentWidget(m_scroll);
}

void TaskInspector::runCommand(QPushButton* button)
{
    const DownloadRow* found = currentJob();
    if (!found)
        return;
    // Commands change the jobs list; act on a copy.
    const DownloadRow job = *found;
    if (button == m_pauseResume) {
        const PauseResumeAction action = pauseResumeAction(job);
        if (!action.enabled)
            return;
        if (action.resumes)
            m_controller.resume(job.id);
        else
            m_controller.pause(job.id);
    } else if (button == m_reveal) {
        m_controller.reveal(job);
    } else if (button == m_open) {
        m_controller.open(job);
    } else if (button == m_moveUp) {
        m_controller.move(job.id, -1);
    } else if (button == m_moveDown) {
        m_controller.move(job.id, 1);
    } else if (button == m_remove) {
        m_controller.remove(job.id);
    }
}

bool TaskInspector::showsForm() const { return m_stack->currentWidget() == m_scroll; }

QGroupBox* TaskInspector::section(const QString& title) const
{
    // Returns the first box whose title matches, or nullptr.
    for (QGroupBox* box : {m_task, m_transfer, m_queue, m_schedule, m_source, m_refresh, m_problem})
        if (box->title() == title)
            return box;
    return nullptr;
}

QPushButton* TaskInspector::button(const QString& accessibleName) const
{
    for (QPushButton* b : {m_pauseResume, m_reveal, m_moveUp, m_moveDown, m_open, m_remove})
        if (b->accessibleName() == accessibleName)
            return b;
    return nullptr;
}

QLabel* TaskInspector::valueLabel(const QString& rowTitle) const
{
    static const QStringList titles{QStringLiteral("名称"),   QStringLiteral("类型"),     QStringLiteral("状态"),
                                    QStringLiteral("已接收"), QStringLiteral("总大小"),   QStringLiteral("分段进度"),
                                    QStringLiteral("速度"),   QStringLiteral("来源"),     QStringLiteral("需要处理")};
    // Parallel lists: the index of the title picks the label. For example, "速度" is index 6, giving
    // m_speed. "来源" and "需要处理" name group boxes rather than form rows.
    const QList<QLabel*> labels{m_name, m_kind, m_status, m_received, m_total, m_segments, m_speed, m_sourceText,
                                m_problemText};
    const int i = titles.indexOf(rowTitle);
    return i < 0 ? nullptr : labels[i];
}
