/*
 * Renders each dialog to a PNG in turn: Shots shows a widget, lets its layout settle, grabs it and
 * keeps the paths it saved. The first-run shots use their own controllers on a temporary folder,
 * one destroyed and recreated to reach the recovery state. The alert, new-download, batch and
 * editor shots share one fixture controller, so jobs added by the batch shots are still there
 * until the editors section replaces them.
 */
#include "dialog_screenshots.h"

#include "support/controller_fixture.h"
#include "support/dialog_fixtures.h"
#include "support/fake_folder_grants.h"
#include "views/batch_download_sheet.h"
#include "views/error_alert.h"
#include "views/first_run_sheet.h"
#include "views/new_download_sheet.h"
#include "views/queue_name_editor.h"
#include "views/schedule_editor.h"
#include "views/source_editor.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

class Shots {
public:
    explicit Shots(QString folder) : folder_(std::move(folder)) { QDir().mkpath(folder_); }

    void take(QWidget* w, const QString& name)
    {
        // Files that fail to save are left out of `written`, so the caller gets only pictures that
        // exist.
        w->show();
        w->adjustSize();
        // Several passes let posted layout and polish events run before the size is read.
        for (int i = 0; i < 3; ++i)
            QApplication::processEvents();
        // A widget whose height depends on its width, such as wrapped text, grows to the height
        // its width needs and never shrinks.
        if (w->hasHeightForWidth())
            w->resize(w->width(), std::max(w->height(), w->heightForWidth(w->width())));
        QApplication::processEvents();
        const QString file = folder_ + QLatin1Char('/') + name + QStringLiteral(".png");
        if (w->grab().save(file))
            written << file;
    }
    QStringList written;

private:
    QString folder_;
};

} // namespace

