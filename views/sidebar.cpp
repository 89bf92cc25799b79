#include "views/sidebar.h"

#include "controller/app_controller.h"
#include "views/job_delegates.h"
#include "views/logic/row_pieces.h"
#include "views/logic/text_util.h"
#include "views/plain_label.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

constexpr int kSectionRole = Qt::UserRole + 1; // int(DownloadSection::Case), on section rows
constexpr int kQueueRole = Qt::UserRole + 2;   // the queue name, on queue rows

QColor secondaryColor(const QWidget* w) { return w->palette().color(QPalette::PlaceholderText); }

QTreeWidgetItem* groupItem(QTreeWidget* tree, const QString& title)
{
    auto* item = new QTreeWidgetItem(tree, {title});
    item->setFlags(Qt::ItemIsEnabled);
    QFont f = tree->font();
    f.setWeight(QFont::DemiBold);
    item->setFont(0, JobFonts::caption(f));
    item->setForeground(0, secondaryColor(tree));
    return item;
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

    m_tree = new QTreeWidget(this);
    m_tree->setObjectName(QStringLiteral("sidebar"));
    m_tree->setAccessibleName(QStringLiteral("下载分类与队列"));
    m_tree->setColumnCount(2);
    m_tree->setHeaderHidden(true);
    m_tree->setRootIsDecorated(true);
    m_tree->setIndentation(12);
    m_tree->setFrameShape(QFrame::NoFrame);
    m_tree->setSelectionMode(QAbstractItemView::SingleSelection);
    m_tree->setExpandsOnDoubleClick(false);
    m_tree->setIconSize(QSize(16, 16));
    m_tree->header()->setAccessibleName(QStringLiteral("侧边栏列标题"));
    m_tree->header()->setStretchLastSection(false);
    m_tree->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    m_tree->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    m_tree->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QPalette treePalette = m_tree->palette();
    treePalette.setColor(QPalette::Base, treePalette.color(QPalette::Window));
    m_tree->setPalette(treePalette);
    layout->addWidget(m_tree, 1);

    const QColor iconColor = palette().color(QPalette::Highlight);
    auto addSection = [&](QTreeWidgetItem* parentItem, DownloadSection s) {
        auto* item = new QTreeWidgetItem(parentItem, {s.title()});
        item->setIcon(0, IconProvider::icon(s.symbol(), iconColor));
        item->setData(0, kSectionRole, int(DownloadSection::Case(s)));
        item->setData(0, Qt::AccessibleTextRole, s.title());
        item->setForeground(1, secondaryColor(this));
        item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
        m_sectionItems.append(item);
        return item;
    };

    m_downloads = groupItem(m_tree, QStringLiteral("下载"));
    for (auto s : {DownloadSection::all, DownloadSection::active, DownloadSection::completed, DownloadSection::failed})
        addSection(m_downloads, s);
    m_types = groupItem(m_tree, QStringLiteral("文件类型"));
    for (auto s : {DownloadSection::video, DownloadSection::audio, DownloadSection::image, DownloadSection::document,
                   DownloadSection::archive, DownloadSection::other})
        addSection(m_types, s);
    m_queues = groupItem(m_tree, QStringLiteral("下载队列"));
    m_allQueues = new QTreeWidgetItem(m_queues, {QStringLiteral("所有队列")});
    m_allQueues->setFlags(Qt::ItemIsEnabled);
    m_allQueues->setData(0, Qt::AccessibleTextRole, QStringLiteral("所有队列"));
    m_downloads->setExpanded(true);
    m_types->setExpanded(false);
    m_queues->setExpanded(false);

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

    connect(m_tree, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) { onCurrentItemChanged(item); });
    connect(m_tree, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item) { onItemClicked(item); });
    // Return on a queue row (or a double click) chooses it too, so the keyboard reaches every
    // queue. Choosing a queue twice changes nothing; the groups open with the arrow keys.
    connect(m_tree, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem* item) {
        if (item && item->parent() == m_queues)
            onItemClicked(item);
    });

    m_refreshTimer.setSingleShot(true);
    m_refreshTimer.setInterval(100);
    connect(&m_refreshTimer, &QTimer::timeout, this, &Sidebar::refresh);
    for (auto signal : {&AppController::jobsChanged, &AppController::pausedQueuesChanged})
        connect(&m_controller, signal, this, &Sidebar::scheduleRefresh);
    connect(&m_controller, &AppController::bridgeStatusChanged, this, &Sidebar::updateStatus);

    setSection(DownloadSection::all);
    refresh();
    updateStatus();
}

void Sidebar::scheduleRefresh()
{
    if (!m_refreshTimer.isActive())
        m_refreshTimer.start();
}

void Sidebar::refresh()
{
    m_refreshTimer.stop();
    updateCounts();
    rebuildQueues();
}

QTreeWidgetItem* Sidebar::sectionItem(DownloadSection section) const { return m_sectionItems.value(int(DownloadSection::Case(section))); }

QTreeWidgetItem* Sidebar::queueItem(const QString& name) const
{
    for (int i = 1; i < m_queues->childCount(); ++i)
        if (m_queues->child(i)->data(0, kQueueRole).toString() == name)
            return m_queues->child(i);
    return nullptr;
}

