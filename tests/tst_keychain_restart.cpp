// The keychain after the Secret Service went away and came back while the program runs: a
// real gnome-keyring on a session bus of the test's own, stopped and started again on the
// same keyring. Its own program, since the bus must be chosen before the process first
// touches D-Bus.

#include "bridge/pairing_key.h"
#include "controller/app_controller.h"
#include "platform/secret_store.h"
#include "support/bridge_client.h"
#include "support/job_fixtures.h"
#include "support/private_keyring.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString kReady = QStringLiteral("浏览器连接已就绪");
const QRegularExpression kCodeForm(QStringLiteral("^[0-9a-f]{64}$"));
constexpr int kAnswerMs = 30000;

// The real keychain must be usable under CI; elsewhere its absence only skips.
bool keychainRequired()
{
    return qEnvironmentVariable("CI") == QLatin1String("true") || qEnvironmentVariableIsSet("REQUIRE_KEYCHAIN");
}

// The bridge's answer to a status request with the code: its status line.
QByteArray statusWith(const AppController& controller, const QString& code)
{
    const QByteArray request = "GET /v1/status HTTP/1.1\r\nAuthorization: Bearer " + code.toLatin1() + "\r\n\r\n";
    const QByteArray answer = exchange(controller.bridge()->port(), request);
    return answer.left(answer.indexOf("\r\n"));
}

QString testService()
{
    return PairingKey::kService + QStringLiteral(".test-") + QUuid::createUuid().toString(QUuid::Id128);
}

} // namespace

class TestKeychainRestart : public QObject {
    Q_OBJECT
    PrivateKeyring keyring;

private Q_SLOTS:
    void initTestCase()
    {
        if (!keyring.start()) {
            const QByteArray why = "no private Secret Service: " + keyring.error().toLocal8Bit();
            if (keychainRequired())
                QFAIL(why.constData());
            QSKIP(why.constData());
        }
        keyring.useBus();
    }

    // Whatever the first call after the restart is, it finds the keyring that is there now;
    // so does the first call after a failure while the keyring was away.
    void storeAnswersAfterTheKeyringCameBack_data()
    {
        QTest::addColumn<bool>("readFirst");
        QTest::addColumn<bool>("callWhileAway");
        QTest::newRow("write first") << false << false;
        QTest::newRow("read first") << true << false;
        QTest::newRow("a call failed while away") << false << true;
    }
    void storeAnswersAfterTheKeyringCameBack()
    {
        QFETCH(bool, readFirst);
        QFETCH(bool, callWhileAway);
        KeychainStore& store = KeychainStore::shared();
        const QString service = testService();
        QCOMPARE(store.writeText(service, PairingKey::kAccount, QStringLiteral("before")), 0);
        QCOMPARE(store.read(service, PairingKey::kAccount).data, QByteArray("before"));

        QVERIFY2(keyring.stopKeyring(), qPrintable(keyring.error()));
        if (callWhileAway) {
            QCOMPARE(store.writeText(service, PairingKey::kAccount, QStringLiteral("away")), -107);
            QCOMPARE(store.read(service, PairingKey::kAccount).status, -107);
        }
        QVERIFY2(keyring.startKeyring(), qPrintable(keyring.error()));

        if (readFirst) {
            const SecretStore::ReadResult kept = store.read(service, PairingKey::kAccount);
            QCOMPARE(kept.status, 0);
            QCOMPARE(kept.data, QByteArray("before"));
        }
        QCOMPARE(store.writeText(service, PairingKey::kAccount, QStringLiteral("after")), 0);
        const SecretStore::ReadResult after = store.read(service, PairingKey::kAccount);
        QCOMPARE(after.status, 0);
        QCOMPARE(after.data, QByteArray("after"));
        QCOMPARE(store.remove(service, PairingKey::kAccount), 0);
        QCOMPARE(store.read(service, PairingKey::kAccount).status, SecretStore::kItemNotFound);
    }

    // The user regenerates while the keyring is away: the renewal fails and the bridge refuses
    // every code. Once the keyring is back, regenerating succeeds and the bridge opens with
    // the new code, through the program's own pairing key on the real keychain.
    void renewalAfterTheKeyringCameBackOpensTheBridge()
    {
        QTemporaryDir dir;
        ControllerServices services = testServices();
        services.bridgePort = 0;
        AppController controller(dir.filePath(QStringLiteral("support")), true,
                                 AppController::defaultPairingKeyProvider(),
                                 AppController::defaultBrowserDownloadPresenter(),
                                 AppController::defaultMediaRefresher(), services);
        controller.launch();
        QTRY_COMPARE_WITH_TIMEOUT(controller.bridgeStatus(), kReady, kAnswerMs);
        const QString first = controller.pairingToken();
        QVERIFY(kCodeForm.match(first).hasMatch());
        QCOMPARE(statusWith(controller, first), QByteArray("HTTP/1.1 200 OK"));

        QVERIFY2(keyring.stopKeyring(), qPrintable(keyring.error()));
        controller.resetPairingToken();
        QTRY_VERIFY_WITH_TIMEOUT(controller.pairingToken().isEmpty(), kAnswerMs);
        QCOMPARE(controller.bridgeStatus(), QStringLiteral("无法读取配对码"));
        QVERIFY(controller.errorMessage().value_or(QString()).startsWith(
            QStringLiteral("重新生成配对码失败：无法访问钥匙串（-107）")));
        QTRY_VERIFY(controller.bridge() && controller.bridge()->port() != 0);
        QCOMPARE(statusWith(controller, first), QByteArray("HTTP/1.1 401 Unauthorized"));

        QVERIFY2(keyring.startKeyring(), qPrintable(keyring.error()));
        controller.clearErrorMessage();
        controller.resetPairingToken();
        QTRY_COMPARE_WITH_TIMEOUT(controller.bridgeStatus(), kReady, kAnswerMs);
        QVERIFY(!controller.errorMessage());
        const QString renewed = controller.pairingToken();
        QVERIFY(kCodeForm.match(renewed).hasMatch());
        QVERIFY(renewed != first);
        QCOMPARE(KeychainStore::shared().read(PairingKey::kService, PairingKey::kAccount).data, renewed.toUtf8());
        QCOMPARE(statusWith(controller, renewed), QByteArray("HTTP/1.1 200 OK"));
        QCOMPARE(statusWith(controller, first), QByteArray("HTTP/1.1 401 Unauthorized"));
    }
};

QTEST_GUILESS_MAIN(TestKeychainRestart)
#include "tst_keychain_restart.moc"
