// Variant inspection of media jobs and the user's choice.

#include "engine/values/errors.h"
#include "support/controller_fixture.h"

#include <QtTest>

using namespace tolvern;

namespace {

// Two variants with distinct labels, URLs and bandwidths (5000000 and 2500000); tests index into a
// fresh list to get the variant they choose.
QList<MediaVariant> twoVariants()
{
    return {MediaVariant{QStringLiteral("1080p"), QUrl(QStringLiteral("https://example.com/v/1080.m3u8")), 5000000, {}, {}},
            MediaVariant{QStringLiteral("720p"), QUrl(QStringLiteral("https://example.com/v/720.m3u8")), 2500000, {}, {}}};
}

// Each index gives a different playlist URL, so a test can tell which engine call belongs to which
// job by spec.url.
QString hlsLink(int i)
{
    return QStringLiteral("https://example.com/v%1/index.m3u8").arg(i);
}

} // namespace

class TestVariantChoice : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void inspectionShowsChoiceThenDownloadsVariant();
    void choicesWaitFirstInFirstOut();
    void emptyListMakesAnOrdinaryJob();
    void interruption_data();
    void interruption();
    void filterSkips();
    void scheduledInspectionWaitsForItsTime();
    void cancelChoiceRemovesJob();
    void lateAnswerForAnotherJobIsIgnored();
    void pendingChoiceIsInspectedAgainAfterRestart();
};

void TestVariantChoice::inspectionShowsChoiceThenDownloadsVariant()
{
    ControllerFixture f;
    const QUuid id = f.add(hlsLink(1), QStringLiteral("hls"));
    QTRY_COMPARE(f.engine->count(), 1);
    // Adding an hls job first makes an inspection call to the engine, not a transfer, and the job
    // counts as inspecting until the engine answers.
    QVERIFY(f.engine->call(0)->inspection);
    QVERIFY(f->isInspecting(id));
    f.engine->answerVariants(0, twoVariants());
    QTRY_VERIFY(f->mediaSelection());
    QCOMPARE(f->mediaSelection()->id, id);
    QCOMPARE(f->mediaSelection()->variants.size(), 2);
    // While its choice is on screen the job sits paused, so scheduling does not start it.
    QCOMPARE(f.job(id).state, JobState::paused);
    QVERIFY(!f->isInspecting(id));

    // Choosing drops the selection, records the variant URL on the job and in the store, and
    // starts a second engine call: a media transfer of that URL.
    f->chooseVariant(id, twoVariants()[1]);
    QVERIFY(!f->mediaSelection());
    QCOMPARE(f.job(id).awaitingSelection, std::optional<bool>(false));
    QCOMPARE(f.job(id).variantURL, std::optional<QUrl>(twoVariants()[1].url));
    QTRY_COMPARE(f.engine->count(), 2);
    QVERIFY(f.engine->call(1)->media);
    QCOMPARE(f.engine->call(1)->variantURL, std::optional<QUrl>(twoVariants()[1].url));
    QCOMPARE(*f.stored().jobs[0].variantURL, twoVariants()[1].url);
}

void TestVariantChoice::choicesWaitFirstInFirstOut()
{
    ControllerFixture f;
    const QUuid a = f.add(hlsLink(1), QStringLiteral("hls"));
    const QUuid b = f.add(hlsLink(2), QStringLiteral("hls"));
    QTRY_COMPARE(f.engine->count(), 2);
    // The two inspections may start in either order, so the call for job a is found by its URL and
    // answered first, making a the job shown.
    const int first = f.engine->call(0)->spec.url == hlsLink(1) ? 0 : 1;
    f.engine->answerVariants(first, twoVariants());
    QTRY_VERIFY(f->mediaSelection());
    f.engine->answerVariants(1 - first, twoVariants());
    // b's list arrives while a is on screen, so it waits in awaitingChoices instead of replacing
    // the shown choice.
    QTRY_COMPARE(f->awaitingChoices().size(), 1);
    QCOMPARE(f->mediaSelection()->id, a);
    // A waiting job can neither be resumed nor inspected again.
    f->resume(b);
    QCOMPARE(f.job(b).state, JobState::paused);
    // Answering a moves the next waiting choice, b, into mediaSelection and empties the queue.
    f->chooseVariant(a, twoVariants()[0]);
    QCOMPARE(f->mediaSelection()->id, b);
    QVERIFY(f->awaitingChoices().isEmpty());
    // Removing the job on screen shows nothing further and drops its choice.
    f->remove(b);
    QVERIFY(!f->mediaSelection());
}

