#pragma once

#include "support/controller_fixture.h"
#include "views/job_list_model.h"
#include "views/main_window.h"
#include "views/morvane_app.h"
#include "views/sidebar.h"

#include <QSettings>
#include <QSplitter>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

// A titled job with a link that names it, in a queue.
inline DownloadRow titledJob(const QString& title, JobState state, std::optional<QString> queue = std::nullopt)
{
    DownloadRow r = makeJob(state, QStringLiteral("https://example.com/get/") + title);
    r.title = title;
    r.queueName = std::move(queue);
    return r;
}

// The application's window over a fixture controller, with its settings in a temporary file
// and model and sidebar refreshing at once.
struct WindowFixture {
    ControllerFixture f;
    QTemporaryDir settingsDir;
    QSettings settings{settingsDir.filePath(QStringLiteral("window.ini")), QSettings::IniFormat};
    std::unique_ptr<MorvaneApp> app = std::make_unique<MorvaneApp>(*f.controller, &settings);
    MainWindow& w = *app->window();

    WindowFixture()
    {
        w.jobModel()->setMergeInterval(0);
        w.sidebar()->setRefreshInterval(0);
    }
    // Shows the window with its content area exactly this size (the splitter is measured).
    void show(int width = 1120, int height = 700)
    {
        w.resize(width, height);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        const QSize extra = w.size() - w.splitter()->size();
        w.resize(QSize(width, height) + extra);
        QTRY_COMPARE(w.windowSize(), QSizeF(width, height));
    }
};
