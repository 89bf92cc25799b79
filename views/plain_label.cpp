#include "views/plain_label.h"

#include "views/logic/text_util.h"

#include <QAction>
#include <QLabel>
#include <QToolButton>

namespace TextUtil {

QLabel* plainLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

void setPlainToolTip(QWidget* widget, const QString& text)
{
    widget->setToolTip(plainToolTip(text));
    widget->setAccessibleDescription(text);
}

void setPlainToolTip(QAction* action, const QString& text)
{
    action->setToolTip(plainToolTip(text));
    // Other widgets holding the action (a sheet that takes its shortcut) show no tooltip for it.
    for (QObject* holder : action->associatedObjects())
        if (auto* button = qobject_cast<QToolButton*>(holder); button && button->defaultAction() == action)
            button->setAccessibleDescription(text);
}

} // namespace TextUtil