QToolButton* Sidebar::queueButton(const QString& name) const
{
    QTreeWidgetItem* item = queueItem(name);
    return item ? qobject_cast<QToolButton*>(m_tree->itemWidget(item, 1)) : nullptr;
}

void Sidebar::updateCounts()
{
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
        QTreeWidgetItem* item = m_sectionItems[i];
        if (item->text(1) != text) {
            item->setText(1, text);
            item->setData(0, Qt::AccessibleTextRole, item->text(0) + QStringLiteral("，") + text + QStringLiteral(" 个任务"));
        }
    }
}

void Sidebar::rebuildQueues()
{
    const QStringList names = m_controller.queueNames();
    const QSet<QString>& paused = m_controller.pausedQueues();
    if (names != m_queueNames) {
        m_queueNames = names;
        while (m_queues->childCount() > 1)
            delete m_queues->takeChild(1);
        for (const QString& name : names) {
            auto* item = new QTreeWidgetItem(m_queues, {name});
            item->setFlags(Qt::ItemIsEnabled);
            item->setData(0, kQueueRole, name);
            item->setData(0, Qt::AccessibleTextRole, name);
            auto* button = new QToolButton(m_tree);
            button->setAutoRaise(true);
            button->setIconSize(QSize(12, 12));
            button->setProperty("queueName", name);
            connect(button, &QToolButton::clicked, this, [this, name] { m_controller.toggleQueue(name); });
            m_tree->setItemWidget(item, 1, button);
        }
        m_pausedShown.clear();
    }
    for (const QString& name : names) {
        QToolButton* button = queueButton(name);
        const bool isPaused = paused.contains(name);
        if (!button || (button->property("shown").toBool() && m_pausedShown.contains(name) == isPaused))
            continue;
        const QueueToggle toggle = queueToggle(name, isPaused);
        button->setIcon(IconProvider::icon(toggle.symbol, palette().color(QPalette::ButtonText)));
        button->setToolTip(TextUtil::plainToolTip(toggle.toolTip));
        button->setAccessibleName(toggle.accessibleName);
        button->setProperty("paused", isPaused);
        button->setProperty("shown", true);
        if (isPaused)
            m_pausedShown.insert(name);
        else
            m_pausedShown.remove(name);
    }
    updateQueueFonts();
}

void Sidebar::updateQueueFonts()
{
    auto styled = [this](QTreeWidgetItem* item, bool chosen) {
        QFont f = m_tree->font();
        f.setWeight(chosen ? QFont::DemiBold : QFont::Normal);
        item->setFont(0, f);
    };
    styled(m_allQueues, !m_queueFilter);
    for (int i = 1; i < m_queues->childCount(); ++i) {
        QTreeWidgetItem* item = m_queues->child(i);
        styled(item, m_queueFilter && *m_queueFilter == item->data(0, kQueueRole).toString());
    }
}

void Sidebar::updateStatus()
{
    const QString status = m_controller.bridgeStatus();
    const bool ready = BridgeStatusLine::isReady(status);
    const QColor color = ready ? tintColor(StateTint::green, palette()) : secondaryColor(this);
    m_statusText->setText(BridgeStatusLine::title(status));
    QPalette p = m_statusText->palette();
    p.setColor(QPalette::WindowText, color);
    m_statusText->setPalette(p);
    m_statusIcon->setPixmap(IconProvider::pixmap(Symbol::circleFill, color, 10, devicePixelRatioF()));
    const QString tip = TextUtil::plainToolTip(BridgeStatusLine::toolTip(status));
    m_statusText->setToolTip(tip);
    m_statusIcon->setToolTip(tip);
    m_statusText->setAccessibleName(BridgeStatusLine::title(status));
    m_statusText->setAccessibleDescription(BridgeStatusLine::toolTip(status));
}

void Sidebar::setSection(const std::optional<DownloadSection>& section)
{
    m_section = section;
    m_settingSection = true;
    if (section)
        m_tree->setCurrentItem(sectionItem(*section));
    else
        m_tree->setCurrentItem(nullptr);
    m_settingSection = false;
}

void Sidebar::setQueueFilter(const std::optional<QString>& queue)
{
    m_queueFilter = queue;
    updateQueueFonts();
}

void Sidebar::onCurrentItemChanged(QTreeWidgetItem* item)
{
    if (m_settingSection || !item)
        return;
    const QVariant data = item->data(0, kSectionRole);
    if (!data.isValid())
        return;
    const DownloadSection section(DownloadSection::Case(data.toInt()));
    if (m_section == section)
        return;
    m_section = section;
    Q_EMIT sectionChosen(section);
}

void Sidebar::onItemClicked(QTreeWidgetItem* item)
{
    if (item == m_downloads || item == m_types || item == m_queues) {
        item->setExpanded(!item->isExpanded());
        return;
    }
    if (item == m_allQueues) {
        setQueueFilter(std::nullopt);
        Q_EMIT queueFilterChosen(std::nullopt);
        return;
    }
    const QVariant queue = item->data(0, kQueueRole);
    if (queue.isValid()) {
        setQueueFilter(queue.toString());
        Q_EMIT queueFilterChosen(queue.toString());
    }
}
