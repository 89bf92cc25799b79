// The controller's side of the browser bridge: pairing code, bridge (re)start, hand-overs
// and receipts through a running bridge on a free port.

#include "bridge/local_bridge.h"
#include "bridge/pairing_key.h"
#include "controller/app_controller.h"
#include "controller/transfer_engine.h"
#include "engine/values/errors.h"
#include "engine/values/json_codec.h"
#include "support/bridge_client.h"
#include "support/fake_engine.h"
#include "support/fake_secret_store.h"
#include "support/http_test_server.h"
#include "support/job_fixtures.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QWaitCondition>
#include <QtTest>
#include <atomic>

using namespace tolvern;

namespace {

const QString kFirstCode = QString(64, QLatin1Char('1'));
const QString kSecondCode = QString(64, QLatin1Char('2'));
const QString kReady = QStringLiteral("浏览器连接已就绪");

// A pairing-code provider the test opens when it wants; counts its calls.
struct Gate {
    QMutex mutex;
    QWaitCondition opened;
    bool open = true;
    int calls = 0;
    QString code;
    bool fail = false;

    // A keychain that answers only after this long when not opened (-1: never).
    int answerAfterMs = -1;
    std::atomic<int> returned{0};

    QString take()
    {
        QMutexLocker lock(&mutex);
        ++calls;
        QDeadlineTimer deadline(answerAfterMs);
        while (!open) {
            if (!opened.wait(&mutex, deadline))
                break;
        }
        ++returned;
        if (fail)
            throw PairingKey::KeyError::unavailable(-107);
        return code;
    }
    void release()
    {
        QMutexLocker lock(&mutex);
        open = true;
        opened.wakeAll();
    }
    int callCount()
    {
        QMutexLocker lock(&mutex);
        return calls;
    }
};

QByteArray statusRequest(const QString& code)
{
    return "GET /v1/status HTTP/1.1\r\nAuthorization: Bearer " + code.toLatin1() + "\r\n\r\n";
}

QByteArray receiptRequest(const QString& code, const QUuid& requestID)
{
    return "GET /v1/requests/" + json::uuidText(requestID).toLatin1() + " HTTP/1.1\r\nAuthorization: Bearer "
        + code.toLatin1() + "\r\n\r\n";
}

struct Fixture {
    QTemporaryDir dir;
    QString support = dir.filePath(QStringLiteral("support"));
    QString downloads = dir.filePath(QStringLiteral("downloads"));
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    std::shared_ptr<Gate> provider = std::make_shared<Gate>();
    std::shared_ptr<Gate> rotation = std::make_shared<Gate>();
    std::shared_ptr<int> presented = std::make_shared<int>(0);
    std::shared_ptr<QStringList> clipboard = std::make_shared<QStringList>();
    std::unique_ptr<AppController> controller;
    quint16 port = 0;
    bool realEngine = false;
    // When set, the codes come from this keyring through the real pairing key, not the gates.
    std::shared_ptr<FakeSecretStore> keyring;
    std::optional<std::chrono::milliseconds> quitWait;

    Fixture()
    {
        provider->code = kFirstCode;
        rotation->code = kSecondCode;
        QDir().mkpath(downloads);
    }

    void start(bool connectBrowser = true, bool authorize = true)
    {
        ControllerServices s = testServices();
        s.engine = realEngine ? makeEngineTransfers() : engine;
        s.bridgePort = port;
        if (quitWait)
            s.quitWait = *quitWait;
        auto board = clipboard;
        s.copySecret = [board](const QString& text) { board->append(text); };
        auto rotate = rotation;
        s.rotatePairingKey = [rotate] { return rotate->take(); };
        auto gate = provider;
        PairingKeyProvider read = [gate] { return gate->take(); };
        if (auto store = keyring) {
            read = [store] { return PairingKey::readOrCreate(*store, PairingKey::kService, &PairingKey::systemRandom); };
            s.rotatePairingKey = [store] {
                return PairingKey::rotate(*store, PairingKey::kService, &PairingKey::systemRandom);
            };
        }
        auto count = presented;
        controller = std::make_unique<AppController>(support, connectBrowser, read,
                                                     [count](AppController&) { ++*count; },
                                                     AppController::defaultMediaRefresher(), s);
        if (authorize)
            authorizeFolder(*controller, downloads);
    }

