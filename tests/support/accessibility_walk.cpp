#include "support/accessibility_walk.h"

#include <QAbstractItemView>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QComboBox>
#include <QListView>
#include <QSet>
#include <QTableView>
#include <QTest>
#include <QTextDocument>
#include <QWidget>

namespace {

constexpr int kBudget = 5000;

bool isInteractive(QAccessibleInterface* element)
{
    switch (element->role()) {
    case QAccessible::Button:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::ComboBox:
    case QAccessible::EditableText:
    case QAccessible::SpinBox:
    case QAccessible::Slider:
    case QAccessible::Dial:
    case QAccessible::ButtonMenu:
    case QAccessible::ButtonDropDown:
    case QAccessible::ButtonDropGrid:
    case QAccessible::ListItem:
    case QAccessible::TreeItem:
    case QAccessible::Cell:
    case QAccessible::MenuItem:
    case QAccessible::PageTab:
    case QAccessible::Link:
    case QAccessible::List:
    case QAccessible::Table:
    case QAccessible::Tree:
        return true;
    default:
        break;
    }
    if (QAccessibleActionInterface* actions = element->actionInterface())
        for (const QString& name : actions->actionNames())
            if (name != QAccessibleActionInterface::setFocusAction())
                return true;
    return false;
}

// Qt's own helpers (the tool bar's extension, a field's clear button, a scroll area's
// viewport) are named by what holds them.
bool isQtHelper(QAccessibleInterface* element)
{
    const QObject* object = element->object();
    return object && object->objectName().startsWith(QLatin1String("qt_"));
}

void walk(QAccessibleInterface* element, QList<QAccessibleInterface*>& out, QSet<QAccessibleInterface*>& seen)
{
    // Scroll bars are the platform's own; a picker's options are the picker's.
    if (!element || seen.contains(element) || out.size() >= kBudget || element->role() == QAccessible::ScrollBar)
        return;
    seen.insert(element);
    out << element;
    if (element->role() == QAccessible::ComboBox)
        return;
    for (int i = 0; i < element->childCount() && out.size() < kBudget; ++i)
        walk(element->child(i), out, seen);
}

QString describe(QAccessibleInterface* element)
{
    QString where;
    for (QAccessibleInterface* p = element->parent(); p; p = p->parent()) {
        const QString name = p->text(QAccessible::Name);
        if (!name.isEmpty()) {
            where = name;
            break;
        }
    }
    const QObject* object = element->object();
    return QStringLiteral("%1 %2 \"%3\" in \"%4\"")
        .arg(QString::number(int(element->role()), 16),
             object ? QString::fromLatin1(object->metaObject()->className()) : QStringLiteral("(item)"),
             object ? object->objectName() : QString(), where);
}

} // namespace

QString spokenName(QAccessibleInterface* element)
{
    if (!element)
        return {};
    const QString own = element->text(QAccessible::Name).trimmed();
    if (element->role() != QAccessible::ComboBox && !own.isEmpty())
        return own;
    for (const auto& relation : element->relations(QAccessible::Label)) {
        const QString label = relation.first->text(QAccessible::Name).trimmed();
        if (!label.isEmpty())
            return label;
    }
    return {};
}

QList<QAccessibleInterface*> accessibleElements(QWidget* root)
{
    QList<QAccessibleInterface*> out;
    QSet<QAccessibleInterface*> seen;
    walk(QAccessible::queryAccessibleInterface(root), out, seen);
    return out;
}

QAccessibleInterface* findAccessible(QWidget* root, const QString& spoken, QAccessible::Role role)
{
    for (QAccessibleInterface* element : accessibleElements(root))
        if ((role == QAccessible::NoRole || element->role() == role) && spokenName(element) == spoken)
            return element;
    return nullptr;
}

QAccessibleInterface* focusedElement()
{
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(QApplication::focusWidget());
    for (int depth = 0; element && depth < 8; ++depth) {
        QAccessibleInterface* inner = element->focusChild();
        if (!inner || inner == element)
            break;
        element = inner;
    }
    return element;
}

bool pickNextOption(QAccessibleInterface* picker)
{
    auto* box = picker ? qobject_cast<QComboBox*>(picker->object()) : nullptr;
    if (!box || !picker->actionInterface())
        return false;
    picker->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QAbstractItemView* options = box->view();
    if (!QTest::qWaitFor([&] { return options->isVisible(); }))
        return false;
    QTest::keyClick(options, Qt::Key_Down);
    QTest::keyClick(options, Qt::Key_Return);
    return true;
}

QStringList unnamedInteractiveElements(QWidget* root)
{
    QStringList out;
    for (QAccessibleInterface* element : accessibleElements(root))
        if (isInteractive(element) && !isQtHelper(element) && spokenName(element).isEmpty())
            out << describe(element);
    return out;
}

QString shownToolTipText(const QString& toolTip)
{
    // Qt's tooltip is a label that takes a text for rich text by this same test.
    if (!Qt::mightBeRichText(toolTip))
        return toolTip;
    QTextDocument document;
    document.setHtml(toolTip);
    return document.toPlainText();
}

QString shownToolTipOf(QAccessibleInterface* element)
{
    if (!element)
        return {};
    if (auto* widget = qobject_cast<QWidget*>(element->object()))
        return shownToolTipText(widget->toolTip());
    QAccessibleTableCellInterface* cell = element->tableCellInterface();
    QAccessibleInterface* table = cell ? cell->table() : nullptr;
    auto* view = table ? qobject_cast<QAbstractItemView*>(table->object()) : nullptr;
    if (!view || !view->model())
        return {};
    QModelIndex index;
    // Qt counts a list's cells over every column of its model, as a table's.
    if (qobject_cast<QListView*>(view) || qobject_cast<QTableView*>(view))
        index = view->model()->index(cell->rowIndex(), cell->columnIndex(), view->rootIndex());
    else // a tree's rows are counted over its open branches: the item drawn there
        index = view->indexAt(view->viewport()->mapFromGlobal(element->rect().center()));
    return shownToolTipText(index.data(Qt::ToolTipRole).toString());
}

QStringList descriptionsUnlikeToolTips(QWidget* root)
{
    QStringList out;
    for (QAccessibleInterface* element : accessibleElements(root)) {
        const QString shown = shownToolTipOf(element);
        const QString description = element->text(QAccessible::Description);
        if (!shown.isEmpty() && description != shown)
            out << QStringLiteral("%1 \"%2\" shows \"%3\", reads \"%4\"")
                       .arg(describe(element), spokenName(element), shown, description);
    }
    return out;
}
