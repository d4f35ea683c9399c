// Where the data controller stamps samples and markers on the LSL clock: at the nominal rate
// from the first arrival, or on the device's own clock through the run's time base; both
// families, losses, sequence wrap, restarts. Arrivals come from a clock the test sets.
#include "../lsl/logcapture.h"
#include "bridgerecorder.h"
#include "devices/devicestats.h"
#include "lsl/pushthreads.h"

#include <QtTest>

#include <memory>

namespace {

double g_now = 0.0;
double testClock()
{
    return g_now;
}

struct Run {
    std::unique_ptr<DataController> controller;
    std::unique_ptr<BridgeRecorder> recorder;
    qint32 typeCode = 0;

    Run(const DeviceFamily& family, StampMode mode, int samplesPerPacket, int rate)
    {
        controller = std::make_unique<DataController>(family);
        typeCode = family.typeCode;
        controller->setStampMode(mode);
        controller->setStampClock(&testClock);
        recorder = std::make_unique<BridgeRecorder>(*controller);
        controller->setDataInfo(typeCode, samplesPerPacket, 1, rate, 16, 1.0, QString());
    }
    // One packet numbered seq, with samples 1, 2, ..., arriving at `arrival`.
    void packet(quint16 seq, int samples, double arrival)
    {
        g_now = arrival;
        QByteArray bytes;
        for (int k = 0; k < samples; ++k) {
            bytes.append(char(k + 1));
            bytes.append(char(0));
        }
        controller->onNativeData(payloadOf(makePacket(quint8(typeCode), seq, bytes)));
    }
    QVector<double> stamps() const
    {
        QVector<double> out;
        for (const BridgeRecorder::Emission& e : recorder->emissions) {
            if (!e.isEvent)
                out << e.stamp;
        }
        return out;
    }
};

} // namespace

class TestControllerStamps : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cleanupTestCase();
    void nominalStampsFromTheFirstArrival_data();
    void nominalStampsFromTheFirstArrival();
    void deviceClockStamps_data();
    void deviceClockStamps();
    void markersShareTheSamplesStamps_data();
    void markersShareTheSamplesStamps();
    void restartTakesANewTimeBase();
    void clockFiguresReachTheMonitorAndTheLog_data();
    void clockFiguresReachTheMonitorAndTheLog();
    void lagReachesTheMonitor_data();
    void lagReachesTheMonitor();
};

void TestControllerStamps::nominalStampsFromTheFirstArrival_data()
{
    QTest::addColumn<QByteArray>("family");
    for (const DeviceFamily& family : deviceFamilies())
        QTest::newRow(family.name) << QByteArray(family.name);
}

void TestControllerStamps::nominalStampsFromTheFirstArrival()
{
    QFETCH(QByteArray, family);
    Run run(familyNamed(family.constData()), StampMode::Nominal, 4, 250);
    // Arrivals far off the nominal rate change nothing: anchor + index / rate, packet 3 lost.
    run.packet(1, 4, 50.0);
    run.packet(2, 4, 50.5);
    run.packet(4, 4, 50.6);
    const QVector<double> stamps = run.stamps();
    QCOMPARE(stamps.size(), 16);
    for (int n = 0; n < stamps.size(); ++n)
        QCOMPARE(stamps[n], 50.0 + n * 0.004);
    QVERIFY(!run.controller->timeBase());
}

void TestControllerStamps::deviceClockStamps_data()
{
    QTest::addColumn<QByteArray>("family");
    QTest::addColumn<int>("firstSequence");
    QTest::addColumn<double>("clockError");
    QTest::newRow("RQ, exact") << QByteArray("RQ") << 1 << 0.0;
    QTest::newRow("KZRT, 1 % fast") << QByteArray("KZRT") << 1 << 0.01;
    QTest::newRow("RQ, across the sequence wrap, 1 % slow") << QByteArray("RQ") << 65000 << -0.01;
}

