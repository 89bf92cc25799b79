/*
 * Derives the toolbar's, "更多" menu's and clear-all confirmation's titles, icons and enabled states
 * from the selected row and a few flags. stateItem reuses row_pieces' pauseResumeAction for its
 * title and enabled state, and chooses only the icon and the action to run itself.
 */
#include "views/logic/toolbar_rules.h"

#include "views/logic/row_pieces.h"

namespace ToolbarRules {

StateItem stateItem(const DownloadRow* selected)
{
    // With nothing selected, the item keeps the pause look but is disabled and runs nothing.
    if (!selected)
        return {QStringLiteral("暂停"), Symbol::pauseFill, false, JobAction::none};
    const PauseResumeAction action = pauseResumeAction(*selected);
    Symbol symbol = Symbol::pauseFill;
    // Failed shows the retry arrow and paused shows play. Every other state, completed included,
    // keeps the pause icon.
    if (selected->state == JobState::failed)
        symbol = Symbol::arrowClockwise;
    else if (selected->state == JobState::paused)
        symbol = Symbol::playFill;
    // A disabled action runs nothing: a completed job gives none even though resumes is true.
    const JobAction run = !action.enabled ? JobAction::none : action.resumes ? JobAction::resume : JobAction::pause;
    return {action.title, symbol, action.enabled, run};
}

QString clearAllTitle(bool clearing)
{
    return clearing ? QStringLiteral("正在清空…") : QStringLiteral("一键清空");
}

bool clearAllEnabled(int jobCount, bool clearing)
{
    // Clearing is offered only when jobs exist and no clear-all is already running.
    return jobCount > 0 && !clearing;
}

InspectorItem inspectorItem(bool showingInspector, bool hasSelection)
{
    // Collapsing is always possible while the inspector shows, even without a selection.
    if (showingInspector)
        return {QStringLiteral("收起详情"), QStringLiteral("收起任务详情 (Ctrl+Alt+I)"), true};
    return {QStringLiteral("显示详情"), QStringLiteral("显示任务详情 (Ctrl+Alt+I)"), hasSelection};
}

QString queueToggleTitle(bool queuePaused)
{
    return queuePaused ? QStringLiteral("继续全部下载") : QStringLiteral("暂停全部下载");
}

QString clearAllConfirmationTitle()
{
    return QStringLiteral("清空全部任务及文件？");
}

QString clearAllConfirmationMessage(int jobCount)
{
    // The count given is shown as is. The text says the clear covers jobs in other queues and
    // those hidden by the current filter, so callers are expected to pass the full job count.
    return QStringLiteral("将停止并清空全部 ") + QString::number(jobCount)
        + QStringLiteral(" 个任务，永久删除下载文件和断点缓存，不进入废纸篓。包含其他队列及当前筛选未显示的任务，无法撤销。");
}

} // namespace ToolbarRules
