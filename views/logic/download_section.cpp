/*
 * Describes the sidebar sections through one table, kSections, which maps each enum case to its
 * raw value, title and symbol. The lookups index that table by the enum's integer value.
 * includes() filters jobs by state, or by the category the engine's classifier derives from kind
 * and title. The file also builds the bridge status line and the text of a queue row's
 * pause/continue button.
 */
#include "views/logic/download_section.h"

#include "engine/values/rules.h"

namespace {

struct SectionEntry {
    DownloadSection::Case c;
    const char* raw;
    const char* title;
    Symbol symbol;
};

// Rows must stay in the enum's declaration order, because entry() indexes by int(c) and allCases()
// returns them in table order.
const SectionEntry kSections[] = {
    {DownloadSection::all, "all", "全部下载", Symbol::trayFull},
    {DownloadSection::active, "active", "进行中", Symbol::arrowDownCircle},
    {DownloadSection::completed, "completed", "已完成", Symbol::checkmarkCircle},
    {DownloadSection::failed, "failed", "失败", Symbol::exclamationmarkTriangle},
    {DownloadSection::video, "video", "视频", Symbol::film},
    {DownloadSection::audio, "audio", "音频", Symbol::musicNote},
    {DownloadSection::image, "image", "图片", Symbol::photo},
    {DownloadSection::document, "document", "文档", Symbol::docText},
    {DownloadSection::archive, "archive", "压缩包与安装包", Symbol::archivebox},
    {DownloadSection::other, "other", "其他", Symbol::doc},
};

const SectionEntry& entry(DownloadSection::Case c) { return kSections[int(c)]; }

} // namespace

std::optional<DownloadSection> DownloadSection::fromRaw(const QString& raw)
{
    // A linear search over the table, using QString equality, so "Video" or " all" give nothing.
    for (const auto& e : kSections)
        if (raw == QString::fromUtf8(e.raw))
            return DownloadSection(e.c);
    return std::nullopt;
}

QList<DownloadSection> DownloadSection::allCases()
{
    QList<DownloadSection> out;
    for (const auto& e : kSections)
        out.append(e.c);
    return out;
}

QString DownloadSection::rawValue() const { return QString::fromUtf8(entry(m_case).raw); }
QString DownloadSection::title() const { return QString::fromUtf8(entry(m_case).title); }
Symbol DownloadSection::symbol() const { return entry(m_case).symbol; }

bool DownloadSection::includes(const DownloadRow& job) const
{
    switch (m_case) {
    case all:
        return true;
    case active:
        return job.state == JobState::queued || job.state == JobState::running || job.state == JobState::paused;
    case completed:
        return job.state == JobState::completed;
    case failed:
        return job.state == JobState::failed;
    // Type sections compare the classifier's category raw value with this section's own raw
    // string, so a type section only matches a category whose raw value is spelt the same.
    default:
        return tolvern::categoryRawValue(tolvern::classify(job.kind, job.title)) == rawValue();
    }
}

namespace BridgeStatusLine {

// A substring test, so a status text holding "已就绪" anywhere counts as ready.
bool isReady(const QString& bridgeStatus) { return bridgeStatus.contains(QStringLiteral("已就绪")); }

QString title(const QString& bridgeStatus)
{
    return isReady(bridgeStatus) ? QStringLiteral("接收服务已就绪") : QStringLiteral("接收服务未就绪");
}

QString toolTip(const QString& bridgeStatus)
{
    return bridgeStatus.isEmpty() ? QStringLiteral("等待浏览器连接") : bridgeStatus;
}

} // namespace BridgeStatusLine

QueueToggle queueToggle(const QString& queueName, bool paused)
{
    // The button offers the opposite of the current state: a paused queue shows the play symbol
    // and "继续".
    if (paused)
        return {Symbol::playFill, QStringLiteral("继续此队列"), QStringLiteral("继续") + queueName + QStringLiteral("队列")};
    return {Symbol::pauseFill, QStringLiteral("暂停此队列"), QStringLiteral("暂停") + queueName + QStringLiteral("队列")};
}