void TestControllerStamps::deviceClockStamps()
{
    // 250 Hz, 10 per packet, each packet arriving 0.5 ms after its last sample was taken,
    // for 20 s: stamps lie on the acquisition times and run at the device's rate.
    QFETCH(QByteArray, family);
    QFETCH(int, firstSequence);
    QFETCH(double, clockError);
    Run run(familyNamed(family.constData()), StampMode::DeviceClock, 10, 250);
    const double period = 1.0 / (250.0 * (1.0 + clockError));
    const int packets = 500;
    for (int k = 0; k < packets; ++k)
        run.packet(quint16(firstSequence + k), 10, 100.0 + (k * 10 + 9) * period + 0.0005);
    const QVector<double> stamps = run.stamps();
    QCOMPARE(stamps.size(), packets * 10);
    for (int n = 1; n < stamps.size(); ++n)
        QVERIFY2(stamps[n] > stamps[n - 1], qPrintable(QString::number(n)));
    // The first packet: its last sample at its arrival, the others one period each before.
    QCOMPARE(stamps[9], 100.0 + 9 * period + 0.0005);
    QVERIFY(qAbs(stamps[0] - (100.0 + 0.0005)) < 1e-3);
    for (int n = 2500; n < stamps.size(); ++n)
        QVERIFY2(qAbs(stamps[n] - (100.0 + n * period + 0.0005)) < 1e-4,
                 qPrintable(QStringLiteral("%1: %2").arg(n).arg(stamps[n] - 100.0 - n * period)));
    const TimeBase* base = run.controller->timeBase();
    QVERIFY(base && base->rateMeasured());
    QVERIFY2(qAbs(base->clockErrorPpm() - clockError * 1e6) < 1.0,
             qPrintable(QString::number(base->clockErrorPpm())));
}

void TestControllerStamps::markersShareTheSamplesStamps_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("device clock") << int(StampMode::DeviceClock);
    QTest::newRow("nominal") << int(StampMode::Nominal);
}

void TestControllerStamps::markersShareTheSamplesStamps()
{
    QFETCH(int, mode);
    Run run(familyNamed("RQ"), StampMode(mode), 4, 250);
    for (int k = 0; k < 50; ++k)
        run.packet(quint16(k + 1), 4, 10.0 + (k * 4 + 3) * 0.004);
    // Packets 51 and 52 are lost; 53 arrives in time.
    run.packet(53, 4, 10.0 + (52 * 4 + 3) * 0.004);
    const QList<BridgeRecorder::Emission>& emissions = run.recorder->emissions;
    int lost = -1;
    int recover = -1;
    for (int i = 0; i < emissions.size(); ++i) {
        if (emissions[i].text == QStringLiteral("data lost"))
            lost = i;
        if (emissions[i].text == QStringLiteral("data recover"))
            recover = i;
    }
    QCOMPARE(recover - lost, 9); // eight zero samples between
    // The trace tells a loss by its kind, never by its text.
    QCOMPARE(emissions[lost].markerKind, MarkerKind::Loss);
    QCOMPARE(emissions[recover].markerKind, MarkerKind::Other);
    QCOMPARE(emissions[lost].stamp, emissions[lost + 1].stamp);
    QCOMPARE(emissions[recover].stamp, emissions[recover - 1].stamp);
    // The zeros keep their place: the packet after them starts 8 periods after the last
    // sample before them, and nothing moved for the loss.
    const QVector<double> stamps = run.stamps();
    QCOMPARE(stamps.size(), 51 * 4 + 8);
    QVERIFY(qAbs(stamps[200] - stamps[199] - 0.004) < 1e-6);
    QVERIFY(qAbs(stamps[208] - stamps[200] - 8 * 0.004) < 1e-6);
    QVERIFY(qAbs(stamps[211] - stamps[0] - 211 * 0.004) < 1e-6);
}

void TestControllerStamps::restartTakesANewTimeBase()
{
    Run run(familyNamed("RQ"), StampMode::DeviceClock, 10, 100);
    for (int k = 0; k < 20; ++k)
        run.packet(quint16(k + 1), 10, 5.0 + (k * 10 + 9) * 0.01);
    run.controller->resetCounters();
    QVERIFY(!run.controller->timeBase());
    // The new run's first packet, 60 s later: its samples end at its arrival.
    run.packet(7, 10, 70.0);
    const QVector<double> stamps = run.stamps();
    QCOMPARE(stamps.size(), 210);
    QCOMPARE(stamps.last(), 70.0);
    QVERIFY(qAbs(stamps[200] - (70.0 - 0.09)) < 1e-9);
}

void TestControllerStamps::clockFiguresReachTheMonitorAndTheLog_data()
{
    QTest::addColumn<double>("clockError");
    QTest::addColumn<int>("lines"); // log lines about the clock over the run
    QTest::newRow("1 % fast: said once") << 0.01 << 1;
    QTest::newRow("0.6 % slow: said once") << -0.006 << 1;
    QTest::newRow("0.4 % fast: nothing said") << 0.004 << 0;
}