    // Starts, launches and waits for the bridge to be ready.
    bool ready()
    {
        start();
        controller->launch();
        return QTest::qWaitFor([this] { return controller->bridgeStatus() == kReady; }, 10000);
    }

    AppController* operator->() { return controller.get(); }
    quint16 bridgePort() const { return controller->bridge()->port(); }
};

} // namespace

class TestControllerBridge : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void codeBeforeLaunchWaitsForLaunch()
    {
        Fixture f;
        f.start();
        QCOMPARE(f->bridgeStatus(), QStringLiteral("正在读取钥匙串配对码"));
        QTRY_COMPARE(f->pairingToken(), kFirstCode);
        QVERIFY(!f->bridge());
        f->launch();
        QVERIFY(f->bridge());
        QTRY_COMPARE(f->bridgeStatus(), kReady);
        QCOMPARE(exchange(f.bridgePort(), statusRequest(kFirstCode)).left(17), QByteArray("HTTP/1.1 200 OK\r\n"));
        QCOMPARE(f.provider->callCount(), 1);
    }

    void codeAfterLaunchStartsTheBridge()
    {
        Fixture f;
        f.provider->open = false;
        f.start();
        QTRY_COMPARE(f.provider->callCount(), 1);
        f->launch();
        QVERIFY(!f->bridge());
        QCOMPARE(f->bridgeStatus(), QStringLiteral("正在读取钥匙串配对码"));
        f.provider->release();
        QTRY_COMPARE(f->bridgeStatus(), kReady);
        QCOMPARE(f->pairingToken(), kFirstCode);
    }

    void browserOffMeansNoCodeAndNoBridge()
    {
        Fixture f;
        f.start(false);
        f->launch();
        QCoreApplication::processEvents();
        QCOMPARE(f.provider->callCount(), 0);
        QVERIFY(!f->bridge());
        QCOMPARE(f->bridgeStatus(), QStringLiteral("浏览器连接尚未启动"));
    }

    void failedReadLeavesTheBridgeOff()
    {
        Fixture f;
        f.provider->fail = true;
        f.start();
        QTRY_COMPARE(f->bridgeStatus(), QStringLiteral("无法读取配对码"));
        QCOMPARE(f->errorMessage(), QStringLiteral("无法访问钥匙串（-107），浏览器连接暂未启用。"));
        QVERIFY(f->pairingToken().isEmpty());
        f->launch();
        QVERIFY(!f->bridge());
        QCOMPARE(f->bridgeStatus(), QStringLiteral("无法读取配对码"));
    }

    void regeneratingReplacesTheBridge()
    {
        Fixture f;
        QVERIFY(f.ready());
        const quint16 oldPort = f.bridgePort();
        RawClient connected(oldPort);
        QVERIFY(connected.waitConnected());

        f.rotation->open = false;
        f->resetPairingToken();
        f->resetPairingToken();
        QCOMPARE(f->bridgeStatus(), QStringLiteral("正在读取钥匙串配对码"));
        QTRY_COMPARE(f.rotation->callCount(), 1);
        f.rotation->release();
        QTRY_COMPARE(f->pairingToken(), kSecondCode);
        QTRY_COMPARE(f->bridgeStatus(), kReady);
        QCOMPARE(f.rotation->callCount(), 1);

        // The old bridge's connections are closed without an answer.
        QVERIFY(connected.waitClosed(5000));
        QVERIFY(connected.received.isEmpty());
        QVERIFY(exchange(f.bridgePort(), statusRequest(kFirstCode)).startsWith("HTTP/1.1 401 Unauthorized\r\n"));
        QVERIFY(exchange(f.bridgePort(), statusRequest(kSecondCode)).startsWith("HTTP/1.1 200 OK\r\n"));
    }

    // A code the user tried to revoke must not keep working unseen: with the keyring
    // unavailable, the renewal fails and the bridge refuses every request for the rest of the
    // run, as the window says; the alert says the stored code comes back at the next start.
    void failedRenewalRefusesTheOldCode()
    {
        Fixture f;
        f.keyring = std::make_shared<FakeSecretStore>();
        QVERIFY(f.ready());
        const QString old = f->pairingToken();
        QCOMPARE(QString::fromUtf8(f.keyring->stored()), old);
        QVERIFY(exchange(f.bridgePort(), statusRequest(old)).startsWith("HTTP/1.1 200 OK\r\n"));

        f.keyring->writeStatus = -107; // locked
        f->resetPairingToken();
        QTRY_VERIFY(f->pairingToken().isEmpty());
        QCOMPARE(f->bridgeStatus(), QStringLiteral("无法读取配对码"));
        QCOMPARE(f->errorMessage(),
                 QStringLiteral("重新生成配对码失败：无法访问钥匙串（-107），浏览器连接暂未启用。\n"
                                "旧配对码已在本次运行中停用，浏览器扩展的请求都会被拒绝；除非重新生成成功，"
                                "下次启动时会恢复使用钥匙串中保存的配对码。"));
        QVERIFY(f->bridge());
        // The refusing bridge listens on its own thread and says nothing when it does (its
        // readiness is not news to the views); in this test it takes a free port, known once bound.
        QTRY_VERIFY(f.bridgePort() != 0);
        for (const QByteArray& request : {statusRequest(old), receiptRequest(old, QUuid::createUuid()),
                                          handOver(old, QUuid::createUuid(), QStringLiteral("https://example.com/a.zip")),
                                          statusRequest(QString())})
            QVERIFY(exchange(f.bridgePort(), request).startsWith("HTTP/1.1 401 Unauthorized\r\n"));
        QVERIFY(f->jobs().isEmpty());
        QCoreApplication::processEvents();
        QCOMPARE(f->bridgeStatus(), QStringLiteral("无法读取配对码"));

        // The next start reads the stored code again ...
        {
            Fixture next;
            next.keyring = f.keyring;
            next.start();
            QTRY_COMPARE(next->pairingToken(), old);
        }
        // ... unless a renewal succeeds first.
        f.keyring->writeStatus = 0;
        f->clearErrorMessage();
        f->resetPairingToken();
        QTRY_COMPARE(f->bridgeStatus(), kReady);
        const QString renewed = f->pairingToken();
        QVERIFY(renewed != old);
        QCOMPARE(QString::fromUtf8(f.keyring->stored()), renewed);
        QVERIFY(exchange(f.bridgePort(), statusRequest(renewed)).startsWith("HTTP/1.1 200 OK\r\n"));
        QVERIFY(exchange(f.bridgePort(), statusRequest(old)).startsWith("HTTP/1.1 401 Unauthorized\r\n"));
        QVERIFY(!f->errorMessage());
    }

    // A replaced bridge's late report never overwrites the current bridge's state.
    void staleStatusIsDropped()
    {
        QTcpServer blocker;
        QVERIFY(blocker.listen(QHostAddress::LocalHost, 0));
        Fixture f;
        f.port = blocker.serverPort();
        f.start();
        QTRY_COMPARE(f->pairingToken(), kFirstCode);
        QStringList published;
        QObject::connect(f.controller.get(), &AppController::bridgeStatusChanged,
                         [&] { published.append(f->bridgeStatus()); });
        // The first bridge has tried the taken port by the time it is stopped; its report
        // of failure is still on its way when the last bridge is started on the freed port.
        f->launch();
        f->restartBridge();
        blocker.close();
        f->restartBridge();
        QTRY_COMPARE(f->bridgeStatus(), kReady);
        QCOMPARE(published, QStringList{kReady});
    }

    void handOverAndReceipts()
    {
        Fixture f;
        QVERIFY(f.ready());
        const QUuid first = QUuid::createUuid();
        const QString link = QStringLiteral("https://example.com/film.mkv");

        const auto id = acceptedID(exchange(f.bridgePort(), handOver(kFirstCode, first, link)));
        QVERIFY(id);
        QCOMPARE(f->jobs().size(), 1);
        QCOMPARE(f->jobs().front().id, *id);
        QCOMPARE(f->jobs().front().requestID, first);
        QCOMPARE(f->browserDownloadID(), id);
        QCOMPARE(*f.presented, 1);

        // The same request again: the same job, no window.
        QCOMPARE(acceptedID(exchange(f.bridgePort(), handOver(kFirstCode, first, link))), id);
        QCOMPARE(f->jobs().size(), 1);
        QCOMPARE(*f.presented, 1);

        // Found through the job's request id.
        QCOMPARE(acceptedID(exchange(f.bridgePort(), receiptRequest(kFirstCode, first))), id);
        QCOMPARE(f->receipt(first), id);

        // A new request for the same unfinished link: that job, and the window shows it.
        const QUuid second = QUuid::createUuid();
        QCOMPARE(acceptedID(exchange(f.bridgePort(), handOver(kFirstCode, second, link))), id);
        QCOMPARE(f->jobs().size(), 1);
        QCOMPARE(*f.presented, 2);
        QVERIFY(f->receipts().contains(json::uuidText(second)));
        QCOMPARE(acceptedID(exchange(f.bridgePort(), receiptRequest(kFirstCode, second))), id);

        // Unknown request id.
        const QUuid unknown = QUuid::createUuid();
        QVERIFY(!f->receipt(unknown));
        QCOMPARE(exchange(f.bridgePort(), receiptRequest(kFirstCode, unknown)),
                 QByteArray("HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 29\r\n"
                            "Connection: close\r\nCache-Control: no-store\r\n\r\n{\"error\":\"Receipt not found\"}"));

        // A wrong code creates nothing.
        QVERIFY(exchange(f.bridgePort(), handOver(QString(64, QLatin1Char('f')), QUuid::createUuid(),
                                            QStringLiteral("https://example.com/other.bin")))
                    .startsWith("HTTP/1.1 401 Unauthorized\r\n"));
        QCOMPARE(f->jobs().size(), 1);
    }

    // Receipts written with lower-case keys: found by the receipt query and by a repeated
    // hand-over, and stored upper-case from the next save on.
    void lowerCaseReceiptKeysAreFound()
    {
        Fixture f;
        DownloadRow job = makeJob(JobState::paused, QStringLiteral("https://example.com/film.mkv"));
        const QUuid requestID = QUuid::createUuid();
        f.start(false); // the download folder's grant
        f.controller.reset();
        const QByteArray records = "{\"jobs\":[" + json::compact(job.stored().toJson()) + "],\"receipts\":{\""
            + json::uuidText(requestID).toLower().toLatin1() + "\":\"" + json::uuidText(job.id).toLatin1() + "\"}}";
        writeFile(f.support + QStringLiteral("/jobs.json"), records);
        QVERIFY(f.ready());

        QCOMPARE(acceptedID(exchange(f.bridgePort(), receiptRequest(kFirstCode, requestID))), job.id);
        QCOMPARE(acceptedID(exchange(f.bridgePort(),
                                     handOver(kFirstCode, requestID, QStringLiteral("https://example.com/other.bin")))),
                 job.id);
        QCOMPARE(f->jobs().size(), 1);
        QCOMPARE(*f.presented, 0);

        f->setSchedule(job.id, Date{900000000.0}); // any change that saves
        const QByteArray saved = readFile(f.support + QStringLiteral("/jobs.json"));
        QVERIFY2(saved.contains(json::uuidText(requestID).toLatin1()), saved.constData());
        QVERIFY(!saved.contains(json::uuidText(requestID).toLower().toLatin1()));
    }

    // A plain file kept with a manifest by an older version: the manifest goes at start, and
    // the same hand-over again (its manifest dropped on arrival) still finds the job.
    void storedManifestOfAFileIsDropped()
    {
        Fixture f;
        f.start(false); // the download folder's grant
        f.controller.reset();
        const QUuid requestID = QUuid::createUuid();
        DownloadRow file = makeJob(JobState::paused, QStringLiteral("https://example.com/film.mkv"));
        file.requestID = requestID;
        file.inlineManifest = QString(1000, QLatin1Char('m'));
        DownloadRow stream = makeJob(JobState::paused, QStringLiteral("https://example.com/v.mpd"));
        stream.kind = QStringLiteral("dash");
        stream.inlineManifest = QStringLiteral("<MPD/>");
        writeFile(f.support + QStringLiteral("/jobs.json"), JobArchive{{file, stream}, {}}.encode());
        QVERIFY(f.ready());
        QVERIFY(!f->jobs()[0].inlineManifest);
        QCOMPARE(f->jobs()[1].inlineManifest, QStringLiteral("<MPD/>"));

        const QByteArray request =
            handOver(kFirstCode, requestID, file.url, QStringLiteral("file"), QString(1000, QLatin1Char('m')));
        QCOMPARE(acceptedID(exchange(f.bridgePort(), request)), file.id);
        QCOMPARE(f->jobs().size(), 2);
    }

    void storedManifestsAreBounded_data()
    {
        // The manifest of a new DASH hand-over beside 8 MiB - 10 bytes of stored manifests.
        QTest::addColumn<QString>("manifest");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("10 bytes: exactly 8 MiB") << QString(10, QLatin1Char('m')) << true;
        QTest::newRow("11 bytes") << QString(11, QLatin1Char('m')) << false;
        QTest::newRow("5 two-byte characters") << QString(5, QChar(0xE9)) << true;
        QTest::newRow("6 two-byte characters") << QString(6, QChar(0xE9)) << false;
    }

    // The inline manifests kept in the records total at most 8 MiB (UTF-8): a new hand-over
    // that would pass that is refused with 409 and adds nothing, while a resent request is
    // still compared with its job's kept manifest, and a hand-over without one still passes.
    void storedManifestsAreBounded()
    {
        QFETCH(QString, manifest);
        QFETCH(bool, accepted);
        Fixture f;
        f.start(false); // the download folder's grant
        f.controller.reset();
        constexpr qsizetype kTwoMiB = 2 * 1024 * 1024;
        QList<DownloadRow> stored;
        for (int i = 0; i < 4; ++i) {
            DownloadRow job = makeJob(JobState::completed, QStringLiteral("https://example.com/%1.mpd").arg(i));
            job.kind = QStringLiteral("dash");
            job.requestID = QUuid::createUuid();
            job.inlineManifest = QString(i == 0 ? kTwoMiB - 10 : kTwoMiB, QLatin1Char('x'));
            stored.append(job);
        }
        const QString records = f.support + QStringLiteral("/jobs.json");
        writeFile(records, JobArchive{stored, {}}.encode());
        QVERIFY(f.ready());
        const QByteArray before = readFile(records);

        const QByteArray answer = exchange(
            f.bridgePort(),
            handOver(kFirstCode, QUuid::createUuid(), QStringLiteral("https://example.com/new.mpd"), QStringLiteral("dash"), manifest));
        if (accepted) {
            QVERIFY2(acceptedID(answer), answer.constData());
            QCOMPARE(f->jobs().size(), 5);
            return;
        }
        QVERIFY2(answer.startsWith("HTTP/1.1 409 Conflict\r\n"), answer.constData());
        QCOMPARE(f->jobs().size(), 4);
        QCOMPARE(*f.presented, 0);
        QCOMPARE(readFile(records), before);

        const DownloadRow& resent = stored[1];
        QCOMPARE(acceptedID(exchange(f.bridgePort(), handOver(kFirstCode, *resent.requestID, resent.url,
                                                            QStringLiteral("dash"), resent.inlineManifest))),
                 resent.id);
        QVERIFY(acceptedID(exchange(f.bridgePort(), handOver(kFirstCode, QUuid::createUuid(),
                                                           QStringLiteral("https://example.com/plain.mpd"), QStringLiteral("dash")))));
        QCOMPARE(f->jobs().size(), 5);
        QCOMPARE(f->jobs()[1].inlineManifest, resent.inlineManifest);
    }

    // A hand-over through the bridge is downloaded by the real engine into the folder.
    void handedOverDownloadCompletes()
    {
        qputenv("NO_PROXY", "127.0.0.1,localhost");
        testsupport::HttpTestServer server;
        QVERIFY(server.start());
        testsupport::HttpTestServer::Resource film;
        film.body = testsupport::generatedBytes(300 * 1024, 7);
        server.setResource(QStringLiteral("/film.bin"), film);

        Fixture f;
        f.realEngine = true;
        QVERIFY(f.ready());
        const auto id = acceptedID(
            exchange(f.bridgePort(), handOver(kFirstCode, QUuid::createUuid(), server.url("/film.bin").toString())));
        QVERIFY(id);
        QCOMPARE(f->jobs().size(), 1);
        QCOMPARE(f->jobs().front().id, *id);
        QTRY_COMPARE_WITH_TIMEOUT(f->jobs().front().state, JobState::completed, 30000);
        const QString file = f->jobs().front().fileURL->toLocalFile();
        QVERIFY(file.startsWith(f.downloads));
        QCOMPARE(readFile(file), film.body);
        server.stop();
    }

    void refusedHandOverIs409WithoutMessage()
    {
        Fixture f;
        f.start(true, false);
        f->launch();
        QTRY_COMPARE(f->bridgeStatus(), kReady);
        const std::optional<QString> before = f->errorMessage();
        const QByteArray answer =
            exchange(f.bridgePort(), handOver(kFirstCode, QUuid::createUuid(), QStringLiteral("https://example.com/a.bin")));
        QCOMPARE(answer.left(24), QByteArray("HTTP/1.1 409 Conflict\r\nC"));
        QVERIFY(answer.endsWith("{\"error\":\"Choose a download folder in Morvane first\"}"));
        QVERIFY(f->jobs().isEmpty());
        QCOMPARE(*f.presented, 0);
        QCOMPARE(f->errorMessage(), before);
    }

    // Quitting while the keychain has not answered: the controller goes at once, a running
    // transfer is stopped and waited for while it saves its checkpoint, and the late answer
    // reaches nothing.
    void quittingAbandonsTheKeychainCall()
    {
        Fixture f;
        f.provider->open = false;
        f.provider->answerAfterMs = 20000;
        f.engine->stopDelay = std::chrono::milliseconds(300);
        f.quitWait = std::chrono::milliseconds(5000); // far longer than the transfer needs
        f.start();
        QTRY_COMPARE(f.provider->callCount(), 1);
        f->launch();
        const QUuid id = f->enqueue(DownloadSpec{QStringLiteral("https://example.com/a.bin"), QStringLiteral("a"),
                                                 QStringLiteral("file"), {}, {}, {}, {}});
        QTRY_COMPARE(f.engine->count(), 1);
        const auto transfer = f.engine->call(0);
        QCOMPARE(f->jobs().front().id, id);

        QElapsedTimer clock;
        clock.start();
        f.controller.reset();
        QVERIFY2(clock.elapsed() < 2500, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(transfer->ended);
        QVERIFY(transfer->cancelled);
        QCOMPARE(f.provider->returned.load(), 0);

        f.provider->release();
        QTRY_COMPARE(f.provider->returned.load(), 1);
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
    }

    // A transfer that does not stop in time does not keep the process either; when it ends
    // later, its result reaches nothing.
    void quittingWaitsForTransfersOnlySoLong()
    {
        Fixture f;
        f.engine->holdThroughCancel = true;
        f.start(false);
        f->launch();
        f->enqueue(DownloadSpec{QStringLiteral("https://example.com/a.bin"), QStringLiteral("a"), QStringLiteral("file"),
                                {}, {}, {}, {}});
        QTRY_COMPARE(f.engine->count(), 1);
        const auto transfer = f.engine->call(0);

        QElapsedTimer clock;
        clock.start();
        f.controller.reset();
        QVERIFY2(clock.elapsed() >= ControllerServices().quitWait.count() - 50, qPrintable(QString::number(clock.elapsed())));
        QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(!transfer->ended);

        f.engine->fail(0, std::make_exception_ptr(CancelledError()));
        QVERIFY(f.engine->waitEnded(0));
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
    }

    void copyPairingToken()
    {
        Fixture f;
        f.provider->fail = true;
        f.start();
        QTRY_COMPARE(f->bridgeStatus(), QStringLiteral("无法读取配对码"));
        f->copyPairingToken();
        QVERIFY(f.clipboard->isEmpty());

        Fixture g;
        g.start();
        QTRY_COMPARE(g->pairingToken(), kFirstCode);
        g->copyPairingToken();
        QCOMPARE(*g.clipboard, QStringList{kFirstCode});
    }
};

QTEST_GUILESS_MAIN(TestControllerBridge)
#include "tst_controller_bridge.moc"
