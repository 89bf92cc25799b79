// Renders the main window over a fixture of jobs in every state into PNG files, for a person
// to look at: table, compact list and inspector column, each section, and both empty states.
// Usage: morvane_screenshots OUT_DIR (under an X server, e.g. xvfb-run).

#include "support/controller_fixture.h"
#include "views/logic/download_section.h"
#include "views/main_window.h"
#include "views/morvane_app.h"
#include "views/sidebar.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QSettings>
#include <QSplitter>
#include <QTreeWidget>
#include <QtTest>
#include <cstdio>

using tolvern::Date;
using tolvern::TransferPhase;

namespace {

DownloadRow row(const QString& title, JobState state, const QString& url, const QString& kind = QStringLiteral("file"))
{
    DownloadRow r = makeJob(state, url);
    r.title = title;
    r.kind = kind;
    return r;
}

QList<DownloadRow> fixture(const QString& downloads)
{
    const qint64 mb = 1000 * 1000;
    QList<DownloadRow> rows;

    DownloadRow segments = row(QStringLiteral("发布会直播回放.mp4"), JobState::running,
                               QStringLiteral("https://media.example.com/live/2026/master.m3u8?token=abc"), QStringLiteral("hls"));
    segments.completedSegments = 120;
    segments.totalSegments = 340;
    segments.speed = 3.2 * mb;
    segments.received = 410 * mb;
    rows << segments;

    DownloadRow big = row(QStringLiteral("debian-12.8.0-amd64-DVD-1.iso"), JobState::running,
                          QStringLiteral("https://cdimage.example.org/debian-cd/12.8.0/amd64/iso-dvd/debian-12.8.0-amd64-DVD-1.iso"));
    big.received = 2400 * mb;
    big.total = 3900 * mb;
    big.speed = 12.4 * mb;
    rows << big;

    DownloadRow merging = row(QStringLiteral("产品演示 & 发布.mp4"), JobState::running,
                              QStringLiteral("https://video.example.com/v/42/manifest.mpd"), QStringLiteral("dash"));
    merging.phase = TransferPhase::merging;
    merging.completedSegments = 88;
    merging.totalSegments = 88;
    rows << merging;

    DownloadRow byHand = row(QStringLiteral("设计稿合集.zip"), JobState::paused, QStringLiteral("https://files.example.com/share/design.zip"));
    byHand.received = 450 * mb;
    byHand.total = 1000 * mb;
    byHand.manuallyPaused = true;
    byHand.queueName = QStringLiteral("工作");
    rows << byHand;

    DownloadRow network = row(QStringLiteral("2026 年第三季度报告.pdf"), JobState::paused,
                              QStringLiteral("https://reports.example.com/q3/report.pdf"));
    network.received = 3 * mb;
    network.total = 8 * mb;
    network.autoResume = true;
    network.queueName = QStringLiteral("工作");
    rows << network;

    DownloadRow scheduled = row(QStringLiteral("nightly-backup.tar.gz"), JobState::queued,
                                QStringLiteral("https://backup.example.net/nightly/backup.tar.gz"));
    scheduled.scheduledAt = Date::now().adding(3600);
    scheduled.queueName = QStringLiteral("夜间");
    scheduled.repeatRule = QStringLiteral("daily");
    rows << scheduled;

    DownloadRow variant = row(QStringLiteral("纪录片 第一集"), JobState::paused, QStringLiteral("https://tv.example.com/ep1/index.m3u8"),
                              QStringLiteral("hls"));
    variant.awaitingSelection = true;
    variant.autoResume = true;
    rows << variant;

    DownloadRow queued = row(QString(), JobState::queued, QStringLiteral("https://user:secret@mirror.example.com:8443/pub/tools/setup%E2%80%AEgpj.exe?sig=1"));
    queued.queueName = QStringLiteral("夜间");
    rows << queued;

    DownloadRow failed = row(QStringLiteral("podcast-episode-42.mp3"), JobState::failed,
                             QStringLiteral("https://podcasts.example.com/ep42.mp3"), QStringLiteral("audio"));
    failed.received = 12 * mb;
    failed.total = 54 * mb;
    failed.error = QStringLiteral("服务器返回 403：访问被拒绝");
    rows << failed;

    DownloadRow photo = row(QStringLiteral("holiday-photo.jpg"), JobState::completed, QStringLiteral("https://img.example.com/p/holiday-photo.jpg"));
    photo.received = photo.total = 4200000;
    photo.fileURL = QUrl::fromLocalFile(downloads + QStringLiteral("/holiday-photo.jpg"));
    rows << photo;

    DownloadRow setup = row(QStringLiteral("Morvane-Setup.deb"), JobState::completed, QStringLiteral("https://dl.example.com/Morvane-Setup.deb"));
    setup.received = setup.total = 58 * mb;
    setup.fileURL = QUrl::fromLocalFile(downloads + QStringLiteral("/Morvane-Setup.deb"));
    rows << setup;

    DownloadRow notes = row(QStringLiteral("release-notes.txt"), JobState::completed, QStringLiteral("https://dl.example.com/notes.txt"));
    notes.received = notes.total = 12000;
    notes.fileURL = QUrl::fromLocalFile(downloads + QStringLiteral("/release-notes.txt"));
    rows << notes;
    return rows;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    if (argc < 2) {
        std::fprintf(stderr, "usage: morvane_screenshots OUT_DIR\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);

    ControllerFixture f(true);
    f->toggleQueue(QStringLiteral("夜间"));
    QTemporaryDir settingsDir;
    QSettings settings(settingsDir.filePath(QStringLiteral("w.ini")), QSettings::IniFormat);
    MorvaneApp shell(*f.controller, &settings);
    MainWindow& w = *shell.window();
    const QList<DownloadRow> rows = fixture(f.downloads);
    f->replaceJobsForTesting(rows);
    shell.show();
    if (!QTest::qWaitForWindowExposed(&w))
        std::fprintf(stderr, "the window was not exposed\n");
    w.sidebar()->typesGroup()->setExpanded(true);
    w.sidebar()->queuesGroup()->setExpanded(true);

    int failures = 0;
    auto settle = [&] { QTest::qWait(300); };
    auto sized = [&](int width, int height) {
        const QSize extra = w.size() - w.splitter()->size();
        w.resize(QSize(width, height) + extra);
        settle();
    };
    auto shoot = [&](const QString& name) {
        settle();
        const QString path = out + QLatin1Char('/') + name + QStringLiteral(".png");
        if (!w.grab().save(path)) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(path));
            ++failures;
        } else {
            std::printf("%s\n", qPrintable(path));
        }
    };

    sized(1120, 700);
    w.setSelectedID(rows[1].id);
    shoot(QStringLiteral("table-1120x700"));
    sized(760, 520);
    shoot(QStringLiteral("compact-760x520"));

    sized(1280, 800);
    w.showDetails(rows[8].id);
    shoot(QStringLiteral("inspector-column-1280x800"));
    sized(1120, 700);
    if (w.inspectorSheet()) {
        settle();
        w.inspectorSheet()->grab().save(out + QStringLiteral("/inspector-sheet-1120x700.png"));
    }
    w.setShowingInspector(false);

    for (const DownloadSection& s : DownloadSection::allCases()) {
        w.setSection(s);
        shoot(QStringLiteral("section-") + s.rawValue());
    }
    w.setSection(DownloadSection::all);
    w.setQueueFilter(QStringLiteral("夜间"));
    shoot(QStringLiteral("queue-paused"));
    w.setQueueFilter(std::nullopt);

    w.setSearchText(QStringLiteral("没有这个任务"));
    shoot(QStringLiteral("empty-no-match"));
    w.setSearchText(QString());
    f->replaceJobsForTesting({});
    shoot(QStringLiteral("empty-no-jobs"));
    sized(760, 520);
    shoot(QStringLiteral("empty-no-jobs-760x520"));
    return failures == 0 ? 0 : 1;
}
