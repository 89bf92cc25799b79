// The pieces every job view shares: state texts and icons, links, names, sizes and speeds,
// menus, the progress cell's content, sections and the sidebar's small texts.

#include "support/job_fixtures.h"
#include "views/logic/download_section.h"
#include "views/logic/progress_info.h"
#include "views/logic/row_pieces.h"

#include <QFile>
#include <QtTest>
#include <cmath>
#include <limits>

using tolvern::Date;
using tolvern::TransferPhase;

Q_DECLARE_METATYPE(JobState)
Q_DECLARE_METATYPE(Symbol)
Q_DECLARE_METATYPE(StateTint)
Q_DECLARE_METATYPE(DownloadRow)
Q_DECLARE_METATYPE(ProgressInfo::Content)

namespace {

DownloadRow row(JobState state)
{
    DownloadRow r = makeJob(state);
    r.title = QStringLiteral("clip.mp4");
    return r;
}

const Date kNow{800000000.0};

} // namespace

class TestRowPieces : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void stateTexts_data();
    void stateTexts();
    void safeDisplayURL_data();
    void safeDisplayURL();
    void kinds_data();
    void kinds();
    void displayNames();
    void sizeAndSpeed_data();
    void sizeAndSpeed();
    void menus_data();
    void menus();
    void emptyStates();
    void progressContent_data();
    void progressContent();
    void progressLabel_data();
    void progressLabel();
    void progressBar_data();
    void progressBar();
    void sections_data();
    void sections();
    void sectionFromRaw();
    void bridgeStatusLine_data();
    void bridgeStatusLine();
    void queueToggle();
    void everySymbolIsBundled();
};

void TestRowPieces::stateTexts_data()
{
    QTest::addColumn<JobState>("state");
    QTest::addColumn<bool>("merging");
    QTest::addColumn<QString>("text");
    QTest::addColumn<Symbol>("icon");
    QTest::addColumn<StateTint>("tint");
    QTest::newRow("queued") << JobState::queued << false << "等待中" << Symbol::clock << StateTint::secondary;
    QTest::newRow("running") << JobState::running << false << "下载中" << Symbol::arrowDownCircleFill << StateTint::accent;
    QTest::newRow("merging") << JobState::running << true << "合并中" << Symbol::arrowDownCircleFill << StateTint::accent;
    QTest::newRow("paused") << JobState::paused << false << "已暂停" << Symbol::pauseCircle << StateTint::orange;
    QTest::newRow("completed") << JobState::completed << false << "已完成" << Symbol::checkmarkCircleFill << StateTint::green;
    QTest::newRow("failed") << JobState::failed << false << "失败" << Symbol::exclamationmarkTriangleFill << StateTint::red;
}

void TestRowPieces::stateTexts()
{
    QFETCH(JobState, state);
    QFETCH(bool, merging);
    QFETCH(QString, text);
    QFETCH(Symbol, icon);
    QFETCH(StateTint, tint);
    DownloadRow r = row(state);
    if (merging)
        r.phase = TransferPhase::merging;
    QCOMPARE(displayState(r), text);
    const StatusLabel label = statusLabel(r);
    QCOMPARE(label.text, text);
    QCOMPARE(label.symbol, icon);
    QCOMPARE(label.tint, tint);
    // The downloading phase reads like no phase at all.
    r.phase = TransferPhase::downloading;
    if (state == JobState::running)
        QCOMPARE(displayState(r), QStringLiteral("下载中"));
}

