/*
 * Builds the main window's sidebar: a bold title, a scrolling list of rows and the bridge's status
 * line at the bottom. The list holds four status sections, a file-type group that folds open, and
 * a queue group with one row per controller queue. Job and pause changes are merged by a 100 ms
 * single-shot timer into refresh, which recounts the sections and rebuilds queue rows only when
 * the queue names change. Clicks go through chooseSection and chooseQueue, which mark the row and
 * emit; setSection and setQueueFilter only mark, for selections set from outside. sectionRow
 * indexes m_sectionRows by the section's case value, so rows must be appended in case order.
 */
#include "views/sidebar.h"

#include "controller/app_controller.h"
#include "views/job_delegates.h"
#include "views/logic/row_pieces.h"
#include "views/logic/text_util.h"
#include "views/plain_label.h"
#include "views/sidebar_row.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

constexpr int kGroupIndent = 12; // rows inside "文件类型" and "下载队列"

QColor secondaryColor(const QWidget* w) { return w->palette().color(QPalette::PlaceholderText); }

// With a count, the name reads the section title, a full-width comma, the number and " 个任务"; an
// empty count gives the title alone.
QString sectionName(DownloadSection section, const QString& count)
{
    return count.isEmpty() ? section.title() : section.title() + QStringLiteral("，") + count + QStringLiteral(" 个任务");
}

} // namespace

Sidebar::Sidebar(AppController& controller, QWidget* parent) : QWidget(parent), m_controller(controller)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* heading = TextUtil::plainLabel(QStringLiteral("Morvane"), this);
    QFont headingFont = font();
    headingFont.setWeight(QFont::Bold);
    heading->setFont(headingFont);
    heading->setContentsMargins(16, 12, 16, 6);
    layout->addWidget(heading);

    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // The scroll area takes no focus, so Tab goes straight to the rows.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setWidgetResizable(true);
    // No horizontal scrolling; with widgetResizable the list's width follows the viewport.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setAccessibleName(QStringLiteral("侧边栏"));
    m_list = new SidebarList(scroll);
    m_list->setObjectName(QStringLiteral("sidebar"));
    m_list->setAccessibleName(QStringLiteral("下载分类与队列"));
    m_rows = new QVBoxLayout(m_list);
    m_rows->setContentsMargins(0, 0, 0, 8);
    m_rows->setSpacing(0);
    scroll->setWidget(m_list);
    layout->addWidget(scroll, 1);

    auto* downloads = TextUtil::plainLabel(QStringLiteral("下载"), m_list);
    QFont headerFont = JobFonts::caption(font());
    headerFont.setWeight(QFont::DemiBold);
    downloads->setFont(headerFont);
    downloads->setForegroundRole(QPalette::PlaceholderText);
    downloads->setContentsMargins(14, 8, 14, 4);
    m_rows->addWidget(downloads);

    // Every row is registered with the list as focusable, in the order it is added.
    auto addRow = [this](SidebarRow::Kind kind, const QString& title) {
        auto* row = new SidebarRow(kind, title, m_list);
        m_rows->addWidget(row);
        m_list->addFocusable(row);
        return row;
    };
    auto addSection = [&](DownloadSection s) {
        SidebarRow* row = addRow(SidebarRow::Kind::section, s.title());
        row->setSymbol(s.symbol());
        row->setAccessibleName(s.title());
        // The section is captured by value, so each row chooses its own section.
        connect(row, &QAbstractButton::clicked, this, [this, s] { chooseSection(s); });
        m_sectionRows.append(row);
        return row;
    };
    // These four are appended first, so they fill indices 0 to 3, the ones updateCounts reads.
    for (auto s : {DownloadSection::all, DownloadSection::active, DownloadSection::completed, DownloadSection::failed})
        addSection(s);
    m_types = addRow(SidebarRow::Kind::group, QStringLiteral("文件类型"));
    for (auto s : {DownloadSection::video, DownloadSection::audio, DownloadSection::image, DownloadSection::document,
                   DownloadSection::archive, DownloadSection::other}) {
        // Type rows stay hidden until the "文件类型" group is opened.
        SidebarRow* row = addSection(s);
        row->setIndent(kGroupIndent);
        row->hide();
        m_typeRows.append(row);
    }
    m_queues = addRow(SidebarRow::Kind::group, QStringLiteral("下载队列"));
    m_allQueues = addRow(SidebarRow::Kind::queue, QStringLiteral("所有队列"));
    m_allQueues->setIndent(kGroupIndent);
    m_allQueues->hide();
    // This row clears the queue filter: nullopt means every queue.
    connect(m_allQueues, &QAbstractButton::clicked, this, [this] { chooseQueue(std::nullopt); });
    // The stretch stays last; queue rows are inserted just after m_allQueues, above it.
    m_rows->addStretch(1);

    connect(m_types, &SidebarRow::expandedChanged, this, [this](bool open) {
        for (SidebarRow* row : std::as_const(m_typeRows))
            row->setVisible(open);
    });
    // The loop reads m_queueRows when the signal fires, so it covers rows rebuilt later too.
    connect(m_queues, &SidebarRow::expandedChanged, this, [this](bool open) {
        m_allQueues->setVisible(open);
        for (SidebarRow* row : std::as_const(m_queueRows))
            row->setVisible(open);
    });

    // The bridge's status line.
    auto* status = new QWidget(this);
    auto* statusLayout = new QHBoxLayout(status);
    statusLayout->setContentsMargins(16, 12, 16, 12);
    statusLayout->setSpacing(6);
    m_statusIcon = new QLabel(status);
    m_statusText = TextUtil::plainLabel(QString(), status);
    m_statusText->setFont(JobFonts::caption(font()));
    statusLayout->addWidget(m_statusIcon);
    statusLayout->addWidget(m_statusText, 1);
    layout->addWidget(status);

    // A burst of controller changes becomes one refresh 100 ms after the first.
    m_refreshTimer.setSingleShot(true);
    m_refreshTimer.setInterval(100);
    connect(&m_refreshTimer, &QTimer::timeout, this, &Sidebar::refresh);
    for (auto signal : {&AppController::jobsChanged, &AppController::pausedQueuesChanged})
        connect(&m_controller, signal, this, &Sidebar::scheduleRefresh);
    connect(&m_controller, &AppController::bridgeStatusChanged, this, &Sidebar::updateStatus);

    // The "all" section starts selected and is where Tab enters the list; the first refresh runs
    // directly, without the timer.
    setSection(DownloadSection::all);
    m_list->setTabStop(sectionRow(DownloadSection::all));
    refresh();
    updateStatus();
}

