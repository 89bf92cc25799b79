/*
 * Shows the first-run and folder-recovery dialog, whose texts, visibility and enabled states all
 * come from FirstRunRules::viewOf. view() reads the controller's folder and pairing-token state
 * into the rules' inputs. refresh() applies the result to every widget and reruns on each
 * controller change that can alter it, so the sheet mirrors current state. Buttons forward to the
 * controller or accept the dialog, and reject() asks the same view whether closing is allowed.
 */
#include "views/first_run_sheet.h"

#include "controller/app_controller.h"
#include "views/sheet_controls.h"
#include "views/logic/text_util.h"
#include "views/plain_label.h"

#include <QApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

using SheetControls::setButtonText;
using TextUtil::plainLabel;

namespace {

QIcon symbolIcon(const QString& symbol, const QStyle* style)
{
    // Only this symbol name gets the download icon; any other gets a question icon. Each uses the
    // theme icon when there is one, else the style's standard icon.
    if (symbol == QLatin1String("arrow.down.to.line.compact"))
        return QIcon::fromTheme(QStringLiteral("emblem-downloads"), style->standardIcon(QStyle::SP_ArrowDown));
    return QIcon::fromTheme(QStringLiteral("dialog-question"), style->standardIcon(QStyle::SP_MessageBoxQuestion));
}

} // namespace

FirstRunSheet::FirstRunSheet(AppController& controller, bool recoveryFlow, QWidget* parent)
    : QDialog(parent), controller_(controller), recoveryFlow_(recoveryFlow)
{
    setWindowTitle(QStringLiteral("Morvane"));
    // With the width fixed, wrapped labels decide the height, which adjustSize in refresh follows.
    setFixedWidth(500);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 28, 28, 28);
    layout->setSpacing(20);

    icon_ = new QLabel(this);
    icon_->setFixedSize(40, 40);
    layout->addWidget(icon_);
    title_ = SheetControls::heading(QString(), this);
    title_->setWordWrap(true);
    layout->addWidget(title_);
    message_ = plainLabel(QString(), this);
    message_->setWordWrap(true);
    SheetControls::makeSecondary(message_);
    layout->addWidget(message_);

    form_ = new QFormLayout;
    form_->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form_->setLabelAlignment(Qt::AlignLeft | Qt::AlignTop);
    locationCaption_ = plainLabel(QString(), this);
    // Level with the first line of the path, which may take two.
    locationCaption_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    location_ = new ElidedLabel(2, Qt::ElideMiddle, this);
    folderButton_ = new QPushButton(this);
    folderButton_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    SheetControls::makePlainButton(folderButton_);
    pairingValue_ = new QPushButton(this);
    pairingValue_->setFlat(true);
    // Flat, left-aligned and unpadded so the code reads as a value in the form column rather than
    // as a button.
    pairingValue_->setStyleSheet(QStringLiteral("text-align: left; padding: 0;"));
    SheetControls::makePlainButton(pairingValue_);
    copyButton_ = new QPushButton(this);
    copyButton_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setButtonText(copyButton_, QStringLiteral("复制配对码"));
    SheetControls::makePlainButton(copyButton_);
    form_->addRow(locationCaption_, location_);
    form_->addRow(QString(), folderButton_);
    form_->addRow(plainLabel(QStringLiteral("浏览器配对码"), this), pairingValue_);
    form_->addRow(QString(), copyButton_);
    layout->addLayout(form_);

    auto* bottom = new QHBoxLayout;
    bottom->addStretch(1);
    bottomButton_ = new QPushButton(this);
    bottomButton_->setAutoDefault(false);
    // Made default directly rather than through auto-default, so Enter presses it.
    bottomButton_->setDefault(true);
    bottom->addWidget(bottomButton_);
    layout->addLayout(bottom);

    connect(folderButton_, &QPushButton::clicked, this, &FirstRunSheet::chooseFolder);
    // The value reads "点击复制", so it copies as the button does.
    connect(pairingValue_, &QPushButton::clicked, &controller_, &AppController::copyPairingToken);
    connect(copyButton_, &QPushButton::clicked, &controller_, &AppController::copyPairingToken);
    connect(bottomButton_, &QPushButton::clicked, this, &QDialog::accept);
    // Each of these four signals can change the rules' view, so each reruns refresh.
    for (auto signal : {&AppController::directoryChanged, &AppController::directoryRecoveryRequiredChanged,
                        &AppController::originalDirectoryChanged, &AppController::pairingTokenChanged})
        connect(&controller_, signal, this, &FirstRunSheet::refresh);
    // Fills the widgets once before any controller signal arrives.
    refresh();
}

FirstRunRules::View FirstRunSheet::view() const
{
    FirstRunRules::Inputs in;
    in.recoveryFlow = recoveryFlow_;
    in.directoryRecoveryRequired = controller_.directoryRecoveryRequired();
    in.originalDirectory = controller_.originalDirectory();
    in.directory = controller_.directory();
    in.directoryRecoveryMessage = controller_.directoryRecoveryMessage();
    in.hasPairingToken = !controller_.pairingToken().isEmpty();
    return FirstRunRules::viewOf(in);
}

void FirstRunSheet::reject()
{
    // Escape and the window's close button both end here, so the sheet stays open until the view
    // says it may close.
    if (!view().closable)
        return;
    QDialog::reject();
}

void FirstRunSheet::chooseFolder()
{
    // The flag is read when the button is pressed.
    controller_.chooseDirectory(std::nullopt, view().useNewDefault);
}

void FirstRunSheet::refresh()
{
    const FirstRunRules::View v = view();
    // The symbol name is kept as a property, since the pixmap alone does not tell which symbol was
    // chosen.
    icon_->setProperty("symbol", v.symbol);
    icon_->setPixmap(symbolIcon(v.symbol, style()).pixmap(36, 36));
    icon_->setAccessibleName(v.title);
    title_->setText(v.title);
    title_->setAccessibleName(v.title);
    message_->setText(v.message);
    locationCaption_->setText(v.locationLabel);
    location_->setText(v.locationValue);
    location_->setToolTipText(v.locationTooltip);
    // Hiding the row hides its label cell with the field and drops its spacing.
    form_->setRowVisible(folderButton_, v.folderButtonShown);
    setButtonText(folderButton_, v.folderButtonTitle);
    form_->setRowVisible(pairingValue_, v.pairingShown);
    form_->setRowVisible(copyButton_, v.pairingShown);
    setButtonText(pairingValue_, v.pairingValue);
    pairingValue_->setEnabled(v.copyEnabled);
    copyButton_->setEnabled(v.copyEnabled);
    setButtonText(bottomButton_, v.bottomTitle);
    bottomButton_->setEnabled(v.bottomEnabled);
    setAccessibleName(v.title);
    // Rows shown or hidden change the natural height; this resizes the dialog to fit at its fixed
    // width.
    adjustSize();
}