void TestRowPieces::safeDisplayURL_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("shown");
    QTest::newRow("everything hidden but host and file")
        << "https://user:secret@cdn.example.com:8443/a/b/movie.mp4?token=abc#t=10" << "cdn.example.com/…/movie.mp4";
    QTest::newRow("empty path") << "https://example.com" << "example.com";
    QTest::newRow("root path") << "https://example.com/" << "example.com";
    QTest::newRow("one segment") << "http://example.com/file.zip" << "example.com/…/file.zip";
    QTest::newRow("trailing slash") << "https://example.com/dir/sub/" << "example.com/…/sub";
    QTest::newRow("percent-decoded") << "https://example.com/a/%E6%96%87%E4%BB%B6.pdf" << "example.com/…/文件.pdf";
    QTest::newRow("bidi override in file name")
        << "https://example.com/x/invoice%E2%80%AEfdp.exe" << QStringLiteral("example.com/…/invoice\uFFFDfdp.exe");
    QTest::newRow("line break in file name") << "https://example.com/a%0Ab.txt" << QStringLiteral("example.com/…/a\uFFFDb.txt");
    QTest::newRow("not a link") << "ht tp://bad link" << "已隐藏链接";
    QTest::newRow("empty") << "" << "已隐藏链接";
    QTest::newRow("no host") << "example.com/a.bin" << "已隐藏链接";
    QTest::newRow("file link") << "file:///home/user/secret.txt" << "已隐藏链接";
}

void TestRowPieces::safeDisplayURL()
{
    QFETCH(QString, url);
    QFETCH(QString, shown);
    QCOMPARE(::safeDisplayURL(url), shown);
}

void TestRowPieces::kinds_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<Symbol>("symbol");
    QTest::addColumn<QString>("name");
    QTest::newRow("video") << "video" << Symbol::playRectangleFill << "视频";
    QTest::newRow("HLS capitals") << "HLS" << Symbol::playRectangleFill << "HLS 视频流";
    QTest::newRow("hls") << "hls" << Symbol::playRectangleFill << "HLS 视频流";
    QTest::newRow("DASH capitals") << "DASH" << Symbol::playRectangleFill << "DASH 媒体流";
    QTest::newRow("audio") << "audio" << Symbol::waveform << "音频";
    QTest::newRow("file") << "file" << Symbol::docFill << "文件";
    QTest::newRow("empty") << "" << Symbol::docFill << "文件";
}

void TestRowPieces::kinds()
{
    QFETCH(QString, kind);
    QFETCH(Symbol, symbol);
    QFETCH(QString, name);
    QCOMPARE(kindSymbol(kind), symbol);
    QCOMPARE(localizedTitle(kind), name);
}

void TestRowPieces::displayNames()
{
    DownloadRow r = row(JobState::running);
    QCOMPARE(displayName(r), QStringLiteral("clip.mp4"));
    r.title = QString();
    r.url = QStringLiteral("https://example.com/path/report.pdf?x=1");
    QCOMPARE(displayName(r), QStringLiteral("example.com/…/report.pdf"));
    // A title with a right-to-left override cannot fake its extension.
    r.title = QStringLiteral("photo\u202Egpj.exe");
    QVERIFY(!displayName(r).contains(QChar(0x202E)));
    r.title = QStringLiteral("a/b");
    QVERIFY(!displayName(r).contains(QLatin1Char('/')));
}

void TestRowPieces::sizeAndSpeed_data()
{
    QTest::addColumn<qint64>("total");
    QTest::addColumn<double>("speed");
    QTest::addColumn<QString>("size"); // empty: unknown
    QTest::addColumn<QString>("speedText"); // empty: no speed
    const double inf = std::numeric_limits<double>::infinity();
    QTest::addColumn<bool>("merging");
    QTest::newRow("known") << qint64(1500000) << 2000.0 << "1.5 MB" << "2 KB/秒" << false;
    QTest::newRow("one byte") << qint64(1) << 1.0 << "1 字节" << "1 字节/秒" << false;
    QTest::newRow("zero") << qint64(0) << 0.0 << "" << "" << false;
    QTest::newRow("negative") << qint64(-5) << -3.0 << "" << "" << false;
    QTest::newRow("nan") << qint64(0) << std::nan("") << "" << "" << false;
    QTest::newRow("inf") << qint64(0) << inf << "" << "" << false;
    QTest::newRow("2^63") << qint64(0) << 9223372036854775808.0 << "" << "" << false;
    QTest::newRow("above 2 GiB") << qint64(3) * 1024 * 1024 * 1024 << 0.0 << "3.22 GB" << "" << false;
    QTest::newRow("merging") << qint64(1500000) << 2000.0 << "1.5 MB" << "" << true;
}

