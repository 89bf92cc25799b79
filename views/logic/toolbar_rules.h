#pragma once

#include "controller/download_row.h"
#include "views/logic/symbol.h"

#include <QString>
#include <QUrl>
#include <optional>

// What the main window's toolbar, "更多" menu, recovery banner and clear-all confirmation show,
// derived from the controller's state and the window's selection. No widgets.
namespace ToolbarRules {

enum class JobAction { none, pause, resume };

// The pause / continue / retry item for the selected job (none selected: disabled "暂停").
struct StateItem {
    QString title;
    Symbol symbol = Symbol::pauseFill;
    bool enabled = false;
    JobAction action = JobAction::none;
};
StateItem stateItem(const DownloadRow* selected);

inline bool deleteEnabled(bool hasSelection) { return hasSelection; }

QString clearAllTitle(bool clearing);
bool clearAllEnabled(int jobCount, bool clearing);

struct InspectorItem {
    QString title;
    QString help;
    bool enabled = false;
};
InspectorItem inspectorItem(bool showingInspector, bool hasSelection);

// "更多" menu: the first item follows whether the whole queue is paused.
QString queueToggleTitle(bool queuePaused);

// The clear-all confirmation.
QString clearAllConfirmationTitle();
QString clearAllConfirmationMessage(int jobCount);

} // namespace ToolbarRules
