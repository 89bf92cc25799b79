#include "widget_checks.h"

#include "support/accessibility_walk.h"

#include <QLabel>
#include <QTest>
#include <QWidget>

QStringList unnamedControls(QWidget* root)
{
    return unnamedInteractiveElements(root);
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
