#pragma once

#include "controller/download_row.h"
#include "views/logic/symbol.h"

#include <QList>
#include <QString>
#include <optional>

// A section of the sidebar: the four state sections and the six file types.
class DownloadSection {
public:
    enum Case { all, active, completed, failed, video, audio, image, document, archive, other };

    constexpr DownloadSection(Case c = all) : m_case(c) {}
    constexpr operator Case() const { return m_case; }

    // Exact, case-sensitive raw values ("all", "video", ...); anything else gives nothing.
    static std::optional<DownloadSection> fromRaw(const QString& raw);
    static QList<DownloadSection> allCases();

    QString rawValue() const;
    QString title() const;
    Symbol symbol() const;
    // State sections test the job's state; type sections its file category (kind and title).
    bool includes(const DownloadRow& job) const;

private:
    Case m_case;
};

// The bridge's status line at the foot of the sidebar.
namespace BridgeStatusLine {
// Ready exactly when the status text contains "已就绪".
bool isReady(const QString& bridgeStatus);
QString title(const QString& bridgeStatus);
// The status itself, or "等待浏览器连接" when it is empty.
QString toolTip(const QString& bridgeStatus);
} // namespace BridgeStatusLine

// The pause/continue button of one queue row.
struct QueueToggle {
    Symbol symbol;
    QString toolTip;
    QString accessibleName;
};
QueueToggle queueToggle(const QString& queueName, bool paused);