void TestVariantChoice::emptyListMakesAnOrdinaryJob()
{
    ControllerFixture f;
    const QUuid id = f.add(hlsLink(1), QStringLiteral("hls"));
    QTRY_COMPARE(f.engine->count(), 1);
    // An empty variant list skips the choice entirely: nothing is shown and a media transfer
    // starts as the second call.
    f.engine->answerVariants(0, {});
    QTRY_COMPARE(f.engine->count(), 2); // the transfer starts at once
    QVERIFY(f.engine->call(1)->media);
    QVERIFY(!f->mediaSelection());
    QCOMPARE(f.job(id).awaitingSelection, std::optional<bool>(false));
}

void TestVariantChoice::interruption_data()
{
    QTest::addColumn<QString>("cause");   // pause, pauseAll, queue, sleep, sleepThenWake, engine
    QTest::addColumn<int>("state");
    // States travel as int so this column needs no metatype. Only sleepThenWake expects queued;
    // every other cause leaves the job paused or failed.
    const int Q = int(JobState::queued), P = int(JobState::paused), F = int(JobState::failed);
    QTest::newRow("paused by hand") << "pause" << P;
    QTest::newRow("pause all") << "pauseAll" << P;
    QTest::newRow("its queue paused") << "queue" << P;
    QTest::newRow("sleep, ends while asleep") << "sleep" << P;
    QTest::newRow("sleep, ends after wake") << "sleepThenWake" << Q;
    QTest::newRow("engine fails") << "engine" << F;
}

void TestVariantChoice::interruption()
{
    QFETCH(QString, cause);
    QFETCH(int, state);
    ControllerFixture f;
    const QUuid id = f.add(hlsLink(1), QStringLiteral("hls"));
    QTRY_COMPARE(f.engine->count(), 1);
    // Each cause other than "engine" interrupts the inspection that is in flight; the engine case
    // interrupts nothing and fails the call below instead.
    if (cause == QLatin1String("pause"))
        f->pause(id);
    else if (cause == QLatin1String("pauseAll"))
        f->pauseQueue();
    else if (cause == QLatin1String("queue"))
        f->toggleQueue(kDefaultQueueName);
    else if (cause.startsWith(QLatin1String("sleep")))
        Q_EMIT FakeSystemEvents::last->willSleep();

    if (cause == QLatin1String("engine")) {
        // The failure carries HTTP status 403, which the job's error text is checked for at the
        // end.
        f.engine->fail(0, std::make_exception_ptr(HttpStatusError(403)));
    } else if (cause == QLatin1String("sleepThenWake")) {
        // The cancelled call ends, but the machine wakes before its ending is handled.
        QVERIFY(f.engine->waitEnded(0));
        Q_EMIT FakeSystemEvents::last->didWake();
    } else {
        // The engine returns a list after the cancellation: it is never shown.
        f.engine->answerVariants(0, twoVariants());
    }
    // Only the wake leads to a new call: the job is queued again and scheduling inspects it once
    // more, so call 1 is an inspection.
    if (cause == QLatin1String("sleepThenWake")) {
        QTRY_COMPARE(f.engine->count(), 2); // queued again, so inspected again
        QVERIFY(f.engine->call(1)->inspection);
        QCOMPARE(state, int(JobState::queued));
    } else {
        QTRY_VERIFY(!f->isInspecting(id));
        QCOMPARE(int(f.job(id).state), state);
    }
    QVERIFY(!f->mediaSelection());
    // Whatever the cause, the job stays marked as awaiting a selection, so its next start inspects
    // it again instead of transferring.
    QVERIFY(isTrue(f.job(id).awaitingSelection));
    if (cause == QLatin1String("engine"))
        QVERIFY(f.job(id).error->contains(QStringLiteral("403")));
}

