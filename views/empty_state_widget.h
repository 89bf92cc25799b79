#pragma once

#include "views/logic/symbol.h"

#include <QWidget>

class QHBoxLayout;
class QLabel;
class QPushButton;

// A centred placeholder: a large icon, a title, a description and at most one button.
class EmptyStateWidget : public QWidget {
    Q_OBJECT
public:
    explicit EmptyStateWidget(QWidget* parent = nullptr);

    void setContent(Symbol symbol, const QString& title, const QString& description);
    // Shows a button with this text (made on first use); an empty text hides it.
    void setButtonText(const QString& text);

    QString title() const;
    QString description() const;
    Symbol symbol() const { return m_symbol; }
    // Nothing until a button text is set.
    QPushButton* button() const { return m_button; }

Q_SIGNALS:
    void buttonClicked();

protected:
    void changeEvent(QEvent* event) override;

private:
    void updateIcon();

    Symbol m_symbol = Symbol::trayFull;
    QLabel* m_icon;
    QLabel* m_title;
    QLabel* m_description;
    QPushButton* m_button = nullptr;
    QHBoxLayout* m_buttonRow;
};