void TestRowPieces::sizeAndSpeed()
{
    QFETCH(qint64, total);
    QFETCH(double, speed);
    QFETCH(QString, size);
    QFETCH(QString, speedText);
    QFETCH(bool, merging);
    DownloadRow r = row(JobState::running);
    r.total = total;
    r.speed = speed;
    if (merging)
        r.phase = tolvern::TransferPhase::merging;
    QCOMPARE(::sizeText(r).value_or(QString()), size);
    QCOMPARE(::speedText(r).value_or(QString()), speedText);
}

void TestRowPieces::menus_data()
{
    QTest::addColumn<JobState>("state");
    QTest::addColumn<bool>("withFile");
    QTest::addColumn<QString>("pauseTitle");
    QTest::addColumn<bool>("pauseEnabled");
    QTest::addColumn<bool>("resumes");
    QTest::addColumn<bool>("fileEnabled");
    QTest::newRow("queued") << JobState::queued << false << "暂停" << true << false << false;
    QTest::newRow("running") << JobState::running << false << "暂停" << true << false << false;
    QTest::newRow("paused") << JobState::paused << false << "继续" << true << true << false;
    QTest::newRow("failed") << JobState::failed << false << "重试" << true << true << false;
    QTest::newRow("completed without file") << JobState::completed << false << "暂停" << false << true << false;
    QTest::newRow("completed with file") << JobState::completed << true << "暂停" << false << true << true;
}

void TestRowPieces::menus()
{
    QFETCH(JobState, state);
    QFETCH(bool, withFile);
    QFETCH(QString, pauseTitle);
    QFETCH(bool, pauseEnabled);
    QFETCH(bool, resumes);
    QFETCH(bool, fileEnabled);
    DownloadRow r = row(state);
    if (withFile)
        r.fileURL = QUrl::fromLocalFile(QStringLiteral("/tmp/clip.mp4"));

    const PauseResumeAction action = pauseResumeAction(r);
    QCOMPARE(action.title, pauseTitle);
    QCOMPARE(action.enabled, pauseEnabled);
    QCOMPARE(action.resumes, resumes);

    const auto table = jobMenuItems(r, false, false, true);
    QStringList titles;
    for (const auto& item : table)
        titles << (item.command ? item.title : QStringLiteral("|"));
    QCOMPARE(titles, (QStringList{"显示详情", "|", pauseTitle, "|", "在访达中显示", "打开文件", "|", "提高优先级",
                                  "降低优先级", "|", "删除"}));
    QCOMPARE(table[2].command, JobCommand::pauseResume);
    QCOMPARE(table[2].enabled, pauseEnabled);
    QCOMPARE(table[4].enabled, fileEnabled);
    QCOMPARE(table[5].enabled, fileEnabled);
    QCOMPARE(table[7].enabled, false); // canMove(-1) given as false
    QCOMPARE(table[8].enabled, true);
    QVERIFY(table[10].destructive);
    QCOMPARE(table[10].command, JobCommand::remove);

    const auto compact = jobMenuItems(r, true, true, true);
    QCOMPARE(compact.size(), 2);
    QCOMPARE(compact[0].command, JobCommand::showDetails);
    QCOMPARE(compact[1].title, QStringLiteral("在访达中显示"));
    QCOMPARE(compact[1].enabled, fileEnabled);
}

void TestRowPieces::emptyStates()
{
    const auto none = emptyStateTexts(QString());
    QCOMPARE(none.title, QStringLiteral("还没有下载任务"));
    QCOMPARE(none.symbol, Symbol::arrowDownToLineCompact);
    QCOMPARE(none.description, QStringLiteral("从浏览器扩展发送链接，或手动新建一个下载。"));
    const auto search = emptyStateTexts(QStringLiteral(" "));
    QCOMPARE(search.title, QStringLiteral("没有匹配的任务"));
    QCOMPARE(search.symbol, Symbol::magnifyingglass);
    QCOMPARE(search.description, QStringLiteral("试试更短的关键词，或切换下载分类。"));
}

