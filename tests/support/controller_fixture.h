#pragma once

#include "controller/app_controller.h"
#include "engine/values/json_codec.h"
#include "support/fake_engine.h"
#include "support/job_fixtures.h"

#include <QDir>
#include <QTemporaryDir>
#include <memory>

// A controller on a temporary support folder with an authorised download folder, a scripted
// engine, fake system events and a clock the test moves.
struct ControllerFixture {
    QTemporaryDir dir;
    QString support;
    QString downloads;
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    std::shared_ptr<FakeDesktopShell> desktop = std::make_shared<FakeDesktopShell>();
    std::shared_ptr<double> clock = std::make_shared<double>(800000000.0);
    std::unique_ptr<AppController> controller;
    // The media refresher of the controllers start() creates; the default one when empty.
    MediaRefresher mediaRefresher;
    // What shows a download the browser handed over; the default (nothing) when empty.
    BrowserDownloadPresenter browserPresenter;

    // With `realEngine`, transfers go through the real engine instead of the scripted one.
    explicit ControllerFixture(bool launch = true, bool realEngine = false);
    bool realEngine = false;

    ControllerServices services();
    // Starts a fresh controller on the same folders.
    void start();
    AppController* operator->() { return controller.get(); }
    tolvern::Date now() const { return tolvern::Date{*clock}; }

    QUuid add(const QString& url, const QString& kind = QStringLiteral("file"),
              std::optional<tolvern::Date> at = std::nullopt, const QString& queue = kDefaultQueueName);
    const DownloadRow& job(const QUuid& id) const;
    JobArchive stored() const;
    // Makes every later save of "jobs.json" fail.
    void breakRecords();
};

QString testLink(int i);
