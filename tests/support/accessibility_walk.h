#pragma once

#include <QStringList>

class QWidget;

// Walks a widget tree and lists every interactive element a screen reader could not name:
// buttons, fields, combo boxes, spin boxes, sliders, item views and each of their rows, menu
// bar and tool bar actions and the items of their menus. Hidden widgets count too (a sheet's
// page may be switched in later). Each entry describes the element; empty means all named.
QStringList unnamedInteractiveElements(QWidget* root);
