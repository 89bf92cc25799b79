#pragma once

#include <QString>

class QLabel;
class QWidget;

namespace TextUtil {

// A label that never interprets its text as rich text.
QLabel* plainLabel(const QString& text, QWidget* parent = nullptr);

} // namespace TextUtil
