/*
 * Shows a band while the controller reports that the download folder's grant needs recovery. It
 * holds an orange folder icon, a bold headline, a fixed explanation, then either the original
 * folder's path or a note on what a new default means, and a recovery button. The constructor
 * builds the widgets once and connects the button and two controller signals. refresh() then sets
 * visibility, the button title and the path from controller state, so nothing shown is held here.
 * The button's title and the choice it passes to chooseDirectory both come from
 * AlertRules::folderRecoveryButton for the original folder.
 */
#include "views/recovery_banner.h"

#include "controller/app_controller.h"
#include "views/logic/row_pieces.h"
#include "views/logic/symbol.h"
#include "views/logic/text_util.h"
#include "views/logic/alert_rules.h"
#include "views/plain_label.h"
#include "views/sheet_controls.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

RecoveryBanner::RecoveryBanner(AppController& controller, QWidget* parent)
    : QFrame(parent)
    , m_controller(controller)
{
    setObjectName(QStringLiteral("recoveryBanner"));
    // The accessible name repeats the headline text, so assistive tools announce the banner by
    // what it says.
    setAccessibleName(QStringLiteral("原下载目录授权需要恢复"));
    setAutoFillBackground(true);
    // A band of its own height: the job list below takes any extra room.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    // darker(106) divides the window colour's value by 1.06, so a value of 240 becomes about 226.
    // This lets the band stand apart from the content, and setAutoFillBackground above is what
    // makes the Window role paint.
    QPalette p = palette();
    p.setColor(QPalette::Window, p.color(QPalette::Window).darker(106));
    setPalette(p);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(12);
    auto* icon = new QLabel(this);
    // The icon is drawn at 22 logical pixels and scaled by the device pixel ratio, so it stays
    // sharp on high-density screens. It is tinted once, from the palette at construction.
    icon->setPixmap(IconProvider::pixmap(Symbol::folderBadgeQuestionmark, tintColor(StateTint::orange, palette()), 22,
                                         devicePixelRatioF()));
    // Top alignment keeps the icon level with the headline when the texts below it wrap.
    row->addWidget(icon, 0, Qt::AlignTop);

    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    QLabel* headline = TextUtil::plainLabel(QStringLiteral("原下载目录授权需要恢复"), this);
    QFont bold = headline->font();
    bold.setBold(true);
    headline->setFont(bold);
    QFont caption = font();
    // Captions are one point smaller than the banner's font, for example 13 pt becomes 12 pt.
    caption.setPointSizeF(caption.pointSizeF() - 1);
    QLabel* kept = TextUtil::plainLabel(QStringLiteral("任务和断点已保留，下载已暂停。恢复后请手动继续。"), this);
    kept->setFont(caption);
    kept->setForegroundRole(QPalette::PlaceholderText);
    kept->setWordWrap(true);
    m_path = new ElidedLabel(1, Qt::ElideMiddle, this);
    m_path->setFont(caption);
    QSizePolicy pathPolicy = m_path->sizePolicy();
    // With an ignored horizontal policy, a long path cannot widen the banner. The path takes
    // whatever width the column gets and is shortened in the middle.
    pathPolicy.setHorizontalPolicy(QSizePolicy::Ignored);
    m_path->setSizePolicy(pathPolicy);
    m_note = TextUtil::plainLabel(QStringLiteral("新默认目录仅用于新任务；旧路径、断点和暂停状态不变。"), this);
    m_note->setFont(caption);
    m_note->setForegroundRole(QPalette::PlaceholderText);
    m_note->setWordWrap(true);
    column->addWidget(headline);
    column->addWidget(kept);
    column->addWidget(m_path);
    column->addWidget(m_note);
    // Stretch 1 gives the text column all spare width, while the icon and button keep their own
    // size.
    row->addLayout(column, 1);

    m_button = new QPushButton(this);
    // With auto-default off, the button never becomes the button that Return presses when the
    // banner sits inside a dialog.
    m_button->setAutoDefault(false);
    row->addWidget(m_button, 0, Qt::AlignTop);
    connect(m_button, &QPushButton::clicked, this, [this] {
        // The original folder is read when the button is chosen.
        const AlertRules::RecoveryButton rule = AlertRules::folderRecoveryButton(m_controller.originalDirectory());
        // std::nullopt asks for the default folder rather than a task's folder. Compare
        // SettingsSheet::chooseTaskFolder, which passes the task's URL.
        m_controller.chooseDirectory(std::nullopt, rule.useNewDefault);
    });

    // Both signals route to the same refresh(), so a change to either the flag or the folder
    // rewrites every field.
    for (auto signal : {&AppController::directoryRecoveryRequiredChanged, &AppController::originalDirectoryChanged})
        connect(&m_controller, signal, this, &RecoveryBanner::refresh);
    // The first refresh sets visibility and texts before any signal arrives.
    refresh();
}

void RecoveryBanner::refresh()
{
    // Only visibility depends on the flag; the fields below are updated even while the banner is
    // hidden.
    setVisible(m_controller.directoryRecoveryRequired());
    const std::optional<QUrl>& original = m_controller.originalDirectory();
    const AlertRules::RecoveryButton rule = AlertRules::folderRecoveryButton(original);
    // The button shows the escaped title, while assistive tools get the raw title.
    m_button->setText(TextUtil::escapeMnemonic(rule.title));
    m_button->setAccessibleName(rule.title);
    // With no original folder, the path is empty and hidden and the note is shown instead, so
    // exactly one of the two is visible.
    const QString path = original ? original->toLocalFile() : QString();
    m_path->setText(path);
    m_path->setToolTipText(path);
    m_path->setVisible(original.has_value());
    m_note->setVisible(!original.has_value());
}
