// The main window's rules: which jobs are listed, the title, where the inspector goes, when
// the list turns compact, how big the inspector sheet is and where the window opens on a screen.

#include "support/job_fixtures.h"
#include "views/logic/window_rules.h"

#include <QtTest>
#include <cmath>

// These data columns carry InspectorPlacement and std::optional<QRect>, so both are declared as
// meta-types.
Q_DECLARE_METATYPE(InspectorPlacement)
Q_DECLARE_METATYPE(std::optional<QRect>)

namespace {

// Builds the row with makeJob, then sets the title and queue that the filter and title rules read.
DownloadRow job(const QString& title, JobState state, std::optional<QString> queue, const QString& url)
{
    DownloadRow r = makeJob(state, url);
    r.title = title;
    r.queueName = std::move(queue);
    return r;
}

// Titles: a = clip.mp4 (running, no queue), b = notes.pdf (completed, 默认),
// c = Setup.ZIP (completed, Work), d = song.mp3 (failed, work), e = "my file.txt" (completed,
// no queue, link holds "x"), f = untitled (queued, 默认, link word "mirror").
QList<DownloadRow> fixture()
{
    // Index order gives the letters a–f that the filter table uses to name rows.
    return {job("clip.mp4", JobState::running, std::nullopt, "https://a.test/v/clip.mp4"),
            job("notes.pdf", JobState::completed, QStringLiteral("默认"), "https://b.test/n.pdf"),
            job("Setup.ZIP", JobState::completed, QStringLiteral("Work"), "https://c.test/s.zip"),
            job("song.mp3", JobState::failed, QStringLiteral("work"), "https://d.test/song.mp3"),
            job("my file.txt", JobState::completed, std::nullopt, "https://e.test/x/f.txt"),
            job("", JobState::queued, QStringLiteral("默认"), "https://mirror.test/get")};
}

} // namespace

class TestWindowRules : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void filter_data();
    void filter();
    void selectedJobLookup();
    void titles_data();
    void titles();
    void placement_data();
    void placement();
    void compact_data();
    void compact();
    void sheetSize_data();
    void sheetSize();
    void fitToScreen_data();
    void fitToScreen();
};

// Rows in the table: "active" keeps running and queued (a, f). The 默认 queue also keeps a and e,
// which have no queue. "Work" and "work" select different jobs. f matches "mirror" only through
// its link, since its title is empty. Only e's title has a space. "combined" narrows completed ∩
// 默认 (b, e) to e, whose link holds "x".
void TestWindowRules::filter_data()
{
    QTest::addColumn<QString>("section"); // "" = none
    QTest::addColumn<QString>("queue");   // "-" = none
    QTest::addColumn<QString>("search");
    QTest::addColumn<QString>("kept"); // letters of the kept jobs, in order
    QTest::newRow("no filter") << "" << "-" << "" << "abcdef";
    QTest::newRow("all") << "all" << "-" << "" << "abcdef";
    QTest::newRow("active") << "active" << "-" << "" << "af";
    QTest::newRow("completed") << "completed" << "-" << "" << "bce";
    QTest::newRow("failed") << "failed" << "-" << "" << "d";
    QTest::newRow("video") << "video" << "-" << "" << "a";
    QTest::newRow("archive") << "archive" << "-" << "" << "c";
    QTest::newRow("other") << "other" << "-" << "" << "f";
    QTest::newRow("default queue takes jobs without one") << "" << "默认" << "" << "abef";
    QTest::newRow("Work is not work") << "" << "Work" << "" << "c";
    QTest::newRow("work") << "" << "work" << "" << "d";
    QTest::newRow("unknown queue") << "" << "夜间" << "" << "";
    QTest::newRow("search capitals") << "" << "-" << "MP4" << "a";
    QTest::newRow("search link only") << "" << "-" << "mirror" << "f";
    QTest::newRow("search one space") << "" << "-" << " " << "e";
    QTest::newRow("search nothing matches") << "" << "-" << "zzz" << "";
    QTest::newRow("combined") << "completed" << "默认" << "X" << "e";
    QTest::newRow("combined, other queue") << "completed" << "Work" << "x" << "";
}