void Sidebar::scheduleRefresh()
{
    // The timer is not restarted while it runs, so steady changes still refresh every 100 ms
    // instead of being postponed forever.
    if (!m_refreshTimer.isActive())
        m_refreshTimer.start();
}

void Sidebar::refresh()
{
    // Stopping the timer lets a direct call cancel a pending one.
    m_refreshTimer.stop();
    updateCounts();
    rebuildQueues();
}

// QList::value returns nullptr for an index with no row.
SidebarRow* Sidebar::sectionRow(DownloadSection section) const { return m_sectionRows.value(int(DownloadSection::Case(section))); }

SidebarRow* Sidebar::queueRow(const QString& name) const
{
    // Matched on the raw name in the property, not on the sanitized title shown.
    for (SidebarRow* row : m_queueRows)
        if (row->property("queueName").toString() == name)
            return row;
    return nullptr;
}

QToolButton* Sidebar::queueButton(const QString& name) const
{
    SidebarRow* row = queueRow(name);
    return row ? row->trailingButton() : nullptr;
}

void Sidebar::updateCounts()
{
    // Index 0 counts every job; the else-if chain puts each other job in at most one of active,
    // completed or failed. Three jobs, one in the active section and two completed, give 3, 1, 2,
    // 0.
    int counts[4] = {0, 0, 0, 0};
    for (const auto& job : m_controller.jobs()) {
        ++counts[0];
        if (DownloadSection(DownloadSection::active).includes(job))
            ++counts[1];
        else if (job.state == JobState::completed)
            ++counts[2];
        else if (job.state == JobState::failed)
            ++counts[3];
    }
    for (int i = 0; i < 4; ++i) {
        const QString text = QString::number(counts[i]);
        SidebarRow* row = m_sectionRows[i];
        // Only changed counts update the text and the accessible name.
        if (row->detail() != text) {
            row->setDetail(text);
            // The index turns back into its section, in the same order the rows were appended.
            row->setAccessibleName(sectionName(DownloadSection(DownloadSection::Case(i)), text));
        }
    }
}