void TestRowPieces::progressContent_data()
{
    QTest::addColumn<JobState>("state");
    QTest::addColumn<bool>("merging");
    QTest::addColumn<ProgressInfo::Content>("content");
    QTest::addColumn<QString>("label");
    QTest::newRow("merging") << JobState::running << true << ProgressInfo::Content::merging << "正在合并…";
    QTest::newRow("running") << JobState::running << false << ProgressInfo::Content::bar << "50%";
    QTest::newRow("failed") << JobState::failed << false << ProgressInfo::Content::failed << "等待重试";
    QTest::newRow("failed after merging") << JobState::failed << true << ProgressInfo::Content::failed << "等待重试";
    QTest::newRow("completed") << JobState::completed << false << ProgressInfo::Content::completed << "100%";
    QTest::newRow("queued") << JobState::queued << false << ProgressInfo::Content::bar << "50%";
    QTest::newRow("paused merging") << JobState::paused << true << ProgressInfo::Content::bar << "50%";
}

void TestRowPieces::progressContent()
{
    QFETCH(JobState, state);
    QFETCH(bool, merging);
    QFETCH(ProgressInfo::Content, content);
    QFETCH(QString, label);
    DownloadRow r = row(state);
    r.received = 50;
    r.total = 100;
    if (merging)
        r.phase = TransferPhase::merging;
    const ProgressInfo info = progressInfo(r, kNow);
    QCOMPARE(info.content, content);
    QCOMPARE(info.label, label);
    QCOMPARE(info.tint, stateTint(state));
}

void TestRowPieces::progressLabel_data()
{
    QTest::addColumn<DownloadRow>("job");
    QTest::addColumn<QString>("label");
    auto make = [](JobState s, qint64 received, qint64 total) {
        DownloadRow r = row(s);
        r.received = received;
        r.total = total;
        return r;
    };
    DownloadRow scheduled = make(JobState::queued, 500, 1000);
    scheduled.scheduledAt = kNow.adding(3600);
    QTest::newRow("future schedule, queued") << scheduled << "等待计划";
    DownloadRow pausedScheduled = scheduled;
    pausedScheduled.state = JobState::paused;
    QTest::newRow("future schedule, paused") << pausedScheduled << "50%";
    DownloadRow due = scheduled;
    due.scheduledAt = kNow;
    QTest::newRow("schedule now") << due << "50%";

    DownloadRow awaiting = make(JobState::paused, 0, 0);
    awaiting.kind = QStringLiteral("hls");
    awaiting.awaitingSelection = true;
    QTest::newRow("awaiting selection") << awaiting << "等待选择清晰度";
    DownloadRow byHand = awaiting;
    byHand.manuallyPaused = true;
    QTest::newRow("awaiting, paused by hand") << byHand << "准备中";
    DownloadRow awaitingFalse = awaiting;
    awaitingFalse.awaitingSelection = false;
    QTest::newRow("awaiting false") << awaitingFalse << "准备中";

    DownloadRow segments = make(JobState::running, 0, 0);
    segments.completedSegments = 12;
    segments.totalSegments = 340;
    QTest::newRow("segments") << segments << "12/340 分段";
    DownloadRow segmentsZero = segments;
    segmentsZero.totalSegments = 0;
    QTest::newRow("zero segments") << segmentsZero << "准备中";
    DownloadRow segmentsKnownTotal = segments;
    segmentsKnownTotal.received = 250;
    segmentsKnownTotal.total = 1000;
    QTest::newRow("segments with bytes") << segmentsKnownTotal << "25%";

    QTest::newRow("unknown total") << make(JobState::running, 10, 0) << "准备中";
    QTest::newRow("truncated") << make(JobState::running, 1234, 10000) << "12%";
    QTest::newRow("almost done") << make(JobState::running, 9999, 10000) << "99%";
    QTest::newRow("more than total") << make(JobState::running, 1200, 1000) << "100%";
    QTest::newRow("negative received") << make(JobState::running, -500, 1000) << "0%";
    QTest::newRow("above 2 GiB") << make(JobState::running, 3221225472LL, 4294967296LL) << "75%";
    QTest::newRow("huge") << make(JobState::running, std::numeric_limits<qint64>::max(), 1) << "准备中";
}

