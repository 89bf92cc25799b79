#include "widget_checks.h"

#include <QAbstractButton>
#include <QApplication>
#include <QHelpEvent>
#include <QAbstractSpinBox>
#include <QCalendarWidget>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextDocument>
#include <QToolTip>
#include <QWidget>

namespace {

// A part of a composite control (a spin box's line edit, a picker's popup, a date picker's
// calendar) is named by its owner.
bool insideComposite(QWidget* w, QWidget* root)
{
    for (QWidget* p = w->parentWidget(); p && p != root; p = p->parentWidget()) {
        if (qobject_cast<QAbstractSpinBox*>(p) || qobject_cast<QComboBox*>(p) || qobject_cast<QCalendarWidget*>(p))
            return true;
    }
    return false;
}

} // namespace

QStringList unnamedControls(QWidget* root)
{
    QStringList missing;
    for (QWidget* w : root->findChildren<QWidget*>()) {
        const bool control = qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w)
            || qobject_cast<QComboBox*>(w) || qobject_cast<QAbstractSpinBox*>(w) || qobject_cast<QPlainTextEdit*>(w);
        if (!control || insideComposite(w, root))
            continue;
        if (w->accessibleName().isEmpty())
            missing << QStringLiteral("%1 %2").arg(QString::fromLatin1(w->metaObject()->className()), w->objectName());
    }
    return missing;
}

QStringList richTextLabels(QWidget* root)
{
    QStringList found;
    for (QLabel* label : root->findChildren<QLabel*>()) {
        if (label->textFormat() != Qt::PlainText && !label->text().isEmpty())
            found << label->text();
    }
    return found;
}

void pressKey(QWidget* window, int key)
{
    QWidget* target = window->focusWidget() ? window->focusWidget() : window;
    QTest::keyClick(target, Qt::Key(key));
}

namespace {

QLabel* visibleToolTip()
{
    for (QWidget* top : QApplication::topLevelWidgets()) {
        auto* tip = qobject_cast<QLabel*>(top);
        if (tip && top->objectName() == QLatin1String("qtooltip_label") && tip->isVisible())
            return tip;
    }
    return nullptr;
}

} // namespace

QString shownToolTip(QWidget* widget)
{
    // A tip still fading out from an earlier hover is not this widget's.
    if (QLabel* earlier = visibleToolTip())
        earlier->close();
    const QPoint at = widget->rect().center();
    QHelpEvent hover(QEvent::ToolTip, at, widget->mapToGlobal(at));
    QApplication::sendEvent(widget, &hover);
    QLabel* tip = visibleToolTip();
    if (!tip)
        return QString();
    const QString text = tip->text();
    if (tip->textFormat() == Qt::PlainText || (tip->textFormat() == Qt::AutoText && !Qt::mightBeRichText(text)))
        return text;
    QTextDocument shown;
    shown.setHtml(text);
    return shown.toPlainText();
}