void Sidebar::rebuildQueues()
{
    const QStringList names = m_controller.queueNames();
    // Rows are rebuilt only when the names or their order change; pausing a queue only updates the
    // existing rows.
    if (names != m_queueNames) {
        m_queueNames = names;
        qDeleteAll(m_queueRows);
        m_queueRows.clear();
        // Rows go in right after "所有队列", each one after the previous one, keeping the controller's
        // order.
        int at = m_rows->indexOf(m_allQueues) + 1;
        for (const QString& name : names) {
            // Only the title is sanitized; the property, the accessible name and the captured name
            // keep the raw name for lookups and controller calls.
            auto* row = new SidebarRow(SidebarRow::Kind::queue, TextUtil::sanitizeForDisplay(name), m_list);
            row->setIndent(kGroupIndent);
            row->setProperty("queueName", name);
            row->setAccessibleName(name);
            // A new row takes the group's current open state.
            row->setVisible(m_queues->isExpanded());
            connect(row, &QAbstractButton::clicked, this, [this, name] { chooseQueue(name); });
            auto* button = new QToolButton;
            button->setAutoRaise(true);
            button->setIconSize(QSize(12, 12));
            connect(button, &QToolButton::clicked, this, [this, name] { m_controller.toggleQueue(name); });
            row->setTrailingButton(button);
            m_rows->insertWidget(at++, row);
            m_list->addFocusable(row);
            m_list->addFocusable(button);
            m_queueRows.append(row);
        }
        // Tab still reaches the sidebar when the row it stopped at went with its queue.
        if (!m_list->tabStop())
            m_list->setTabStop(m_queues);
    }
    // Runs on every refresh, so selection and pause icons stay current even when no row was
    // rebuilt.
    updateQueueRows();
}

void Sidebar::updateQueueRows()
{
    const QSet<QString>& paused = m_controller.pausedQueues();
    // "所有队列" is selected when no queue filter is set.
    m_allQueues->setSelected(!m_queueFilter);
    for (SidebarRow* row : std::as_const(m_queueRows)) {
        const QString name = row->property("queueName").toString();
        row->setSelected(m_queueFilter && *m_queueFilter == name);
        QToolButton* button = row->trailingButton();
        const bool isPaused = paused.contains(name);
        // The "shown" and "paused" properties remember what the button last drew. A new button has
        // no "shown", so it is drawn on its first pass and then only when its paused state
        // changes.
        if (button->property("shown").toBool() && button->property("paused").toBool() == isPaused)
            continue;
        const QueueToggle toggle = queueToggle(name, isPaused);
        button->setIcon(IconProvider::icon(toggle.symbol, palette().color(QPalette::ButtonText)));
        TextUtil::setPlainToolTip(button, toggle.toolTip);
        button->setAccessibleName(toggle.accessibleName);
        button->setProperty("paused", isPaused);
        button->setProperty("shown", true);
    }
}

void Sidebar::updateStatus()
{
    const QString status = m_controller.bridgeStatus();
    const bool ready = BridgeStatusLine::isReady(status);
    // Green when the bridge is ready, the placeholder colour otherwise, used for both the text and
    // the dot.
    const QColor color = ready ? tintColor(StateTint::green, palette()) : secondaryColor(this);
    m_statusText->setText(BridgeStatusLine::title(status));
    QPalette p = m_statusText->palette();
    p.setColor(QPalette::WindowText, color);
    m_statusText->setPalette(p);
    // Drawn at the screen's device pixel ratio so the 10 px dot stays sharp.
    m_statusIcon->setPixmap(IconProvider::pixmap(Symbol::circleFill, color, 10, devicePixelRatioF()));
    TextUtil::setPlainToolTip(m_statusText, BridgeStatusLine::toolTip(status));
    TextUtil::setPlainToolTip(m_statusIcon, BridgeStatusLine::toolTip(status));
    m_statusText->setAccessibleName(BridgeStatusLine::title(status));
}

void Sidebar::setSection(const std::optional<DownloadSection>& section)
{
    m_section = section;
    for (SidebarRow* row : std::as_const(m_sectionRows))
        row->setSelected(section && row == sectionRow(*section));
}

void Sidebar::setQueueFilter(const std::optional<QString>& queue)
{
    m_queueFilter = queue;
    updateQueueRows();
}

void Sidebar::chooseSection(DownloadSection section)
{
    // Choosing the current section again does nothing and emits nothing; chooseQueue below emits
    // even when the queue is unchanged.
    if (m_section == section)
        return;
    setSection(section);
    Q_EMIT sectionChosen(section);
}

void Sidebar::chooseQueue(const std::optional<QString>& queue)
{
    setQueueFilter(queue);
    Q_EMIT queueFilterChosen(queue);
}
