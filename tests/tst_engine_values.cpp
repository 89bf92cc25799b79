#include <QtTest>
class TestEngineValues : public QObject { Q_OBJECT private Q_SLOTS: void ok() {} };
QTEST_GUILESS_MAIN(TestEngineValues)
#include "tst_engine_values.moc"
