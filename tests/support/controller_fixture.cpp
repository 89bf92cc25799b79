/*
 * Builds the controller each test drives: the constructor makes the folders, starts a controller
 * and authorises the downloads folder, and start() replaces the controller on the same folders, as
 * a restart would. services() hands every controller the same scripted engine, desktop and clock,
 * so the test keeps control of them across restarts.
 */
#include "controller_fixture.h"

#include <QtTest>

using namespace tolvern;

ControllerFixture::ControllerFixture(bool launch, bool real) : realEngine(real)
{
    support = dir.filePath(QStringLiteral("support"));
    downloads = dir.filePath(QStringLiteral("downloads"));
    QDir().mkpath(downloads);
    start();
    // Authorised only after start(), since it goes through the controller.
    authorizeFolder(*controller, downloads);
    if (launch)
        controller->launch();
}

ControllerServices ControllerFixture::services()
{
    ControllerServices s = testServices();
    if (realEngine)
        s.engine = makeEngineTransfers();
    else
        s.engine = engine;
    s.desktop = desktop;
    auto c = clock;
    // The lambda holds the shared clock, so each call reads the value the test last set.
    s.now = [c] { return Date{*c}; };
    return s;
}

void ControllerFixture::start()
{
    // The old controller goes first, so only one works on the support folder at a time.
    controller.reset();
    controller = std::make_unique<AppController>(support, false, AppController::defaultPairingKeyProvider(),
                                                 browserPresenter ? browserPresenter
                                                                  : AppController::defaultBrowserDownloadPresenter(),
                                                 mediaRefresher ? mediaRefresher : AppController::defaultMediaRefresher(),
                                                 services());
}

QUuid ControllerFixture::add(const QString& url, const QString& kind, std::optional<Date> at, const QString& queue)
{
    // One spec in, one id out: first() is the new job's id.
    return controller->enqueueBatch({DownloadSpec{url, {}, kind, {}, {}, {}, {}}}, at, queue, std::nullopt).first();
}

const DownloadRow& ControllerFixture::job(const QUuid& id) const
{
    for (const DownloadRow& j : controller->jobs())
        if (j.id == id)
            return j;
    qFatal("no such job");
}

JobArchive ControllerFixture::stored() const
{
    return JobArchive::decode(readFile(controller->records()));
}

void ControllerFixture::breakRecords()
{
    QFile::remove(controller->records());
    // mkpath makes the records path itself a folder, so no file can be saved there.
    QDir().mkpath(controller->records() + QStringLiteral("/blocked"));
}

QString testLink(int i)
{
    return QStringLiteral("https://example.com/file-%1.bin").arg(i);
}
