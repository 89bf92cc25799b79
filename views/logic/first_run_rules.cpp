/*
 * Builds the first-run and folder-recovery sheet as a View value from the controller's folder
 * Inputs. stateOf() picks one of four states, and viewOf() fills in the texts for that state. The
 * folder button is borrowed from AlertRules, so the banner and the sheet offer the same recovery.
 * Then viewOf() derives the location line, the pairing row and whether the sheet may be left.
 */
#include "views/logic/first_run_rules.h"

#include "views/logic/alert_rules.h"

namespace FirstRunRules {

namespace {

QString pathOf(const QUrl& folder)
{
    // A local file URL shows as a plain path; any other URL shows as its string form.
    return folder.isLocalFile() ? folder.toLocalFile() : folder.toString(QUrl::PreferLocalFile);
}

} // namespace

State stateOf(const Inputs& in)
{
    if (!in.recoveryFlow)
        return State::firstRun;
    if (in.directoryRecoveryRequired)
        return State::recoveryPending;
    return in.originalDirectory ? State::originalRestored : State::newDefaultSet;
}

View viewOf(const Inputs& in)
{
    View v;
    v.state = stateOf(in);
    const QString question = QStringLiteral("folder.badge.questionmark");
    switch (v.state) {
    case State::firstRun:
        v.symbol = QStringLiteral("arrow.down.to.line.compact");
        v.title = QStringLiteral("欢迎使用 Morvane");
        v.message = QStringLiteral("先选择下载保存位置，再把配对码填入浏览器扩展。之后在网页上发现的可下载内容会直接进入这个队列。");
        v.locationLabel = QStringLiteral("下载位置");
        v.folderButtonShown = true;
        v.folderButtonTitle = QStringLiteral("选择下载文件夹");
        v.useNewDefault = false;
        v.pairingShown = true;
        v.bottomTitle = QStringLiteral("开始使用");
        break;
    case State::recoveryPending:
        v.symbol = question;
        v.title = QStringLiteral("原下载目录授权需要恢复");
        v.message = in.directoryRecoveryMessage;
        v.locationLabel = QStringLiteral("原下载位置");
        v.folderButtonShown = true;
        {
            const AlertRules::RecoveryButton recovery = AlertRules::folderRecoveryButton(in.originalDirectory);
            v.useNewDefault = recovery.useNewDefault;
            v.folderButtonTitle = recovery.title;
        }
        v.bottomTitle = QStringLiteral("暂不恢复，查看列表");
        break;
    case State::originalRestored:
        v.symbol = question;
        v.title = QStringLiteral("目录授权已恢复");
        v.message = QStringLiteral("任务和断点已保留。返回列表后，手动继续需要下载的任务。");
        v.locationLabel = QStringLiteral("下载位置");
        v.bottomTitle = QStringLiteral("返回下载列表");
        break;
    case State::newDefaultSet:
        v.symbol = question;
        v.title = QStringLiteral("新的默认目录已设置");
        v.message = QStringLiteral("新目录仅用于新任务。旧任务保存路径和断点保持不变，下载仍暂停；返回列表后手动继续。");
        v.locationLabel = QStringLiteral("下载位置");
        v.bottomTitle = QStringLiteral("返回下载列表");
        break;
    }

    // The current folder wins over the original for the tooltip; with neither, the tooltip stays
    // empty.
    if (in.directory)
        v.locationTooltip = pathOf(*in.directory);
    else if (in.originalDirectory)
        v.locationTooltip = pathOf(*in.originalDirectory);
    // An empty tooltip becomes "无法确认" in any recovery state and "尚未选择" on first run.
    v.locationValue = !v.locationTooltip.isEmpty() ? v.locationTooltip
        : in.recoveryFlow                           ? QStringLiteral("无法确认")
                                                    : QStringLiteral("尚未选择");

    // Only the first-run case sets pairingShown, so recovery states keep the default pairing text
    // and a disabled copy button.
    if (v.pairingShown) {
        v.pairingValue = in.hasPairingToken ? QStringLiteral("已安全保存，点击复制") : QStringLiteral("尚未生成");
        v.copyEnabled = in.hasPairingToken;
    }
    // Only first run without a folder locks the sheet; every recovery state can be left.
    const bool locked = v.state == State::firstRun && !in.directory;
    v.bottomEnabled = !locked;
    v.closable = !locked;
    return v;
}

} // namespace FirstRunRules
