// Replays the fuzz seed corpus through the request parser and download decoder (built
// with the normal compiler, no libFuzzer), checking the same properties as the fuzzer.

#include "fuzz/bridge_input_check.h"

#include <QDir>
#include <QFile>
#include <QtTest>

class TestBridgeCorpus : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void replay_data()
    {
        QTest::addColumn<QString>("path");
        const QString corpus = QFINDTESTDATA("../fuzz/corpus");
        QVERIFY2(!corpus.isEmpty(), "fuzz/corpus not found");
        const QFileInfoList files = QDir(corpus).entryInfoList(QDir::Files, QDir::Name);
        QVERIFY(files.size() >= 10);
        for (const QFileInfo& file : files)
            QTest::newRow(qPrintable(file.fileName())) << file.absoluteFilePath();
    }
    void replay()
    {
        QFETCH(QString, path);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        // Every prefix too: the corpus is small, and prefixes are what a slow client sends.
        for (qsizetype n = 0; n <= bytes.size(); ++n) {
            const char* problem = bridge_fuzz::violation(bytes.left(n));
            QVERIFY2(!problem, qPrintable(QStringLiteral("%1 bytes: %2").arg(n).arg(QString::fromLatin1(problem))));
        }
    }
};

QTEST_GUILESS_MAIN(TestBridgeCorpus)
#include "tst_bridge_corpus.moc"