void TestWindowRules::filter()
{
    QFETCH(QString, section);
    QFETCH(QString, queue);
    QFETCH(QString, search);
    QFETCH(QString, kept);
    // A default filter. Section and queue are set only when the row gives them, so the first row
    // checks the unfiltered case.
    JobFilter f;
    if (!section.isEmpty())
        f.section = DownloadSection::fromRaw(section);
    if (queue != QLatin1String("-"))
        f.queueFilter = queue;
    f.searchText = search;
    const QList<DownloadRow> jobs = fixture();
    QString letters;
    // Maps each kept row back to its fixture index by id. The resulting letter string checks both
    // which jobs are kept and their order.
    for (const auto& j : filteredJobs(jobs, f))
        for (int i = 0; i < jobs.size(); ++i)
            if (jobs[i].id == j.id)
                letters += QChar('a' + i);
    QCOMPARE(letters, kept);
}

void TestWindowRules::selectedJobLookup()
{
    const QList<DownloadRow> jobs = fixture();
    QCOMPARE(selectedJob(jobs, jobs[2].id)->title, QStringLiteral("Setup.ZIP"));
    QVERIFY(!selectedJob(jobs, std::nullopt));
    QVERIFY(!selectedJob(jobs, QUuid::createUuid())); // removed job: nothing selected
    // The queue name is compared canonically: a decomposed é matches the composed one.
    QList<DownloadRow> accents{job("a", JobState::queued, QStringLiteral("Cafe\u0301"), "https://x.test/a")};
    JobFilter f;
    f.queueFilter = QStringLiteral("Caf\u00E9");
    QCOMPARE(filteredJobs(accents, f).size(), 1);
}

void TestWindowRules::titles_data()
{
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("queue");
    QTest::addColumn<QString>("title");
    // With no section the title is 全部下载. A queue is appended after " · ".
    QTest::newRow("none") << "" << "-" << "全部下载";
    QTest::newRow("all with default queue") << "all" << "默认" << "全部下载 · 默认";
    QTest::newRow("active") << "active" << "-" << "进行中";
    QTest::newRow("archive in Work") << "archive" << "Work" << "压缩包与安装包 · Work";
    QTest::newRow("other") << "other" << "-" << "其他";
}

void TestWindowRules::titles()
{
    QFETCH(QString, section);
    QFETCH(QString, queue);
    QFETCH(QString, title);
    std::optional<QString> q;
    if (queue != QLatin1String("-"))
        q = queue;
    QCOMPARE(navigationTitle(DownloadSection::fromRaw(section), q), title);
}

void TestWindowRules::placement_data()
{
    QTest::addColumn<bool>("showing");
    QTest::addColumn<double>("width");
    QTest::addColumn<InspectorPlacement>("placement");
    QTest::addColumn<int>("columnWidth");
    QTest::newRow("off, wide") << false << 1600.0 << InspectorPlacement::hidden << 0;
    QTest::newRow("off, narrow") << false << 800.0 << InspectorPlacement::hidden << 0;
    // 1200 is the first width that gets the column, 300 wide. At 1199 and at the default 1120 the
    // inspector becomes a sheet, with a column width of 0.
    QTest::newRow("1200") << true << 1200.0 << InspectorPlacement::column << 300;
    QTest::newRow("1199") << true << 1199.0 << InspectorPlacement::sheet << 0;
    QTest::newRow("default width") << true << 1120.0 << InspectorPlacement::sheet << 0;
    // A NaN width is expected to give the sheet, as a narrow window does.
    QTest::newRow("not a number") << true << std::nan("") << InspectorPlacement::sheet << 0;
}

void TestWindowRules::placement()
{
    QFETCH(bool, showing);
    QFETCH(double, width);
    QFETCH(InspectorPlacement, placement);
    QFETCH(int, columnWidth);
    QCOMPARE(inspectorPlacement(showing, width), placement);
    QCOMPARE(inspectorWidth(showing, width), columnWidth);
}

void TestWindowRules::compact_data()
{
    QTest::addColumn<double>("detailWidth");
    QTest::addColumn<int>("inspector");
    QTest::addColumn<bool>("compact");
    // The compact threshold is 760 of free width: with a 300 column the first non-compact width is
    // 760 + 300 = 1060, and without a column it is 760.
    QTest::newRow("column, 1059") << 1059.0 << 300 << true;
    QTest::newRow("column, 1060") << 1060.0 << 300 << false;
    QTest::newRow("no column, 759") << 759.0 << 0 << true;
    QTest::newRow("no column, 760") << 760.0 << 0 << false;
}

void TestWindowRules::compact()
{
    QFETCH(double, detailWidth);
    QFETCH(int, inspector);
    QFETCH(bool, compact);
    QCOMPARE(isCompact(detailWidth, inspector), compact);
}

