/*
 * Tests how a pairing code is read, created and replaced in a secret store.
 * `PairingKey::readOrCreate` returns the stored code when there is one. When there is none it
 * makes a code from the random function it is given, writes it and returns it. `rotate` writes a
 * new code in every case. `FakeSecretStore` counts writes and can be set to return given read and
 * write statuses, so the tests can check that a bad item, a store failure or a random failure
 * throws `KeyError` and leaves the store as it was. The last test repeats the round trip against
 * the desktop keychain under a service name of its own.
 */
#include "bridge/pairing_key.h"
#include "platform/secret_store.h"
#include "support/fake_secret_store.h"

#include <QRegularExpression>
#include <QtTest>
#include <qt6keychain/keychain.h>

namespace {

// A code is exactly 64 lowercase hex digits, two for each of 32 random bytes, as
// codeFollowsTheBytes shows digit by digit.
const QRegularExpression kCodeForm(QStringLiteral("^[0-9a-f]{64}$"));

// A random source that reports failure without filling the buffer, to drive the
// `KeyError::Kind::random` path.
bool failingRandom(unsigned char*, std::size_t)
{
    return false;
}

// The real keychain must be usable under CI; elsewhere its absence only skips.
bool keychainRequired()
{
    // `CI` must equal exactly "true", while `REQUIRE_KEYCHAIN` only has to be set, with any value
    // including empty.
    return qEnvironmentVariable("CI") == QLatin1String("true") || qEnvironmentVariableIsSet("REQUIRE_KEYCHAIN");
}

} // namespace