void TestRowPieces::progressLabel()
{
    QFETCH(DownloadRow, job);
    QFETCH(QString, label);
    QCOMPARE(::progressLabel(job, kNow), label);
    QCOMPARE(progressInfo(job, kNow).label, label);
}

void TestRowPieces::progressBar_data()
{
    QTest::addColumn<qint64>("received");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<int>("completedSegments"); // -1: absent
    QTest::addColumn<int>("totalSegments");     // -1: absent
    QTest::addColumn<double>("fraction");
    QTest::addColumn<int>("scaled");
    QTest::newRow("half") << qint64(50) << qint64(100) << -1 << -1 << 0.5 << 5000;
    QTest::newRow("over total stays full") << qint64(150) << qint64(100) << -1 << -1 << 1.0 << 10000;
    QTest::newRow("negative is empty") << qint64(-10) << qint64(100) << -1 << -1 << 0.0 << 0;
    QTest::newRow("3 of 4 GiB") << qint64(3221225472LL) << qint64(4294967296LL) << -1 << -1 << 0.75 << 7500;
    QTest::newRow("8 EiB") << qint64(4611686018427387904LL) << std::numeric_limits<qint64>::max() << -1 << -1 << 0.5 << 5000;
    QTest::newRow("segments only") << qint64(0) << qint64(0) << 12 << 340 << 12.0 / 340 << 353;
    QTest::newRow("segments ignore bytes") << qint64(999) << qint64(0) << 1 << 4 << 0.25 << 2500;
    QTest::newRow("no counts") << qint64(0) << qint64(0) << -1 << -1 << 0.0 << 0;
    QTest::newRow("total segments without done") << qint64(0) << qint64(0) << -1 << 10 << 0.0 << 0;
    QTest::newRow("more segments than total") << qint64(0) << qint64(0) << 12 << 10 << 1.0 << 10000;
}

void TestRowPieces::progressBar()
{
    QFETCH(qint64, received);
    QFETCH(qint64, total);
    QFETCH(int, completedSegments);
    QFETCH(int, totalSegments);
    QFETCH(double, fraction);
    QFETCH(int, scaled);
    DownloadRow r = row(JobState::running);
    r.received = received;
    r.total = total;
    if (completedSegments >= 0)
        r.completedSegments = completedSegments;
    if (totalSegments >= 0)
        r.totalSegments = totalSegments;
    const ProgressInfo info = progressInfo(r, kNow);
    QCOMPARE(info.content, ProgressInfo::Content::bar);
    QVERIFY2(std::abs(info.fraction() - fraction) < 1e-9, qPrintable(QString::number(info.fraction())));
    QCOMPARE(info.scaledValue(), scaled);
}

void TestRowPieces::sections_data()
{
    QTest::addColumn<JobState>("state");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QStringList>("sections");
    QTest::newRow("running video") << JobState::running << "file" << "a.mp4" << QStringList{"all", "active", "video"};
    QTest::newRow("queued hls") << JobState::queued << "hls" << "stream" << QStringList{"all", "active", "video"};
    QTest::newRow("paused audio") << JobState::paused << "audio" << "x" << QStringList{"all", "active", "audio"};
    QTest::newRow("completed image") << JobState::completed << "file" << "p.PNG" << QStringList{"all", "completed", "image"};
    QTest::newRow("failed pdf") << JobState::failed << "file" << "r.pdf" << QStringList{"all", "failed", "document"};
    QTest::newRow("archive") << JobState::completed << "file" << "setup.zip" << QStringList{"all", "completed", "archive"};
    QTest::newRow("no extension") << JobState::queued << "file" << "README" << QStringList{"all", "active", "other"};
}