void TestWindowRules::sheetSize_data()
{
    QTest::addColumn<QSizeF>("window");
    QTest::addColumn<QSizeF>("sheet");
    // The expected sizes fit width = min(420, window − 80), at least 300, and height = window −
    // 80, between 360 and 560. For example, 480×600 gives 400×520, and 350×400 gives 270 → 300 and
    // 320 → 360.
    QTest::newRow("1000x520") << QSizeF(1000, 520) << QSizeF(420, 440);
    QTest::newRow("1100x900") << QSizeF(1100, 900) << QSizeF(420, 560);
    QTest::newRow("350x400") << QSizeF(350, 400) << QSizeF(300, 360);
    QTest::newRow("480x600") << QSizeF(480, 600) << QSizeF(400, 520);
    QTest::newRow("not a number") << QSizeF(std::nan(""), std::nan("")) << QSizeF(300, 360);
}

void TestWindowRules::sheetSize()
{
    QFETCH(QSizeF, window);
    QFETCH(QSizeF, sheet);
    QCOMPARE(inspectorSheetSize(window), sheet);
}

void TestWindowRules::fitToScreen_data()
{
    // Frames of a window whose content is 1120 × 700 (first launch) or 760 × 520 (its minimum)
    // under 70 px of menu and tool bar.
    const QSize first(1120, 770);
    QTest::addColumn<QRect>("available");
    QTest::addColumn<std::optional<QRect>>("kept");
    QTest::addColumn<QRect>("frame");
    const std::optional<QRect> none;
    const QRect small(0, 0, 1024, 768);
    // Centred in the area: (1920 − 1120) / 2 = 400 and (1080 − 770) / 2 = 155.
    QTest::newRow("first launch, room") << QRect(0, 0, 1920, 1080) << none << QRect(QPoint(400, 155), first);
    QTest::newRow("first launch, 1024x768") << small << none << small;
    QTest::newRow("first launch, 1024x768 below a panel") << QRect(0, 27, 1024, 741) << none << QRect(0, 27, 1024, 741);
    QTest::newRow("first launch, panel at the left") << QRect(48, 0, 976, 768) << none << QRect(48, 0, 976, 768);
    QTest::newRow("kept, fits") << QRect(0, 0, 1920, 1080) << std::optional(QRect(100, 80, 1300, 800)) << QRect(100, 80, 1300, 800);
    QTest::newRow("kept 1400x900 on 1024x768") << small << std::optional(QRect(50, 40, 1400, 900)) << small;
    QTest::newRow("kept 1400x900 below a panel") << QRect(0, 27, 1024, 741) << std::optional(QRect(0, 0, 1400, 900))
                                                 << QRect(0, 27, 1024, 741);
    // Moved back inside at its size: 1024 − 800 = 224 and 768 − 600 = 168.
    QTest::newRow("kept, past the right and bottom") << small << std::optional(QRect(600, 500, 800, 600))
                                                     << QRect(224, 168, 800, 600);
    // Entirely off the area, the window goes to the area's top-left corner at its kept size.
    QTest::newRow("kept, off the screen") << small << std::optional(QRect(-3000, -2000, 900, 600)) << QRect(0, 0, 900, 600);
    QTest::newRow("kept, on a screen left of the first") << QRect(-1280, 0, 1280, 1024)
                                                         << std::optional(QRect(-1200, 100, 1000, 700))
                                                         << QRect(-1200, 100, 1000, 700);
    // 760 × 590 is the 760 × 520 content minimum plus 70 px. Smaller kept sizes grow to it, even
    // on screens below it.
    QTest::newRow("kept, below its minimum") << QRect(0, 0, 1920, 1080) << std::optional(QRect(100, 100, 300, 200))
                                             << QRect(100, 100, 760, 590);
    QTest::newRow("screen smaller than the minimum") << QRect(0, 0, 640, 480) << std::optional(QRect(10, 10, 1400, 900))
                                                     << QRect(0, 0, 760, 590);
    QTest::newRow("first launch, screen smaller than the minimum") << QRect(0, 0, 640, 480) << none << QRect(0, 0, 760, 590);
    // An empty available area places the first size at the origin.
    QTest::newRow("no screen") << QRect() << none << QRect(QPoint(0, 0), first);
}

// At start the window lies in the screen's free area, as large as it was or at its first size
// where that fits, never below its minimum.
void TestWindowRules::fitToScreen()
{
    QFETCH(QRect, available);
    QFETCH(std::optional<QRect>, kept);
    QFETCH(QRect, frame);
    // The last two arguments are the first-launch frame and the minimum frame used throughout the
    // table.
    QCOMPARE(fitWindowToScreen(available, kept, QSize(1120, 770), QSize(760, 590)), frame);
}

QTEST_GUILESS_MAIN(TestWindowRules)
#include "tst_window_rules.moc"