class TestPairingKey : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void createsThenKeeps()
    {
        FakeSecretStore store;
        const QString code = PairingKey::readOrCreate(store, PairingKey::kService, &PairingKey::systemRandom);
        QVERIFY(kCodeForm.match(code).hasMatch());
        QCOMPARE(store.stored(), code.toUtf8());
        QCOMPARE(PairingKey::readOrCreate(store, PairingKey::kService, &PairingKey::systemRandom), code);
        // One write across both calls proves that the second call read the stored code back
        // instead of making a new one.
        QCOMPARE(store.writes, 1);
    }

    void rotateReplaces()
    {
        FakeSecretStore store;
        const QString first = PairingKey::readOrCreate(store, PairingKey::kService, &PairingKey::systemRandom);
        const QString second = PairingKey::rotate(store, PairingKey::kService, &PairingKey::systemRandom);
        QVERIFY(kCodeForm.match(second).hasMatch());
        // With the system random source, the two codes could only match by chance, so a different
        // code shows that rotate wrote fresh bytes and did not hand back the stored code.
        QVERIFY(second != first);
        QCOMPARE(store.stored(), second.toUtf8());
    }

    void codeFollowsTheBytes()
    {
        FakeSecretStore store;
        // Fills byte i with i*8+1: byte 0 gives 01, byte 2 gives 17 (0x11) and byte 31 gives 249
        // (0xf9). The expected string therefore shows the bytes in order, as two lowercase hex
        // digits each.
        const auto counting = [](unsigned char* buffer, std::size_t size) {
            for (std::size_t i = 0; i < size; ++i)
                buffer[i] = static_cast<unsigned char>(i * 8 + 1);
            return true;
        };
        QCOMPARE(PairingKey::rotate(store, PairingKey::kService, counting),
                 QStringLiteral("0109111921293139414951596169717981899199a1a9b1b9c1c9d1d9e1e9f1f9"));
    }

    void storedValueChecks_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<bool>("accepted");
        // The limit counts characters, not bytes: 31 'a' is refused and 32 is accepted. The 64
        // bytes that the row name counts as 32 characters pass. 41 bytes that end in an invalid
        // UTF-8 byte fail despite the length, and an empty item fails.
        QTest::newRow("31 characters") << QByteArray(31, 'a') << false;
        QTest::newRow("32 characters") << QByteArray(32, 'a') << true;
        QTest::newRow("32 characters, more bytes") << QByteArray("\xC3\xA9").repeated(32) << true;
        QTest::newRow("not UTF-8") << QByteArray(40, 'a') + "\xFF" << false;
        QTest::newRow("empty") << QByteArray() << false;
    }
    void storedValueChecks()
    {
        QFETCH(QByteArray, stored);
        QFETCH(bool, accepted);
        FakeSecretStore store;
        // The fake store keys its items as service and account joined by '/', which is where
        // readOrCreate looks.
        store.items.insert(PairingKey::kService + QStringLiteral("/browser"), stored);
        try {
            const QString code = PairingKey::readOrCreate(store, PairingKey::kService, &PairingKey::systemRandom);
            QVERIFY(accepted);
            QCOMPARE(code.toUtf8(), stored);
        } catch (const PairingKey::KeyError& e) {
            QVERIFY(!accepted);
            QCOMPARE(e.kind(), PairingKey::KeyError::Kind::unavailable);
            // A rejected item is reported as `unavailable` with status 0 in the message, the same
            // text that a store read failure uses.
            QCOMPARE(e.description(), QStringLiteral("无法访问钥匙串（0），浏览器连接暂未启用。"));
        }
        // A bad item is left for the user to regenerate, never replaced behind their back.
        QCOMPARE(store.writes, 0);
        QCOMPARE(store.stored(), stored);
    }

    void storeFailures()
    {
        FakeSecretStore store;
        // A failed read puts its status into the message and stops before any write.
        store.readStatus = -107;
        try {
            PairingKey::readOrCreate(store, PairingKey::kService, &PairingKey::systemRandom);
            QFAIL("no error");
        } catch (const PairingKey::KeyError& e) {
            QCOMPARE(e.description(), QStringLiteral("无法访问钥匙串（-107），浏览器连接暂未启用。"));
        }
        QCOMPARE(store.writes, 0);

        store.readStatus = 0;
        // The read succeeds with nothing stored, so a code is made; the write then fails, its
        // status is kept on the error and nothing is stored.
        store.writeStatus = -104;
        try {
            PairingKey::readOrCreate(store, PairingKey::kService, &PairingKey::systemRandom);
            QFAIL("no error");
        } catch (const PairingKey::KeyError& e) {
            QCOMPARE(e.status(), -104);
        }
        QVERIFY(store.items.isEmpty());
    }

    void randomFailureStoresNothing()
    {
        FakeSecretStore store;
        try {
            PairingKey::readOrCreate(store, PairingKey::kService, &failingRandom);
            QFAIL("no error");
        } catch (const PairingKey::KeyError& e) {
            QCOMPARE(e.kind(), PairingKey::KeyError::Kind::random);
            QCOMPARE(e.description(), QStringLiteral("无法生成安全配对码。"));
        }
        QCOMPARE(store.writes, 0);
        // rotate fails the same way and also stores nothing.
        QVERIFY_THROWS_EXCEPTION(PairingKey::KeyError, PairingKey::rotate(store, PairingKey::kService, &failingRandom));
        QVERIFY(store.items.isEmpty());
    }

    void keychainStatuses()
    {
        QCOMPARE(PairingKey::kService, QStringLiteral("com.morvane.app.pairing"));
        QCOMPARE(PairingKey::kAccount, QStringLiteral("browser"));
        // The QtKeychain error codes map to the store's own status values, which are the values
        // the fake store's failure tests use.
        QCOMPARE(KeychainStore::statusFromKeychainError(QKeychain::NoError), 0);
        QCOMPARE(KeychainStore::statusFromKeychainError(QKeychain::EntryNotFound), SecretStore::kItemNotFound);
        QCOMPARE(KeychainStore::statusFromKeychainError(QKeychain::OtherError), -107);
        QCOMPARE(KeychainStore::statusFromKeychainError(QKeychain::AccessDenied), -104);
    }

    // Against the desktop's Secret Service (scripts/test runs one in a throwaway keyring),
    // under a service name of its own so a developer's real code is never touched.
    void realKeychain()
    {
        KeychainStore& store = KeychainStore::shared();
        // A service name that is new on each run, so a leftover item from an earlier run cannot
        // satisfy the first read.
        const QString service = PairingKey::kService + QStringLiteral(".test-") + QUuid::createUuid().toString(QUuid::Id128);
        // Removing an item that does not exist is used as a probe: 0 or not-found means the Secret
        // Service answers, and any other status skips the test, or fails it under CI.
        const int probe = store.remove(service, PairingKey::kAccount);
        if (probe != SecretStore::kItemNotFound && probe != 0) {
            const QByteArray why = "no usable Secret Service (status " + QByteArray::number(probe) + ")";
            if (keychainRequired())
                QFAIL(why.constData());
            QSKIP(why.constData());
        }

        const QString created = PairingKey::readOrCreate(store, service, &PairingKey::systemRandom);
        QVERIFY(kCodeForm.match(created).hasMatch());
        QCOMPARE(PairingKey::readOrCreate(store, service, &PairingKey::systemRandom), created);

        const QString rotated = PairingKey::rotate(store, service, &PairingKey::systemRandom);
        QVERIFY(rotated != created);
        QCOMPARE(PairingKey::readOrCreate(store, service, &PairingKey::systemRandom), rotated);
        QCOMPARE(store.read(service, PairingKey::kAccount).data, rotated.toUtf8());

        // Deleted outside the application: regenerating adds a new item.
        QCOMPARE(store.remove(service, PairingKey::kAccount), 0);
        QCOMPARE(store.read(service, PairingKey::kAccount).status, SecretStore::kItemNotFound);
        const QString added = PairingKey::rotate(store, service, &PairingKey::systemRandom);
        QCOMPARE(PairingKey::readOrCreate(store, service, &PairingKey::systemRandom), added);

        // A call that gets no answer in time fails, and the keychain thread stays usable.
        // With no time at all, an answer can still slip in when this thread is descheduled
        // before it waits; such an answer must be the right one, and most calls time out.
        KeychainStore impatient(std::chrono::milliseconds(0));
        // With a zero timeout, a read either times out or returns the stored code; at least one
        // timeout out of 20 is required.
        int timedOut = 0;
        for (int i = 0; i < 20; ++i) {
            const SecretStore::ReadResult r = impatient.read(service, PairingKey::kAccount);
            if (r.status == KeychainStore::kTimedOut)
                ++timedOut;
            else
                QCOMPARE(r.data, added.toUtf8());
        }
        QVERIFY(timedOut > 0);
        // The shared store, which has its normal timeout, still reads the right code after the
        // timed-out calls.
        QCOMPARE(store.read(service, PairingKey::kAccount).data, added.toUtf8());

        QCOMPARE(store.remove(service, PairingKey::kAccount), 0);
    }
};

// No widgets are made, so the test runs without a GUI application.
QTEST_GUILESS_MAIN(TestPairingKey)
#include "tst_pairing_key.moc"
