#include "views/media_variant_sheet.h"

#include "controller/app_controller.h"
#include "views/logic/variant_rules.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>

using namespace SheetControls;

MediaVariantView::MediaVariantView(AppController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller)
{
    setAccessibleName(QStringLiteral("选择下载清晰度"));
    setFixedWidth(530);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(18);
    layout->addWidget(heading(QStringLiteral("选择下载清晰度"), this));
    title_ = new ElidedLabel(2, Qt::ElideRight, this);
    title_->setObjectName(QStringLiteral("choiceTitle"));
    makeSecondary(title_);
    layout->addWidget(title_);
    layout->addWidget(callout(QStringLiteral("选择清晰度与音轨后开始下载。未取得时长时，文件总大小显示为未知。"), this));

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setMinimumHeight(150);
    scroll->setFixedHeight(230);
    scroll->setAccessibleName(QStringLiteral("清晰度列表"));
    list_ = new QWidget(scroll);
    listLayout_ = new QVBoxLayout(list_);
    listLayout_->setContentsMargins(0, 0, 0, 0);
    listLayout_->setSpacing(0);
    listLayout_->addStretch(1);
    scroll->setWidget(list_);
    layout->addWidget(scroll);
    // In a taller window the texts stay together above the list and the button sits at the foot.
    layout->addStretch(1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_ = button(QStringLiteral("取消"), this);
    cancel_->setObjectName(QStringLiteral("cancelChoice"));
    connect(cancel_, &QPushButton::clicked, this, &MediaVariantView::cancel);
    buttons->addWidget(cancel_);
    layout->addLayout(buttons);

    // Escape answers like "取消" also where the view is embedded in another window.
    auto* escape = new QShortcut(QKeySequence::Cancel, this);
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, &MediaVariantView::cancel);

    // An answer clears the choice and then shows the next waiting one; redrawing once after
    // both keeps the sheet open across that step.
    connect(&controller_, &AppController::mediaSelectionChanged, this, &MediaVariantView::refresh,
            Qt::QueuedConnection);
    refresh();
}

void MediaVariantView::cancel()
{
    if (shown_)
        controller_.chooseVariant(*shown_, std::nullopt);
}

void MediaVariantView::refresh()
{
    const std::optional<MediaSelection>& selection = controller_.mediaSelection();
    if (selection && shown_ == selection->id)
        return;
    // Rows of an earlier choice go; a click already on its way reaches them, not the new rows,
    // and carries the earlier choice's id.
    for (TwoLineButton* row : std::as_const(rows_)) {
        row->hide();
        row->deleteLater();
    }
    rows_.clear();
    if (!selection) {
        shown_.reset();
        title_->setText(QString());
        Q_EMIT choiceGone();
        return;
    }
    shown_ = selection->id;
    title_->setText(selection->title);
    int position = 0;
    for (const tolvern::MediaVariant& variant : selection->variants) {
        auto* row = new TwoLineButton(variant.label, VariantRules::variantDetail(variant), true, list_);
        row->setFlat(true);
        row->setObjectName(QStringLiteral("variant%1").arg(position));
        row->setAccessibleName(VariantRules::variantAccessibleName(variant));
        const QUuid choice = selection->id;
        connect(row, &QPushButton::clicked, this, [this, choice, variant] { controller_.chooseVariant(choice, variant); });
        listLayout_->insertWidget(position, row);
        rows_.append(row);
        ++position;
    }
}

MediaVariantSheet::MediaVariantSheet(AppController& controller, QWidget* parent)
    : LockedSheet(new MediaVariantView(controller), [this] { view_->cancel(); }, parent)
{
    view_ = findChild<MediaVariantView*>();
    setWindowTitle(QStringLiteral("选择下载清晰度"));
    connect(view_, &MediaVariantView::choiceGone, this, [this] { done(QDialog::Accepted); });
    // Opened without a choice, it would be a dialog nobody can close.
    if (!view_->shownChoice())
        QMetaObject::invokeMethod(this, [this] { done(QDialog::Accepted); }, Qt::QueuedConnection);
}
