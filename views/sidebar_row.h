#pragma once

#include "views/logic/symbol.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QPointer>
#include <QToolButton>
#include <optional>


// One row of the sidebar's list:
// - a section (symbol, title and an optional count), highlighted while it is the section shown;
// - a group header that opens and closes the rows of its group;
// - a queue row ("所有队列" or a queue's name), semibold while it is the queue filter, with the
//   queue's pause/continue button at its end.
// A row acts on a click, Return, Space and an assistive tool's press; a group also opens with
// the right arrow and closes with the left one. Screen readers meet it as a list item with its
// selected or expanded state, and a queue row offers its button's action as its own.
class SidebarRow : public QAbstractButton {
    Q_OBJECT
public:
    enum class Kind { section, group, queue };
    SidebarRow(Kind kind, const QString& title, QWidget* parent);

    Kind kind() const { return kind_; }
    // Drawn as it is (the button's own text stays empty: an '&' in a queue's name is no mnemonic).
    QString title() const { return title_; }
    void setSymbol(Symbol symbol);
    // The count drawn at the row's end.
    void setDetail(const QString& text);
    QString detail() const { return detail_; }
    // The section shown, or the queue filter.
    void setSelected(bool selected);
    bool isSelected() const { return selected_; }
    // Groups only.
    void setExpanded(bool expanded);
    bool isExpanded() const { return expanded_; }
    void setIndent(int pixels);
    // Queue rows: the button drawn at the row's end, owned by the row.
    void setTrailingButton(QToolButton* button);
    QToolButton* trailingButton() const { return trailing_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void expandedChanged(bool expanded);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    void announce(QAccessible::State changed);
    QFont titleFont() const;

    Kind kind_;
    QString title_;
    std::optional<Symbol> symbol_;
    QString detail_;
    bool selected_ = false;
    bool expanded_ = false;
    bool keyboardFocus_ = false;
    int indent_ = 0;
    QPointer<QToolButton> trailing_;
};

// The sidebar's rows in one flat column. Up and Down (Home, End) move the focus through the
// rows and their buttons that are shown; Tab reaches the column once, at the row that last had
// the focus (at first the one given to setTabStop).
class SidebarList : public QWidget {
    Q_OBJECT
public:
    explicit SidebarList(QWidget* parent = nullptr);
    // Adds `widget` (a row, or a row's button) to the rows the arrows and Tab move through.
    void addFocusable(QWidget* widget);
    void setTabStop(QWidget* widget);
    QWidget* tabStop() const { return tabStop_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QList<QWidget*> shownFocusables() const;

    QList<QPointer<QWidget>> focusables_;
    QPointer<QWidget> tabStop_;
};
