/*
 * Shows a placeholder held in the middle by stretches above and below: icon, title, description
 * and an optional button. The icon is repainted from the current symbol in the palette's
 * placeholder colour after every content or palette change, so it follows theme switches.
 */
#include "views/empty_state_widget.h"

#include "views/logic/text_util.h"
#include "views/plain_label.h"

#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

EmptyStateWidget::EmptyStateWidget(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(8);
    layout->addStretch(1);
    m_icon = new QLabel(this);
    m_icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_icon);
    m_title = TextUtil::plainLabel(QString(), this);
    m_title->setAlignment(Qt::AlignCenter);
    m_title->setWordWrap(true);
    QFont titleFont = font();
    titleFont.setPointSizeF(titleFont.pointSizeF() + 4);
    titleFont.setWeight(QFont::DemiBold);
    m_title->setFont(titleFont);
    layout->addWidget(m_title);
    m_description = TextUtil::plainLabel(QString(), this);
    m_description->setAlignment(Qt::AlignCenter);
    m_description->setWordWrap(true);
    QPalette secondary = m_description->palette();
    // The description takes the placeholder colour so it reads as secondary to the title.
    secondary.setColor(QPalette::WindowText, secondary.color(QPalette::PlaceholderText));
    m_description->setPalette(secondary);
    layout->addWidget(m_description);
    m_buttonRow = new QHBoxLayout;
    layout->addSpacing(4);
    layout->addLayout(m_buttonRow);
    layout->addStretch(1);
    updateIcon();
}

void EmptyStateWidget::setContent(Symbol symbol, const QString& title, const QString& description)
{
    m_symbol = symbol;
    m_title->setText(title);
    m_description->setText(description);
    setAccessibleName(title);
    setAccessibleDescription(description);
    updateIcon();
}

void EmptyStateWidget::setButtonText(const QString& text)
{
    if (!m_button) {
        // An empty text with no button yet creates nothing, so button() stays null.
        if (text.isEmpty())
            return;
        m_button = new QPushButton(this);
        // Stretches on both sides keep the lone button centred.
        m_buttonRow->addStretch(1);
        m_buttonRow->addWidget(m_button);
        m_buttonRow->addStretch(1);
        connect(m_button, &QPushButton::clicked, this, &EmptyStateWidget::buttonClicked);
    }
    // Escaped so an '&' in the text shows as itself instead of marking a shortcut; the accessible
    // name keeps the raw text.
    m_button->setText(TextUtil::escapeMnemonic(text));
    m_button->setAccessibleName(text);
    m_button->setVisible(!text.isEmpty());
}

QString EmptyStateWidget::title() const { return m_title->text(); }
QString EmptyStateWidget::description() const { return m_description->text(); }

void EmptyStateWidget::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // Without this, a light to dark switch would leave the icon in the old colour.
    if (event->type() == QEvent::PaletteChange)
        updateIcon();
}

void EmptyStateWidget::updateIcon()
{
    // Drawn at 44 px times the device pixel ratio so it stays sharp on high-DPI screens.
    m_icon->setPixmap(IconProvider::pixmap(m_symbol, palette().color(QPalette::PlaceholderText), 44, devicePixelRatioF()));
}
