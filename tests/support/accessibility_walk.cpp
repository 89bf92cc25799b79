#include "support/accessibility_walk.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QSet>
#include <QTextEdit>
#include <QToolBar>
#include <QToolButton>
#include <QWidget>

namespace {

QString describe(const QObject* o)
{
    return QStringLiteral("%1 \"%2\"").arg(QString::fromLatin1(o->metaObject()->className()), o->objectName());
}

QString accessibleName(QWidget* w)
{
    if (!w->accessibleName().isEmpty())
        return w->accessibleName();
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
    return iface ? iface->text(QAccessible::Name).trimmed() : QString();
}

bool isInteractive(QWidget* w)
{
    return qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) || qobject_cast<QComboBox*>(w)
        || qobject_cast<QAbstractSpinBox*>(w) || qobject_cast<QAbstractSlider*>(w) || qobject_cast<QTextEdit*>(w)
        || qobject_cast<QAbstractItemView*>(w);
}

QString actionName(const QAction* a)
{
    QString text = a->text();
    text.remove(QLatin1Char('&'));
    return text.trimmed().isEmpty() ? a->toolTip().trimmed() : text.trimmed();
}

void walkMenu(QMenu* menu, const QString& path, QStringList& out, QSet<QMenu*>& seen)
{
    if (!menu || seen.contains(menu))
        return;
    seen.insert(menu);
    for (QAction* a : menu->actions()) {
        if (a->isSeparator())
            continue;
        if (actionName(a).isEmpty())
            out << QStringLiteral("menu item in %1 (%2)").arg(path, a->objectName());
        walkMenu(a->menu(), path + QStringLiteral(" > ") + actionName(a), out, seen);
    }
}

void walkRows(QAbstractItemView* view, const QModelIndex& parent, QStringList& out, int& budget)
{
    QAbstractItemModel* model = view->model();
    if (!model)
        return;
    for (int row = 0; row < model->rowCount(parent) && budget > 0; ++row, --budget) {
        const QModelIndex index = model->index(row, 0, parent);
        QString name = index.data(Qt::AccessibleTextRole).toString();
        if (name.trimmed().isEmpty())
            name = index.data(Qt::DisplayRole).toString();
        if (name.trimmed().isEmpty())
            out << QStringLiteral("row %1 of %2").arg(row).arg(describe(view));
        walkRows(view, index, out, budget);
    }
}

} // namespace

QStringList unnamedInteractiveElements(QWidget* root)
{
    QStringList out;
    QSet<QMenu*> seenMenus;
    QList<QWidget*> widgets{root};
    widgets += root->findChildren<QWidget*>();
    for (QWidget* w : widgets) {
        // The line edit inside a combo box or spin box is named through its owner.
        if (qobject_cast<QLineEdit*>(w) && (qobject_cast<QComboBox*>(w->parentWidget())
                                            || qobject_cast<QAbstractSpinBox*>(w->parentWidget())))
            continue;
        // Scroll bars of scroll areas are the platform's own.
        if (qobject_cast<QAbstractSlider*>(w) && w->parentWidget() && w->parentWidget()->inherits("QAbstractScrollArea"))
            continue;
        if (qobject_cast<QAbstractSlider*>(w) && w->parentWidget() && w->parentWidget()->parentWidget()
            && w->parentWidget()->parentWidget()->inherits("QAbstractScrollArea"))
            continue;
        // Qt's own helpers: the line edit's clear button, the tool bar's extension, menu tear-offs.
        if (w->objectName().startsWith(QLatin1String("qt_")))
            continue;
        if (isInteractive(w) && accessibleName(w).isEmpty())
            out << describe(w);
        if (auto* view = qobject_cast<QAbstractItemView*>(w)) {
            int budget = 2000;
            walkRows(view, {}, out, budget);
        }
        if (auto* bar = qobject_cast<QMenuBar*>(w)) {
            for (QAction* a : bar->actions()) {
                if (actionName(a).isEmpty())
                    out << QStringLiteral("menu bar item (%1)").arg(a->objectName());
                walkMenu(a->menu(), actionName(a), out, seenMenus);
            }
        }
        if (auto* toolBar = qobject_cast<QToolBar*>(w)) {
            for (QAction* a : toolBar->actions())
                if (!a->isSeparator() && !toolBar->widgetForAction(a) && actionName(a).isEmpty())
                    out << QStringLiteral("tool bar item (%1)").arg(a->objectName());
        }
        if (auto* button = qobject_cast<QAbstractButton*>(w))
            if (auto* tool = qobject_cast<QToolButton*>(button))
                walkMenu(tool->menu(), describe(tool), out, seenMenus);
        if (auto* menu = qobject_cast<QMenu*>(w))
            walkMenu(menu, describe(menu), out, seenMenus);
    }
    return out;
}