void TestVariantChoice::filterSkips()
{
    ControllerFixture f;
    // The queue named 慢 is paused before the first job is added to it, so only byHand is
    // inspected, as call 0.
    f->toggleQueue(QStringLiteral("慢"));
    f.add(hlsLink(1), QStringLiteral("hls"), std::nullopt, QStringLiteral("慢"));
    const QUuid byHand = f.add(hlsLink(2), QStringLiteral("hls"));
    QTRY_COMPARE(f.engine->count(), 1);
    f->pause(byHand);
    QVERIFY(f.engine->waitEnded(0));
    QTRY_VERIFY(!f->isInspecting(byHand));
    // With one job in a paused queue and the other paused by hand, scheduling starts nothing:
    // after a short wait there is still only one call.
    f->schedule();
    QTest::qWait(20);
    QCOMPARE(f.engine->count(), 1);
}

void TestVariantChoice::scheduledInspectionWaitsForItsTime()
{
    ControllerFixture f;
    // The job is due 60 seconds after the fixture clock's now, so it is queued but not yet
    // inspected.
    const QUuid id = f.add(hlsLink(1), QStringLiteral("hls"), f.now().adding(60));
    QCOMPARE(f.job(id).state, JobState::queued);
    f->schedule();
    QCOMPARE(f.engine->count(), 0);
    *f.clock += 60; // exactly due
    f->schedule();
    QTRY_COMPARE(f.engine->count(), 1);
    QVERIFY(f.engine->call(0)->inspection);
}

void TestVariantChoice::cancelChoiceRemovesJob()
{
    ControllerFixture f;
    const QUuid id = f.add(hlsLink(1), QStringLiteral("hls"));
    QTRY_COMPARE(f.engine->count(), 1);
    f.engine->answerVariants(0, twoVariants());
    QTRY_VERIFY(f->mediaSelection());
    // Answering with no variant cancels: the job is removed from the controller and from the
    // stored jobs, and no selection remains.
    f->chooseVariant(id, std::nullopt);
    QVERIFY(f->jobs().isEmpty());
    QVERIFY(!f->mediaSelection());
    QVERIFY(f.stored().jobs.isEmpty());
}

void TestVariantChoice::lateAnswerForAnotherJobIsIgnored()
{
    ControllerFixture f;
    const QUuid a = f.add(hlsLink(1), QStringLiteral("hls"));
    QTRY_COMPARE(f.engine->count(), 1);
    f.engine->answerVariants(0, twoVariants());
    QTRY_VERIFY(f->mediaSelection());
    // A choice for an id that is not on screen changes nothing: a is still shown and has no
    // variant URL.
    f->chooseVariant(QUuid::createUuid(), twoVariants()[0]);
    QCOMPARE(f->mediaSelection()->id, a);
    QVERIFY(!f.job(a).variantURL);
    // A choice clears a pause by hand: picking a variant is an explicit start.
    f->pause(a);
    f->chooseVariant(a, twoVariants()[0]);
    QCOMPARE(f.job(a).manuallyPaused, std::optional<bool>(false));
    QTRY_COMPARE(f.engine->count(), 2);
}

void TestVariantChoice::pendingChoiceIsInspectedAgainAfterRestart()
{
    ControllerFixture f;
    const QUuid id = f.add(hlsLink(1), QStringLiteral("hls"));
    QTRY_COMPARE(f.engine->count(), 1);
    f.engine->answerVariants(0, twoVariants());
    QTRY_VERIFY(f->mediaSelection());
    // Starting again from the stored state brings back a job still awaiting its choice; it is
    // inspected again from its original URL rather than shown or transferred.
    f.start();
    f->launch();
    QTRY_COMPARE(f.engine->count(), 2);
    QVERIFY(f.engine->call(1)->inspection);
    QCOMPARE(f.engine->call(1)->spec.url, hlsLink(1));
    Q_UNUSED(id);
}

QTEST_GUILESS_MAIN(TestVariantChoice)
#include "tst_variant_choice.moc"