QStringList renderDialogScreenshots(const QString& folder)
{
    Shots shots(folder);
    QWidget window;
    window.resize(1120, 700);
    window.show();

    // First run: empty, then with a folder chosen and a pairing code read.
    {
        QTemporaryDir root;
        // A deep folder with long non-Latin names, to see how the sheet fits a long path.
        const QString downloads = root.filePath(QStringLiteral("下载/一个相当长的文件夹名称/用来检查两行中间省略的路径显示效果/最后一层"));
        QDir().mkpath(downloads);
        auto picker = std::make_shared<ScriptedFolderPicker>();
        auto c = makeDialogController(root.filePath(QStringLiteral("support")), picker);
        FirstRunSheet empty(*c, false, &window);
        shots.take(&empty, QStringLiteral("first_run_empty"));
        // The scripted picker hands this folder to the next chooseDirectory call.
        picker->answer = QUrl::fromLocalFile(downloads);
        c->chooseDirectory(std::nullopt, false);
        c->accessPairingKey([] { return QStringLiteral("code"); });
        // The pairing code arrives through events, so events run, waiting up to 50 ms per pass,
        // until the token is set.
        while (c->pairingToken().isEmpty())
            QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        FirstRunSheet filled(*c, false, &window);
        shots.take(&filled, QStringLiteral("first_run_filled"));

        // Recovery: the chosen folder goes away and a new controller starts on it.
        c.reset();
        QDir(downloads).removeRecursively();
        c = makeDialogController(root.filePath(QStringLiteral("support")), picker);
        // The sheet is told whether the new controller found an earlier folder setup.
        FirstRunSheet pending(*c, c->hasExistingDirectorySetup(), &window);
        shots.take(&pending, QStringLiteral("first_run_recovery_pending"));
        QDir().mkpath(downloads);
        picker->answer = QUrl::fromLocalFile(downloads);
        c->chooseDirectory(std::nullopt, false);
        // The same sheet is shot again after the folder is chosen back, so the picture shows it
        // changed in place.
        shots.take(&pending, QStringLiteral("first_run_recovery_restored"));
    }

    ControllerFixture f;
    // The alert with a recovery-free message, over the window.
    {
        ErrorAlert alert(*f.controller, &window);
        f->showErrorMessage(QStringLiteral("链接不是有效的 http 或 https 地址：ftp://example.com/files/archive-with-a-long-name.zip"));
        // box() stays null until the alert has acted on the message, so events run until it
        // exists.
        while (!alert.box())
            QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        shots.take(alert.box(), QStringLiteral("error_alert"));
        // Cleared before the next sheets use the same controller.
        f->clearErrorMessage();
    }

    // New download: empty, then filled with a schedule.
    {
        NewDownloadSheet empty(*f.controller, &window);
        shots.take(&empty, QStringLiteral("new_download_empty"));
        NewDownloadSheet filled(*f.controller, &window);
        filled.urlField()->setText(QStringLiteral("https://media.example.com/videos/2026/launch-keynote/master.m3u8?token=abc"));
        filled.titleField()->setText(QStringLiteral("发布会 & 演示"));
        filled.queueField()->setText(QStringLiteral("夜间"));
        filled.kindPicker()->setCurrentIndex(3);
        filled.scheduleSwitch()->setChecked(true);
        filled.repeatPicker()->setCurrentIndex(2);
        shots.take(&filled, QStringLiteral("new_download_filled"));
    }

    // Batch: empty, with counts, after an add.
    {
        BatchDownloadSheet empty(*f.controller, std::nullopt, QStringLiteral("默认"));
        shots.take(&empty, QStringLiteral("batch_empty"));
        BatchDownloadSheet counts(*f.controller, std::nullopt, QStringLiteral("默认"));
        // A repeated link and an ftp link sit among the https ones.
        counts.editor()->setPlainText(QStringLiteral("https://example.com/a.zip\nhttps://example.com/a.zip\nftp://example.com/b.zip\n"
                                                     "https://example.com/c.iso"));
        shots.take(&counts, QStringLiteral("batch_counts"));
        BatchDownloadSheet added(*f.controller, std::nullopt, QStringLiteral("默认"));
        added.editor()->setPlainText(QStringLiteral("https://example.com/d.zip\nhttps://example.com/d.zip"));
        // addBatch enqueues into the shared fixture controller.
        added.addBatch();
        shots.take(&added, QStringLiteral("batch_added"));
        // A queue name of spaces only.
        BatchDownloadSheet failed(*f.controller, std::nullopt, QStringLiteral("   "));
        failed.editor()->setPlainText(QStringLiteral("https://example.com/e.zip"));
        failed.addBatch();
        shots.take(&failed, QStringLiteral("batch_failed"));
    }

    // The editors, as the inspector will group them.
    {
        DownloadRow media = makeJob(JobState::paused, QStringLiteral("https://cdn.example.com/v/index.m3u8"));
        media.kind = QStringLiteral("hls");
        media.queueName = QStringLiteral("夜间");
        media.scheduledAt = f.now().adding(3600);
        media.repeatRule = QStringLiteral("weekly");
        DownloadRow file = makeJob(JobState::failed);
        // Replaces every job the batch shots added with these two.
        f->replaceJobsForTesting({media, file});
        QWidget panel;
        panel.setFixedWidth(300);
        auto* layout = new QVBoxLayout(&panel);
        // Wraps one editor in a titled group box and stacks it in the panel; the panel owns each
        // box and editor, so they go with it.
        auto section = [&](const QString& title, QWidget* editor) {
            auto* box = new QGroupBox(title, &panel);
            auto* inner = new QVBoxLayout(box);
            inner->addWidget(editor);
            layout->addWidget(box);
        };
        section(QStringLiteral("队列"), new QueueNameEditor(media.id, *f.controller));
        // The schedule editor reads the fixture's clock, so its times count from the test's fixed
        // now.
        section(QStringLiteral("计划"), new ScheduleEditor(media.id, *f.controller, nullptr, [&] { return f.now(); }));
        section(QStringLiteral("更新过期链接"), new SourceEditor(media.id, *f.controller));
        // Shown once for the media job and once for the failed file job.
        section(QStringLiteral("更新过期链接"), new SourceEditor(file.id, *f.controller));
        shots.take(&panel, QStringLiteral("inspector_editors"));
    }
    return shots.written;
}