void TestControllerStamps::clockFiguresReachTheMonitorAndTheLog()
{
    QFETCH(double, clockError);
    QFETCH(int, lines);
    LogCapture log;
    Run run(familyNamed("RQ"), StampMode::DeviceClock, 10, 250);
    run.controller->setupStream(QStringLiteral("RQ_7"), QStringLiteral("M"), QStringLiteral("S"));
    auto stats = std::make_shared<DeviceStats>(1, QStringLiteral("RQ_7"), QStringLiteral("M"),
                                               QStringLiteral("S"));
    run.controller->setStats(stats, [] { return qint64(0); });
    run.controller->setDataInfo(run.typeCode, 10, 1, 250, 16, 1.0, QString());
    run.controller->start();
    const double period = 1.0 / (250.0 * (1.0 + clockError));
    for (int k = 0; k < 250; ++k) { // 10 s
        run.packet(quint16(k + 1), 10, 3.0 + (k * 10 + 9) * period);
        if (k == 200)
            QVERIFY(!stats->snapshot(0).clockRateValid);
    }
    for (int k = 250; k < 500; ++k)
        run.packet(quint16(k + 1), 10, 3.0 + (k * 10 + 9) * period);
    DeviceSnapshot shown = stats->snapshot(0);
    QVERIFY(shown.clockRateValid);
    QVERIFY2(qAbs(shown.clockErrorPpm - clockError * 1e6) < 1.0,
             qPrintable(QString::number(shown.clockErrorPpm)));
    QVERIFY2(qAbs(shown.clockRateHz - 250.0 * (1.0 + clockError)) < 1e-3,
             qPrintable(QString::number(shown.clockRateHz)));
    const QString said = clockError > 0
        ? QStringLiteral("App RQ_7 device clock is 1.00 % off its nominal rate: 252.500 Hz "
                         "measured, 250 Hz nominal")
        : QStringLiteral("App RQ_7 device clock is -0.60 % off its nominal rate: 248.500 Hz "
                         "measured, 250 Hz nominal");
    QCOMPARE(log.count(said), lines);
    int about = 0;
    for (const QString& line : log.lines())
        about += line.contains(QStringLiteral("device clock")) ? 1 : 0;
    QCOMPARE(about, lines);

    // A new run starts its figures again.
    run.controller->start();
    shown = stats->snapshot(0);
    QVERIFY(!shown.clockRateValid);
    QCOMPARE(shown.clockRateHz, 0.0);
    run.controller->stop();
}

void TestControllerStamps::lagReachesTheMonitor_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("known");
    QTest::newRow("device clock") << int(StampMode::DeviceClock) << true;
    QTest::newRow("nominal: not known") << int(StampMode::Nominal) << false;
}

void TestControllerStamps::lagReachesTheMonitor()
{
    // 250 Hz, 10 per packet: 20 s on time, then the app sends 5 s of packets at 0.9 of the
    // pace (falling 0.56 s behind), then hands its backlog over at once.
    QFETCH(int, mode);
    QFETCH(bool, known);
    Run run(familyNamed("RQ"), StampMode(mode), 10, 250);
    auto stats = std::make_shared<DeviceStats>(1, QStringLiteral("RQ_7"), QStringLiteral("M"),
                                               QStringLiteral("S"));
    run.controller->setStats(stats, [] { return qint64(0); });
    run.controller->start();
    const double packet = 0.04;
    int k = 0;
    for (; k < 500; ++k)
        run.packet(quint16(k + 1), 10, 3.0 + (k + 1) * packet);
    double sent = 3.0 + k * packet;
    for (; k < 625; ++k) {
        sent += packet / 0.9;
        run.packet(quint16(k + 1), 10, sent);
    }
    const double behind = sent - (3.0 + k * packet); // 0.56 s
    DeviceSnapshot shown = stats->snapshot(0);
    QCOMPARE(shown.lagSeconds >= 0.0, known);
    if (known)
        QVERIFY2(qAbs(shown.lagSeconds - behind) < 1e-3,
                 qPrintable(QStringLiteral("%1 s, %2 s behind").arg(shown.lagSeconds).arg(behind)));
    for (; k < 700; ++k)
        run.packet(quint16(k + 1), 10, std::max(sent, 3.0 + (k + 1) * packet));
    shown = stats->snapshot(0);
    if (!known) {
        QCOMPARE(shown.lagSeconds, -1.0);
        QCOMPARE(shown.largestLagSeconds, -1.0);
        return;
    }
    QVERIFY2(shown.lagSeconds < 1e-3, qPrintable(QString::number(shown.lagSeconds)));
    QVERIFY2(qAbs(shown.largestLagSeconds - behind) < 1e-3,
             qPrintable(QString::number(shown.largestLagSeconds)));
}

// The controllers made here let their bridges' push threads go; none may still be closing its
// outlets inside liblsl when the process ends.
void TestControllerStamps::cleanupTestCase()
{
    QVERIFY(PushThreads::waitForAll(std::chrono::seconds(30)));
}

QTEST_GUILESS_MAIN(TestControllerStamps)
#include "tst_controllerstamps.moc"