void TestRowPieces::sections()
{
    QFETCH(JobState, state);
    QFETCH(QString, kind);
    QFETCH(QString, title);
    QFETCH(QStringList, sections);
    DownloadRow r = row(state);
    r.kind = kind;
    r.title = title;
    QStringList included;
    for (const auto& s : DownloadSection::allCases())
        if (s.includes(r))
            included << s.rawValue();
    QCOMPARE(included, sections);
}

void TestRowPieces::sectionFromRaw()
{
    QStringList titles;
    for (const auto& s : DownloadSection::allCases()) {
        QCOMPARE(DownloadSection::fromRaw(s.rawValue()), std::optional<DownloadSection>(s));
        titles << s.title();
    }
    QCOMPARE(titles, (QStringList{"全部下载", "进行中", "已完成", "失败", "视频", "音频", "图片", "文档", "压缩包与安装包", "其他"}));
    QCOMPARE(DownloadSection::fromRaw(QStringLiteral("video")), std::optional<DownloadSection>(DownloadSection::video));
    QVERIFY(!DownloadSection::fromRaw(QStringLiteral("Video")));
    QVERIFY(!DownloadSection::fromRaw(QString()));
    QCOMPARE(DownloadSection(DownloadSection::archive).symbol(), Symbol::archivebox);
    QCOMPARE(DownloadSection(DownloadSection::all).symbol(), Symbol::trayFull);
}

void TestRowPieces::bridgeStatusLine_data()
{
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("ready");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("toolTip");
    QTest::newRow("ready") << "浏览器连接已就绪" << true << "接收服务已就绪" << "浏览器连接已就绪";
    QTest::newRow("not started") << "浏览器连接尚未启动" << false << "接收服务未就绪" << "浏览器连接尚未启动";
    QTest::newRow("reading code") << "正在读取配对码…" << false << "接收服务未就绪" << "正在读取配对码…";
    QTest::newRow("failure") << "浏览器连接不可用：端口被占用" << false << "接收服务未就绪" << "浏览器连接不可用：端口被占用";
    QTest::newRow("empty") << "" << false << "接收服务未就绪" << "等待浏览器连接";
}

void TestRowPieces::bridgeStatusLine()
{
    QFETCH(QString, status);
    QFETCH(bool, ready);
    QFETCH(QString, title);
    QFETCH(QString, toolTip);
    QCOMPARE(BridgeStatusLine::isReady(status), ready);
    QCOMPARE(BridgeStatusLine::title(status), title);
    QCOMPARE(BridgeStatusLine::toolTip(status), toolTip);
}

void TestRowPieces::queueToggle()
{
    const QueueToggle paused = ::queueToggle(QStringLiteral("b"), true);
    QCOMPARE(paused.symbol, Symbol::playFill);
    QCOMPARE(paused.toolTip, QStringLiteral("继续此队列"));
    QCOMPARE(paused.accessibleName, QStringLiteral("继续b队列"));
    const QueueToggle running = ::queueToggle(QStringLiteral("默认"), false);
    QCOMPARE(running.symbol, Symbol::pauseFill);
    QCOMPARE(running.toolTip, QStringLiteral("暂停此队列"));
    QCOMPARE(running.accessibleName, QStringLiteral("暂停默认队列"));
}

void TestRowPieces::everySymbolIsBundled()
{
    for (Symbol s : allSymbols()) {
        QCOMPARE(symbolFromName(symbolName(s)), std::optional<Symbol>(s));
        QVERIFY2(QFile::exists(IconProvider::resourcePath(s)), qPrintable(symbolName(s)));
        const QImage image = IconProvider::pixmap(s, Qt::red, 16).toImage();
        int painted = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (c.alpha() > 0) {
                    ++painted;
                    QVERIFY2(c.red() >= c.green() && c.green() == c.blue(), qPrintable(symbolName(s)));
                }
            }
        QVERIFY2(painted > 8, qPrintable(symbolName(s)));
    }
}

QTEST_MAIN(TestRowPieces)
#include "tst_row_pieces.moc"
