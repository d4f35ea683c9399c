/*
 * Feeds a RateMeter with timed arrivals and checks the samples per second it reports for a given
 * moment. The rows show buckets of 500 ms and a window of 4 s, in which the first bucket after a
 * start or reset and the one now filling do not count. Until a complete bucket remains the rate is
 * -1, which differs from the 0 of a device that fell silent.
 */
#include "devices/ratemeter.h"

#include <QtTest>

// Arrivals of `samples` samples every `stepMs` from `fromMs` up to (not including) `untilMs`.
struct Arrivals {
    qint64 fromMs;
    qint64 untilMs;
    qint64 stepMs;
    qint64 samples;
};
Q_DECLARE_METATYPE(QVector<Arrivals>)

class TestRateMeter : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void rate_data();
    void rate();
    void resetForgetsEverything();
};

void TestRateMeter::rate_data()
{
    QTest::addColumn<QVector<Arrivals>>("arrivals");
    QTest::addColumn<qint64>("nowMs");
    QTest::addColumn<double>("expected");

    using A = QVector<Arrivals>;
    QTest::newRow("nothing arrived") << A{} << qint64(5000) << -1.0;
    // A range of 1 ms with step 1 makes a single arrival, here at 100 ms.
    QTest::newRow("first bucket still filling") << A{{100, 101, 1, 10}} << qint64(400) << -1.0;
    QTest::newRow("first bucket is partial, so left out")
        << A{{100, 101, 1, 10}, {600, 601, 1, 10}} << qint64(900) << -1.0;
    // The bucket from 500 to 1000 ms holds 250 samples: 250 / 0.5 s = 500.
    QTest::newRow("one complete bucket after the first")
        << A{{100, 101, 1, 10}, {600, 601, 1, 250}} << qint64(1000) << 500.0;
    QTest::newRow("1 kHz in packets of 10 over the whole window")
        << A{{0, 10000, 10, 10}} << qint64(10000) << 1000.0;
    QTest::newRow("250 Hz in packets of 10") << A{{0, 8000, 40, 10}} << qint64(8000) << 250.0;
    QTest::newRow("bursts count where they arrive")
        << A{{0, 6000, 100, 100}} << qint64(6000) << 1000.0;
    QTest::newRow("half a second in, counts from the second bucket")
        << A{{0, 1500, 10, 10}} << qint64(1500) << 1000.0;
    // The window from 3000 to 7000 ms holds 2 s of data at 1000 per second: 2000 / 4 s = 500.
    QTest::newRow("stopped device decays over the window")
        << A{{0, 5000, 10, 10}} << qint64(7000) << 500.0;
    QTest::newRow("long silence reads zero") << A{{0, 5000, 10, 10}} << qint64(20000) << 0.0;
    QTest::newRow("rate change shows after one window")
        << A{{0, 4000, 10, 10}, {4000, 8000, 10, 5}} << qint64(8000) << 500.0;
    // The last entry is added late with an old time, and its 1000 samples must not land in a
    // current bucket.
    QTest::newRow("a count older than the window is ignored")
        << A{{10000, 10001, 1, 10}, {10500, 11000, 10, 10}, {6000, 6001, 1, 1000}}
        << qint64(11000) << 1000.0;
    QTest::newRow("bucket now filling is left out")
        << A{{0, 3000, 10, 10}, {3000, 3001, 1, 100000}} << qint64(3250) << 1000.0;
}

void TestRateMeter::rate()
{
    QFETCH(QVector<Arrivals>, arrivals);
    QFETCH(qint64, nowMs);
    QFETCH(double, expected);

    RateMeter meter;
    for (const Arrivals& a : arrivals) {
        // The step has to be above zero, or this loop never ends.
        for (qint64 t = a.fromMs; t < a.untilMs; t += a.stepMs)
            meter.add(a.samples, t);
    }
    QCOMPARE(meter.rate(nowMs), expected);
}

void TestRateMeter::resetForgetsEverything()
{
    RateMeter meter;
    for (qint64 t = 0; t < 5000; t += 10)
        meter.add(10, t);
    QCOMPARE(meter.rate(5000), 1000.0);
    meter.reset();
    QCOMPARE(meter.rate(5000), -1.0);
    meter.add(10, 5000);
    QCOMPARE(meter.rate(5400), -1.0); // the first bucket after a reset is partial again
}

QTEST_APPLESS_MAIN(TestRateMeter)
#include "tst_ratemeter.moc"
