#pragma once

#include <QAccessible>
#include <QList>
#include <QStringList>

class QWidget;

// What a screen reader announces for an element: its own name, or the text of the element that
// labels it (a form row's label, the buddy) when it has none. A picker's own name is its current
// value, so a picker is announced by its label only.
QString spokenName(QAccessibleInterface* element);

// The accessible tree under `root` as a screen reader walks it, depth first, `root` first.
QList<QAccessibleInterface*> accessibleElements(QWidget* root);

// The first element under `root` announced as `spoken` (and of `role`, unless NoRole).
QAccessibleInterface* findAccessible(QWidget* root, const QString& spoken, QAccessible::Role role = QAccessible::NoRole);

// The element a screen reader announces for the keyboard focus: the focused widget's, or the
// focused cell of an item view.
QAccessibleInterface* focusedElement();

// Opens a picker through its accessible press and picks the option below the current one with
// the keys, as a screen reader user does. False when the picker's options did not open.
bool pickNextOption(QAccessibleInterface* picker);

// Walks the accessible tree under `root` and lists every element a user can act on (buttons,
// fields, pickers, item views with each row and cell, menu items, anything with an action)
// that a screen reader could not announce. Hidden elements count too (a sheet's page may be
// switched in later). Each entry describes the element; empty means all are announced.
QStringList unnamedInteractiveElements(QWidget* root);

// The text a tooltip shows: markup as Qt renders it, any other text as it is.
QString shownToolTipText(const QString& toolTip);

// The text of the tooltip an element shows (a widget's own, an item's from its model), as the
// user sees it; empty when it shows none.
QString shownToolTipOf(QAccessibleInterface* element);

// Walks the accessible tree under `root` and lists every element whose tooltip shows a text
// that a screen reader does not read as its description, exactly. Hidden elements count too.
// Each entry gives the element, the shown text and the description; empty means all agree.
QStringList descriptionsUnlikeToolTips(QWidget* root);
