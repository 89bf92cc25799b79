/*
 * Test helpers that read and drive Qt widgets: they collect label texts that may render markup,
 * press keys on the focused widget, and read the tooltip a hover produces. shownToolTip finds the
 * tip by scanning top-level widgets for a visible label with Qt's tooltip object name.
 */
#include "widget_checks.h"

#include <QApplication>
#include <QHelpEvent>
#include <QLabel>
#include <QTest>
#include <QTextDocument>
#include <QToolTip>
#include <QWidget>

QStringList richTextLabels(QWidget* root)
{
    QStringList found;
    // findChildren searches recursively. Any label whose format is not PlainText counts, AutoText
    // included.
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
    // AutoText is treated as plain unless Qt::mightBeRichText says otherwise, the same test the
    // label itself applies.
    if (tip->textFormat() == Qt::PlainText || (tip->textFormat() == Qt::AutoText && !Qt::mightBeRichText(text)))
        return text;
    QTextDocument shown;
    shown.setHtml(text);
    return shown.toPlainText();
}
