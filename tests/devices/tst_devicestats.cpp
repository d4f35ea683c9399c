/*
 * Tests DeviceStats, the counters, checks, history and trace kept for one device, and
 * DeviceStatsRegistry, which holds them for many devices. Packets, decoded blocks, streams and
 * state changes are fed in by hand, and what comes back from snapshot(), trace(), history() or
 * devicesAt() is compared with worked-out figures. The calls take the time as an argument, so most
 * tests run on invented milliseconds without waiting. A run follows one order: describe() gives
 * channels and rate, beginRun() clears the run's figures, then packets and blocks arrive, and
 * setState() ends it. One test feeds and reads from several threads at once.
 */
#include "devices/devicestats.h"
#include "devices/devicestatsregistry.h"

#include <QtTest>

#include <cmath>

// One packet as its controller reports it.
struct Packet {
    // Rows fill these fields by position, so their order matters: {10, 3, 30, 160} is a packet of
    // 10 samples at 160 ms.
    int samples;
    // The loss lies before this packet. At 250 Hz in packets of 10, one is due every 40 ms, so a
    // packet at 160 ms after one at 0 ms has missed those due at 40, 80 and 120 ms.
    int lostPackets;
    int lostSamples;
    qint64 timeMs;
};
// QTest::addColumn and QFETCH carry values through the meta-type system, which knows these two
// types only once they are declared here, outside any namespace.
Q_DECLARE_METATYPE(QVector<Packet>)
Q_DECLARE_METATYPE(DeviceState)

namespace {

// A decoder's block of `channels` values per sample, sample after sample, without markers (the
// stamps are no business of the monitor's).
SampleBlock blockOf(const QVector<double>& values, int channels)
{
    SampleBlock block;
    block.reset(channels);
    // Only whole samples are copied: with 2 channels, 5 values give 2 samples and the fifth is
    // left out. `channels` has to be at least 1 for the loop to end.
    for (int s = 0; (s + 1) * channels <= values.size(); ++s) {
        // Sample s occupies `channels` neighbouring values, so channel c of sample s comes from
        // index s * channels + c.
        float* out = block.addSample(s, 0.0);
        for (int c = 0; c < channels; ++c)
            out[c] = float(values.at(s * channels + c));
    }
    return block;
}

// The zero fill of a loss of `samples` samples between its "data lost" and "data recover".
SampleBlock zeroFill(int samples, int channels)
{
    SampleBlock block;
    block.reset(channels);
    block.addMarker(0, QStringLiteral("data lost"), 0.0, MarkerKind::Loss);
    // The values are not written here, so the zeros the trace test expects depend on addSample()
    // handing out cleared ones.
    for (int s = 0; s < samples; ++s)
        block.addSample(s, 0.0);
    // The marker belongs to the last filled sample, not to the first one after the loss: index 9
    // for a fill of 10. `samples` must therefore be at least 1.
    block.addMarker(samples - 1, QStringLiteral("data recover"), 0.0);
    return block;
}

// `count` packets of `samples` samples every `stepMs` from `fromMs` on, none lost.
QVector<Packet> steady(int count, int samples, qint64 fromMs, qint64 stepMs)
{
    QVector<Packet> packets;
    // A stepMs of 0 gives all packets the same time, which is how a burst is built. Otherwise the
    // last one is at fromMs + (count - 1) * stepMs, so steady(500, 10, 0, 10) ends at 4990 ms, not
    // 5000.
    for (int i = 0; i < count; ++i)
        packets.append({samples, 0, 0, fromMs + i * stepMs});
    return packets;
}

} // namespace

// Qt Test runs the private slots as tests, except those ending in _data, which fill the table for
// the slot of the same name. The class has no data members, so a test can't depend on what another
// one left behind.
class TestDeviceStats : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void lostPercent_data();
    void lostPercent();
    void packetSequences_data();
    void packetSequences();
    void consumerFlags_data();
    void consumerFlags();
    void states_data();
    void states();
    void runEndsWithASummaryLine();
    void runSummaryWithoutARate();
    void runSummaryWithTheDeviceClock_data();
    void runSummaryWithTheDeviceClock();
    void lagIsTheLastPacketsAndTheRunsLargest();
    void samplesAndMarkersReachTheTrace();
    void checksSeeDecodedSamplesButNoZeroFill();
    void checksStartAfreshWithARunAndTakeTheSettings();
    void historyKeepsTheLastHourInStretches();
    void registryKeepsGoneDevicesAWhile();
    void registryKeepsAtMostMaxGone();
    void registryTraceById();
    void concurrentFeedAndRead();
};

void TestDeviceStats::lostPercent_data()
{
    // The share is lost / (lost + received), so the 10 lost of the third row are set against 100
    // sent, not against the 90 that arrived.
    QTest::addColumn<qint64>("lost");
    QTest::addColumn<qint64>("received");
    QTest::addColumn<double>("expected");
    // With nothing sent the sum is 0, and the result has to be 0.0 rather than the outcome of a
    // division by zero.
    QTest::newRow("nothing yet") << qint64(0) << qint64(0) << 0.0;
    QTest::newRow("nothing lost") << qint64(0) << qint64(500) << 0.0;
    QTest::newRow("one of ten packets") << qint64(10) << qint64(90) << 10.0;
    QTest::newRow("everything lost") << qint64(40) << qint64(0) << 100.0;
    QTest::newRow("a quarter") << qint64(1) << qint64(3) << 25.0;
}

void TestDeviceStats::lostPercent()
{
    QFETCH(qint64, lost);
    QFETCH(qint64, received);
    QFETCH(double, expected);
    // The leading :: is needed: inside this slot the plain name would find the slot itself and not
    // the free function under test.
    QCOMPARE(::lostPercent(lost, received), expected);
}

void TestDeviceStats::packetSequences_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<QVector<Packet>>("packets");
    QTest::addColumn<qint64>("nowMs");
    QTest::addColumn<qint64>("packetsReceived");
    QTest::addColumn<qint64>("samplesReceived");
    QTest::addColumn<qint64>("packetsLost");
    QTest::addColumn<qint64>("samplesLost");
    QTest::addColumn<double>("lostPercent");
    // Expected rates are the samples after the first packet, received and lost, over the time from
    // the first packet to the last. In the burst row that is (2120 - 10) samples in 8.44 s, or 250
    // Hz, however unevenly they arrived. The first packet's own samples are left out because they
    // were recorded before the time span starts. -1 stands for a rate not known.
    QTest::addColumn<double>("measuredRate");
    // Counted from the last packet to nowMs, and -1 before any packet. In the silence row the last
    // of 300 packets is at 2990 ms, so 4500 - 2990 gives 1510.
    QTest::addColumn<qint64>("msSinceLastPacket");

    QTest::newRow("no packet yet") << 250 << QVector<Packet>{} << qint64(3000) << qint64(0)
                                   << qint64(0) << qint64(0) << qint64(0) << 0.0 << -1.0
                                   << qint64(-1);
    // The last packet is at 4990 ms: 5000 - 10 samples over 4.99 s is exactly 1000 Hz. Dividing
    // all 5000 samples by that time would give slightly more.
    QTest::newRow("1 kHz in packets of 10, nothing lost")
        << 1000 << steady(500, 10, 0, 10) << qint64(5000) << qint64(500) << qint64(5000)
        << qint64(0) << qint64(0) << 0.0 << 1000.0 << qint64(10);
    // The packet due at 2000 ms is missing and reported by the one at 2040. With the 10 lost
    // samples counted, 1990 samples over 7.96 s still make 250 Hz; without them the rate would
    // come out too low.
    QTest::newRow("250 Hz with one packet lost")
        << 250 << steady(50, 10, 0, 40) + QVector<Packet>{{10, 1, 10, 2040}}
               + steady(148, 10, 2080, 40)
        << qint64(8000) << qint64(199) << qint64(1990) << qint64(1) << qint64(10)
        << 100.0 * 10 / 2000 << 250.0 << qint64(40);
    // 30 lost against 30 received is 50 %. The packets span only 200 ms, which is too short for a
    // rate, hence -1.
    QTest::newRow("a gap of three packets")
        << 250 << QVector<Packet>{{10, 0, 0, 0}, {10, 3, 30, 160}, {10, 0, 0, 200}}
        << qint64(250) << qint64(3) << qint64(30) << qint64(3) << qint64(30) << 50.0 << -1.0
        << qint64(50);
    // The rate is the device's over its run; the silence shows in the time since its last
    // packet.
    QTest::newRow("silence after streaming keeps the run's rate")
        << 1000 << steady(300, 10, 0, 10) << qint64(4500) << qint64(300) << qint64(3000)
        << qint64(0) << qint64(0) << 0.0 << 1000.0 << qint64(1510);
    // 250 Hz in packets of 10: 4 s steady, then 2.5 s held up and delivered at once, then
    // steady again. Counting arrivals per second would show far more than 250 Hz after the
    // burst.
    QTest::newRow("a stall and a burst do not inflate the rate")
        << 250 << steady(100, 10, 0, 40) + steady(62, 10, 6440, 0) + steady(50, 10, 6480, 40)
        << qint64(8460) << qint64(212) << qint64(2120) << qint64(0) << qint64(0) << 0.0 << 250.0
        << qint64(20);
    // Five packets, due from 2000 to 2160 ms, are missing. 510 received and 50 lost make 560, and
    // less the first 10 that is 550 samples over 2.2 s, again 250 Hz. The loss is 50 of 560, about
    // 8.9 %.
    QTest::newRow("zero-filled samples count as sent")
        << 250 << steady(50, 10, 0, 40) + QVector<Packet>{{10, 5, 50, 2200}}
        << qint64(2210) << qint64(51) << qint64(510) << qint64(5) << qint64(50)
        << 100.0 * 50 / 560 << 250.0 << qint64(10);
    // Packets and samples are counted apart: two empty packets raise the packet count and the time
    // of the last packet, while the loss stays 0 because there are no samples to take a share of.
    QTest::newRow("packets without samples still count as packets")
        << 250 << QVector<Packet>{{0, 0, 0, 0}, {0, 0, 0, 10}} << qint64(20) << qint64(2)
        << qint64(0) << qint64(0) << qint64(0) << 0.0 << -1.0 << qint64(10);
}

void TestDeviceStats::packetSequences()
{
    QFETCH(int, rate);
    QFETCH(QVector<Packet>, packets);
    QFETCH(qint64, nowMs);

    DeviceStats stats(7, QStringLiteral("RQ_1"), QStringLiteral("RQ8"), QStringLiteral("S1"));
    stats.describe(8, rate, {});
    stats.beginRun(0);
    for (const Packet& p : packets)
        stats.onPacket(p.samples, p.lostPackets, p.lostSamples, p.timeMs);

    const DeviceSnapshot s = stats.snapshot(nowMs);
    QCOMPARE(s.id, quint64(7));
    QCOMPARE(s.appId, QStringLiteral("RQ_1"));
    QCOMPARE(s.model, QStringLiteral("RQ8"));
    QCOMPARE(s.serial, QStringLiteral("S1"));
    QCOMPARE(s.state, DeviceState::Streaming);
    QCOMPARE(s.channelCount, 8);
    QCOMPARE(s.nominalRate, rate);
    // QTEST compares with the current row's column of that name. Doubles are compared with a small
    // relative tolerance, so computed expectations such as 100.0 * 10 / 2000 need not match bit
    // for bit.
    QTEST(s.packetsReceived, "packetsReceived");
    QTEST(s.samplesReceived, "samplesReceived");
    QTEST(s.packetsLost, "packetsLost");
    QTEST(s.samplesLost, "samplesLost");
    QTEST(s.lostPercent, "lostPercent");
    QTEST(s.measuredRate, "measuredRate");
    QTEST(s.msSinceLastPacket, "msSinceLastPacket");
    QCOMPARE(s.msSinceGone, qint64(-1));

    // A new run starts every count afresh.
    stats.beginRun(0);
    // No packet is fed into the second run, yet the same nowMs is asked about. The time of the
    // earlier run's last packet must be forgotten too, or the silence would be measured from it.
    const DeviceSnapshot again = stats.snapshot(nowMs);
    QCOMPARE(again.packetsReceived, qint64(0));
    QCOMPARE(again.samplesLost, qint64(0));
    QCOMPARE(again.measuredRate, -1.0);
    QCOMPARE(again.msSinceLastPacket, qint64(-1));
}

void TestDeviceStats::consumerFlags_data()
{
    // Steps: "+name" adds a stream, "name=1" / "name=0" sets its consumer, "clear" drops all.
    QTest::addColumn<QStringList>("steps");
    // The entries follow the order in which the streams were added, as the lists are compared
    // element by element.
    QTest::addColumn<QStringList>("expected"); // "name:flag"

    QTest::newRow("new streams have no consumer")
        << QStringList{"+EEG", "+Markers"} << QStringList{"EEG:0", "Markers:0"};
    QTest::newRow("a recorder connects to one stream")
        << QStringList{"+EEG", "+Markers", "EEG=1"} << QStringList{"EEG:1", "Markers:0"};
    QTest::newRow("and leaves again")
        << QStringList{"+EEG", "+Markers", "EEG=1", "Markers=1", "EEG=0"}
        << QStringList{"EEG:0", "Markers:1"};
    QTest::newRow("an unknown stream changes nothing")
        << QStringList{"+EEG", "AUX=1"} << QStringList{"EEG:0"};
    QTest::newRow("closed streams go, new ones start without consumer")
        << QStringList{"+EEG", "EEG=1", "clear", "+EEG2"} << QStringList{"EEG2:0"};
}

void TestDeviceStats::consumerFlags()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, expected);

    DeviceStats stats(1, QString(), QString(), QString());
    for (const QString& step : steps) {
        // "clear" has to be told apart first, since the last branch takes any other step as
        // "name=flag": "EEG=0" gives the name "EEG" and, as it does not end in 1, false.
        if (step == QLatin1String("clear"))
            stats.clearStreams();
        else if (step.startsWith(QLatin1Char('+')))
            stats.addStream(step.mid(1));
        else
            stats.setConsumer(step.section(QLatin1Char('='), 0, 0), step.endsWith(QLatin1Char('1')));
    }
    QStringList actual;
    for (const StreamStatus& stream : stats.snapshot(0).streams)
        actual << stream.name + (stream.consumer ? QStringLiteral(":1") : QStringLiteral(":0"));
    QCOMPARE(actual, expected);
}

void TestDeviceStats::states_data()
{
    // Steps: describe, run, stop, wait, gone.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<DeviceState>("expected");
    // One packet always follows the steps, and each "run" step brings one of its own. So
    // "registered" gives 1, which shows that packets count even before a description or a run.
    QTest::addColumn<qint64>("packetsAfter"); // packets counted when one arrives last

    QTest::newRow("registered") << QStringList{} << DeviceState::WaitingForDescription
                                << qint64(1);
    QTest::newRow("described") << QStringList{"describe"} << DeviceState::Stopped << qint64(1);
    QTest::newRow("streaming") << QStringList{"describe", "run"} << DeviceState::Streaming
                               << qint64(2);
    QTest::newRow("stopped keeps its counts")
        << QStringList{"describe", "run", "stop"} << DeviceState::Stopped << qint64(2);
    QTest::newRow("described again while streaming")
        << QStringList{"describe", "run", "describe"} << DeviceState::Streaming << qint64(2);
    QTest::newRow("gone") << QStringList{"describe", "run", "gone"} << DeviceState::Gone
                          << qint64(2);
    // The 3 is the point of this row: a packet from each of the two "run" steps and the final one.
    // beginRun() on a gone device must neither revive it nor clear its counts; if it cleared them,
    // 2 would remain.
    QTest::newRow("gone stays gone")
        << QStringList{"describe", "run", "gone", "run", "stop", "wait"} << DeviceState::Gone
        << qint64(3);
}

void TestDeviceStats::states()
{
    QFETCH(QStringList, steps);
    QFETCH(DeviceState, expected);
    QFETCH(qint64, packetsAfter);

    DeviceStats stats(1, QString(), QString(), QString());
    for (const QString& step : steps) {
        if (step == QLatin1String("describe"))
            stats.describe(4, 250, {});
        else if (step == QLatin1String("run")) {
            stats.beginRun(0);
            stats.onPacket(10, 0, 0, 0);
        } else if (step == QLatin1String("stop"))
            stats.setState(DeviceState::Stopped, 0);
        else if (step == QLatin1String("wait"))
            stats.setState(DeviceState::WaitingForDescription, 0);
        else if (step == QLatin1String("gone"))
            stats.setState(DeviceState::Gone, 1000);
    }
    stats.onPacket(10, 0, 0, 0);
    const DeviceSnapshot s = stats.snapshot(1500);
    QCOMPARE(s.state, expected);
    QCOMPARE(s.packetsReceived, packetsAfter);
    // The "gone" step happens at 1000 ms and the snapshot is taken at 1500, hence 500. Later steps
    // with time 0 must not move the moment it left.
    QCOMPARE(s.msSinceGone, expected == DeviceState::Gone ? qint64(500) : qint64(-1));
    QCOMPARE(s.measuredRate, -1.0); // packets too close together for a rate
}

// A run ends with one line in the log file that sums it up; a run that never started has
// none.
void TestDeviceStats::runEndsWithASummaryLine()
{
    DeviceStats stats(1, QStringLiteral("RQ_1"), QStringLiteral("N1"), QStringLiteral("S1"));
    stats.describe(8, 250, {});
    stats.setState(DeviceState::Stopped, 0); // not streaming: nothing to sum up
    stats.beginRun(1000);
    // These packets run from 1000 to 4960 ms. The next one, at 5120, reports the three due at
    // 5000, 5040 and 5080, so 1040 - 10 samples over 4.12 s give the 250.00 Hz in the line.
    for (const Packet& p : steady(100, 10, 1000, 40))
        stats.onPacket(p.samples, p.lostPackets, p.lostSamples, p.timeMs);
    stats.onPacket(10, 3, 30, 5120);
    stats.onLatePacket();
    // The expectation has to be set before the call that logs the line, and the test fails if the
    // line does not come. The 4.5 s are the run's own time, from beginRun() at 1000 ms to the end
    // at 5500, not the span of the packets.
    QTest::ignoreMessage(QtInfoMsg,
                         "App RQ_1 device N1 S1 run ended after 4.5 s: 101 packets, 1010 samples "
                         "received, 30 zero-filled for 3 lost packets, 1 late packets, measured "
                         "rate 250.00 Hz (nominal 250 Hz)");
    stats.setState(DeviceState::Gone, 5500);
    stats.setState(DeviceState::Gone, 6000); // gone already: no second line
    QCOMPARE(stats.snapshot(6000).measuredRate, 250.0); // the run's figures stay
}

void TestDeviceStats::runSummaryWithoutARate()
{
    // Only these four fields are set, so the expected text also relies on a fresh snapshot meaning
    // no counts, no known rate, no measured clock and no lag.
    DeviceSnapshot run;
    run.appId = QStringLiteral("KZRT_2");
    run.model = QStringLiteral("K");
    run.serial = QStringLiteral("Z");
    run.nominalRate = 500;
    QCOMPARE(runSummaryLine(run, 800),
             QStringLiteral("App KZRT_2 device K Z run ended after 0.8 s: 0 packets, 0 samples "
                            "received, 0 zero-filled for 0 lost packets, 0 late packets, "
                            "measured rate not known (nominal 500 Hz)"));
}

// The device clock once measured, and the largest lag once a packet was stamped on it, end the
// line.
void TestDeviceStats::runSummaryWithTheDeviceClock_data()
{
    QTest::addColumn<bool>("clockValid");
    QTest::addColumn<double>("largestLag");
    QTest::addColumn<QString>("ending");
    const QString start = QStringLiteral(
        "App RQ_1 device N1 S1 run ended after 90.0 s: 2250 packets, 22500 samples received, 0 "
        "zero-filled for 0 lost packets, 0 late packets, measured rate 249.92 Hz (nominal 250 "
        "Hz)");
    // The ending shows the rounding: 2.4487 s becomes 2.449 and -300.2 ppm becomes -300. The clock
    // figures agree with each other, as 249.925 Hz is 0.075 Hz or 300 ppm below 250.
    QTest::newRow("clock measured, an app that fell behind")
        << true << 2.4487 << start + ", device clock 249.925 Hz (-300 ppm), largest lag 2.449 s";
    // The clock part hangs on clockRateValid alone, although the rate and error fields are filled
    // in this row as well. A lag of 0.0004 s prints as 0.000 but is still a lag; only the negative
    // value of the next row leaves that part out.
    QTest::newRow("clock still settling") << false << 0.0004 << start + ", largest lag 0.000 s";
    QTest::newRow("nominal stamps") << false << -1.0 << start;
}

void TestDeviceStats::runSummaryWithTheDeviceClock()
{
    QFETCH(bool, clockValid);
    QFETCH(double, largestLag);
    DeviceSnapshot run;
    run.appId = QStringLiteral("RQ_1");
    run.model = QStringLiteral("N1");
    run.serial = QStringLiteral("S1");
    run.nominalRate = 250;
    run.measuredRate = 249.924;
    run.packetsReceived = 2250;
    run.samplesReceived = 22500;
    run.clockRateHz = 249.925;
    run.clockErrorPpm = -300.2;
    run.clockRateValid = clockValid;
    // Differs from the largest lag on purpose: the summary must give the run's largest and not
    // this last one.
    run.lagSeconds = 0.001;
    run.largestLagSeconds = largestLag;
    QTEST(runSummaryLine(run, 90000), "ending");
}

void TestDeviceStats::lagIsTheLastPacketsAndTheRunsLargest()
{
    DeviceStats stats(1, QStringLiteral("RQ_1"), QStringLiteral("N1"), QStringLiteral("S1"));
    stats.describe(8, 250, {});
    stats.beginRun(0);
    QCOMPARE(stats.snapshot(0).lagSeconds, -1.0); // no packet yet
    QCOMPARE(stats.snapshot(0).largestLagSeconds, -1.0);
    // The largest value sits in the middle, so neither keeping the first nor the last would pass
    // for the maximum.
    for (const double lag : {0.001, 1.2, 2.45, 0.6, 0.002})
        stats.setClockEstimate(249.925, -300.0, true, lag);
    QCOMPARE(stats.snapshot(0).lagSeconds, 0.002);
    QCOMPARE(stats.snapshot(0).largestLagSeconds, 2.45);
    stats.beginRun(1000); // a new run starts again
    QCOMPARE(stats.snapshot(1000).lagSeconds, -1.0);
    QCOMPARE(stats.snapshot(1000).largestLagSeconds, -1.0);
}

// The checks take every decoded block but a loss's zero fill: a channel on a DC offset stays
// flat when packets go missing, and the snapshot and the trace carry the same verdicts.
void TestDeviceStats::checksSeeDecodedSamplesButNoZeroFill()
{
    // Twenty of the 25 packets are decoded, which is 200 samples or 2 s at 100 Hz. A verdict is
    // expected by then, though the window is 4 s long.
    DeviceStats stats(1, QString(), QString(), QString());
    stats.describe(2, 100, {QStringLiteral("C3"), QStringLiteral("C4")}, QStringLiteral("uV"),
                   converterRange(24, 0.5));
    stats.beginRun(0);
    SampleBlock block;
    const auto packet = [&](bool zeroFill) {
        // The block is shared by all calls of the lambda, so it is emptied before the next packet
        // is built.
        block.reset(2);
        if (zeroFill)
            block.addMarker(0, QStringLiteral("data lost"), 0.0, MarkerKind::Loss);
        for (int k = 0; k < 10; ++k) {
            float* values = block.addSample(k, 0.0);
            // Were the fills checked too, this channel would step between 500 and 0: its
            // peak-to-peak would be 500 instead of 0 and the flat flag would go.
            values[0] = zeroFill ? 0.0f : 500.0f; // a DC offset, no variation
            // Sines of the whole numbers 0 to 9 reach from about -9.6 to 9.9, enough variation for
            // the channel to raise no flag.
            values[1] = zeroFill ? 0.0f : float(10 * std::sin(k));
        }
        if (zeroFill)
            block.addMarker(9, QStringLiteral("data recover"), 0.0);
        stats.onBlock(block);
    };
    for (int p = 0; p < 25; ++p)
        packet(p % 5 == 2); // every fifth packet a zero fill
    const DeviceSnapshot snapshot = stats.snapshot(0);
    QCOMPARE(snapshot.checks.size(), 2);
    QCOMPARE(snapshot.checkWindowSeconds, 4);
    QCOMPARE(snapshot.unit, QStringLiteral("uV"));
    QCOMPARE(snapshot.channelLabels, (QStringList{"C3", "C4"}));
    QVERIFY(snapshot.checks.at(0).known);
    QCOMPARE(snapshot.checks.at(0).flags, int(FlatFlag));
    QCOMPARE(snapshot.checks.at(0).peakToPeak, 0.0);
    QCOMPARE(snapshot.checks.at(1).flags, 0);
    QCOMPARE(stats.trace(0, 100).checks, snapshot.checks);
}

void TestDeviceStats::checksStartAfreshWithARunAndTakeTheSettings()
{
    SignalCheckSettings settings;
    settings.windowSeconds = 2;
    settings.flatBelow = 50.0;
    DeviceStats stats(1, QString(), QString(), QString(), settings);
    stats.describe(1, 10, {});
    stats.beginRun(0);
    // Ten samples at 10 Hz are 1 s of a 2 s window. Their range of 10 - 1 = 9 counts as flat only
    // because of the raised floor, which shows that the settings given to the constructor are
    // used.
    const QVector<double> small{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    stats.onBlock(blockOf(small, 1));
    QCOMPARE(stats.snapshot(0).checkWindowSeconds, 2);
    QCOMPARE(stats.snapshot(0).checks.at(0).flags, int(FlatFlag)); // 9 below a floor of 50
    stats.beginRun(1000);
    // The new run keeps an entry for the channel but forgets its verdict, so checks.at(0) can
    // still be read.
    QVERIFY(!stats.snapshot(1000).checks.at(0).known);
}

void TestDeviceStats::historyKeepsTheLastHourInStretches()
{
    DeviceStats stats(1, QString(), QString(), QString());
    stats.describe(1, 250, {});
    stats.beginRun(0);
    stats.onPacket(10, 0, 0, 1000);
    stats.onPacket(10, 2, 20, 5000);  // two lost, same stretch (0 .. 10 s)
    stats.onPacket(10, 0, 0, 25000);  // the third stretch; the second saw nothing
    // The call carries no time. Placed between packets at 25 s and 26 s, its estimate belongs to
    // the stretch starting at 20 s and must not reach back to the first one.
    stats.setClockEstimate(250.1, 400.0, true, 0.01);
    stats.onPacket(10, 1, 10, 26000);
    QVector<HistoryPoint> points = stats.history(29000);
    // Stretches are 10 s long and one without packets gives no point, so 10 to 20 s is absent
    // rather than a point of zeros. Readers have to go by startMs, not by the index.
    QCOMPARE(points.size(), 2);
    QCOMPARE(points.at(0).startMs, qint64(0));
    QCOMPARE(points.at(0).packets, qint64(2));
    QCOMPARE(points.at(0).lostPackets, qint64(2));
    QVERIFY(!points.at(0).clockKnown);
    QCOMPARE(points.at(1).startMs, qint64(20000));
    QCOMPARE(points.at(1).packets, qint64(2));
    QCOMPARE(points.at(1).lostPackets, qint64(1));
    QVERIFY(points.at(1).clockKnown);
    QCOMPARE(points.at(1).clockErrorPpm, 400.0);
    // The stretch takes its rate from the clock estimate: four packets 24 s apart could not give
    // 250.1.
    QCOMPARE(points.at(1).measuredRate, 250.1);
    // An hour later the first stretch has left; a new run keeps the history.
    stats.beginRun(3600000);
    // Stretches leave as a whole. At 3605 s the one from 0 to 10 s has gone even though its second
    // half is less than an hour old; the one from 20 s is still there, and at 3625 s it has gone
    // too.
    points = stats.history(3600000 + 5000);
    QCOMPARE(points.size(), 1);
    QCOMPARE(points.at(0).startMs, qint64(20000));
    QCOMPARE(stats.history(3600000 + 25000).size(), 0);
    // Near the clock's start (and before it) an empty stretch stays empty.
    DeviceStats early(2, QString(), QString(), QString());
    QCOMPARE(early.history(5000).size(), 0);
    QCOMPARE(early.history(-5000).size(), 0);
    // Times before zero must round down, not towards zero: -5000 belongs to the stretch from
    // -10000 to 0. Packets enter the history here without describe() or beginRun().
    early.onPacket(10, 0, 0, -5000);
    QCOMPARE(early.history(-1000).size(), 1);
    QCOMPARE(early.history(-1000).at(0).startMs, qint64(-10000));
}

void TestDeviceStats::samplesAndMarkersReachTheTrace()
{
    DeviceStats stats(1, QString(), QString(), QString());
    stats.describe(2, 1000, {QStringLiteral("C3"), QStringLiteral("C4")});
    stats.beginRun(0);
    // Channel 0 rises from 0 to 9 and channel 1 falls from 0 to -9, so swapped channels or swapped
    // low and high values would show.
    QVector<double> block(2 * 10);
    for (int s = 0; s < 10; ++s) {
        block[2 * s] = s;
        block[2 * s + 1] = -s;
    }
    stats.onBlock(blockOf(block, 2));
    stats.onBlock(zeroFill(10, 2));
    stats.onBlock(blockOf(block, 2));

    const TraceView view = stats.trace(0, 100);
    QCOMPARE(view.labels, (QStringList{"C3", "C4"}));
    // A column covers 10 samples at 1000 Hz, so the three blocks of 10 fill exactly three columns.
    QCOMPARE(view.endColumn, qint64(3));
    // Values lie column by column with the channels side by side: {0, -9} is the first block, {0,
    // 0} the zero fill and {0, -9} the last. Unlike the checks, the trace does show the fill.
    QCOMPARE(view.low, (QVector<float>{0, -9, 0, 0, 0, -9}));
    QCOMPARE(view.high, (QVector<float>{9, 0, 0, 0, 9, 0}));
    QCOMPARE(view.markers.size(), 2);
    QCOMPARE(view.markers.at(0).column, qint64(1));
    QCOMPARE(view.markers.at(0).text, QStringLiteral("data lost"));
    // "data recover" was set on the last filled sample, yet it is expected in column 2, where
    // decoded data go on.
    QCOMPARE(view.markers.at(1).column, qint64(2));
    QCOMPARE(view.markers.at(1).text, QStringLiteral("data recover"));

    stats.beginRun(0); // a new run, a new trace
    const TraceView fresh = stats.trace(0, 100);
    // Columns count from 0 again in the new run, so the changed epoch is what tells a reader that
    // columns it already holds belong to another trace.
    QVERIFY(fresh.epoch != view.epoch);
    QCOMPARE(fresh.endColumn, qint64(0));
}

void TestDeviceStats::registryKeepsGoneDevicesAWhile()
{
    DeviceStatsRegistry registry;
    auto first = registry.add(QStringLiteral("RQ_1"), QStringLiteral("RQ8"), QStringLiteral("A"));
    auto second = registry.add(QStringLiteral("KZRT_2"), QStringLiteral("K3"), QStringLiteral("B"));
    QVERIFY(first->id() != second->id());

    // Lists the shown serials in the registry's order, with gone ones marked. Asking is not free
    // of effect: an entry whose hold has run out at `now` is removed by it, so the order of the
    // calls below matters.
    auto serials = [&registry](qint64 now) {
        QStringList list;
        for (const DeviceSnapshot& s : registry.devicesAt(now))
            list << s.serial + (s.state == DeviceState::Gone ? QStringLiteral("(gone)") : QString());
        return list;
    };
    QCOMPARE(serials(0), (QStringList{"A", "B"}));
    registry.retire(first, 1000);
    QCOMPARE(serials(1000), (QStringList{"A(gone)", "B"}));
    // The hold ends exactly at goneHoldMs: one millisecond earlier the device is still listed, at
    // that moment it is not.
    QCOMPARE(serials(1000 + DeviceStatsRegistry::goneHoldMs - 1), (QStringList{"A(gone)", "B"}));
    QCOMPARE(serials(1000 + DeviceStatsRegistry::goneHoldMs), QStringList{"B"});
    // Dropped for good, even if asked about an earlier moment again.
    QCOMPARE(serials(1000), QStringList{"B"});

    auto third = registry.add(QStringLiteral("RQ_1"), QStringLiteral("RQ8"), QStringLiteral("A"));
    // Even with the same application, model and serial, a device that comes back gets a new id, so
    // an old id can't lead to the new entry.
    QVERIFY(third->id() != first->id());
    QCOMPARE(serials(20000), (QStringList{"B", "A"}));
    registry.retire(nullptr, 0); // nothing to retire
    QCOMPARE(serials(20000), (QStringList{"B", "A"}));

    // The same headset back (another application, same model and serial) takes its gone
    // entry's place; another one with the same serial does not.
    registry.retire(third, monitorClockMs());
    // From here on the times come from the real clock, so that both gone entries are still within
    // their hold when the list is read a moment later.
    registry.retire(second, monitorClockMs());
    registry.add(QStringLiteral("RQ_9"), QStringLiteral("RQ8"), QStringLiteral("A"));
    registry.add(QStringLiteral("RQ_9"), QStringLiteral("other"), QStringLiteral("B"));
    const QVector<DeviceSnapshot> now = registry.devicesAt(monitorClockMs());
    // Three entries remain of four: the gone RQ8 with serial A was replaced by its namesake, while
    // the gone K3 stays because the newcomer with serial B is another model.
    QCOMPARE(now.size(), 3);
    QCOMPARE(now.at(0).serial, QStringLiteral("B")); // K3 B, gone
    QCOMPARE(now.at(0).state, DeviceState::Gone);
    QCOMPARE(now.at(1).appId, QStringLiteral("RQ_9"));
    QCOMPARE(now.at(1).state, DeviceState::WaitingForDescription);
    QCOMPARE(now.at(2).model, QStringLiteral("other"));
}

void TestDeviceStats::registryKeepsAtMostMaxGone()
{
    DeviceStatsRegistry registry;
    const int count = DeviceStatsRegistry::maxGone + 3;
    // All are retired at the same moment 0, so age can't decide which to drop; the order of
    // leaving does. With maxGone + 3 of them, serials 0, 1 and 2 go and "3" comes first.
    for (int i = 0; i < count; ++i)
        registry.retire(registry.add(QString(), QStringLiteral("M"), QString::number(i)), 0);
    auto live = registry.add(QString(), QStringLiteral("M"), QStringLiteral("live"));
    const QVector<DeviceSnapshot> shown = registry.devicesAt(1000);
    // The limit applies to gone devices only, hence one more for the live one.
    QCOMPARE(shown.size(), DeviceStatsRegistry::maxGone + 1);
    QCOMPARE(shown.first().serial, QStringLiteral("3")); // the three that left first went
    QCOMPARE(shown.last().serial, QStringLiteral("live"));
    // Reading again must not drop further entries.
    QCOMPARE(registry.devicesAt(1000).size(), DeviceStatsRegistry::maxGone + 1);
}

void TestDeviceStats::registryTraceById()
{
    DeviceStatsRegistry registry;
    auto a = registry.add(QString(), QString(), QStringLiteral("A"));
    auto b = registry.add(QString(), QString(), QStringLiteral("B"));
    a->describe(1, 100, {});
    b->describe(1, 100, {});
    // At 100 Hz one sample fills a column, so a has one column and b has two, and the differing
    // values 1 and 2 show whose trace was returned.
    a->onBlock(blockOf({1.0}, 1));
    b->onBlock(blockOf({2.0}, 1));
    b->onBlock(blockOf({2.0}, 1));

    QCOMPARE(registry.trace(a->id(), 0, 10).high, QVector<float>{1});
    QCOMPARE(registry.trace(b->id(), 0, 10).high, (QVector<float>{2, 2}));
    // The second argument is the first column wanted, so starting at 1 leaves out the first of b's
    // two.
    QCOMPARE(registry.trace(b->id(), 1, 10).high, QVector<float>{2});
    // An id that was not handed out gives an empty view with epoch 0 instead of an error.
    const TraceView unknown = registry.trace(b->id() + 100, 0, 10);
    QCOMPARE(unknown.epoch, quint64(0));
    QCOMPARE(unknown.columnCount(), 0);
}

// The relay thread feeds packets and samples and the push thread flips consumers while the GUI
// thread reads; nothing may be lost or torn.
void TestDeviceStats::concurrentFeedAndRead()
{
    DeviceStats stats(1, QString(), QString(), QString());
    stats.describe(64, 1000, {});
    stats.beginRun(0);
    stats.addStream(QStringLiteral("EEG"));
    const int packets = 20000;
    const SampleBlock block = blockOf(QVector<double>(64 * 10, 1.5), 64);
    // `packets` needs no capture, as it is a constant known at compile time. `stats` and `block`
    // are held by reference and must outlive both threads.
    QThread* relay = QThread::create([&stats, &block]() {
        for (int i = 0; i < packets; ++i) {
            // Packets 0, 100, 200 and so on each report one lost packet of 10 samples, which makes
            // 200 packets and 2000 samples over the 20000.
            stats.onPacket(10, i % 100 == 0 ? 1 : 0, i % 100 == 0 ? 10 : 0, i);
            stats.onBlock(block);
        }
    });
    QThread* push = QThread::create([&stats]() {
        for (int i = 0; i < 20000; ++i)
            stats.setConsumer(QStringLiteral("EEG"), i % 2 == 0);
    });
    relay->start();
    push->start();
    // A failed check below returns early; the threads must not outlive `stats`.
    auto join = qScopeGuard([relay, push]() {
        // Waiting comes before deleting, since a QThread must not be destroyed while it runs. The
        // guard is declared after `stats` and `block`, so it is also destroyed before them.
        relay->wait();
        push->wait();
        delete relay;
        delete push;
    });
    qint64 lastCount = 0;
    while (!relay->isFinished()) {
        const DeviceSnapshot s = stats.snapshot(0);
        QVERIFY(s.packetsReceived >= lastCount);
        // Packets and samples change in the same onPacket() call. A snapshot taken halfway through
        // one would break this equation.
        QCOMPARE(s.samplesReceived, s.packetsReceived * 10);
        lastCount = s.packetsReceived;
        const TraceView view = stats.trace(0, 50);
        // Low values and column count come from the same view, so they must agree even while
        // columns are being added: 64 values for each column.
        QCOMPARE(view.low.size(), view.columnCount() * 64);
    }
    // Both threads have to be done before the exact totals are compared; the loop above only
    // watched the relay, and the other may still be flipping the flag.
    QVERIFY(relay->wait(30000));
    QVERIFY(push->wait(30000));
    const DeviceSnapshot s = stats.snapshot(0);
    QCOMPARE(s.packetsReceived, qint64(packets));
    QCOMPARE(s.packetsLost, qint64(packets / 100));
    QCOMPARE(s.samplesLost, qint64(packets / 100 * 10));
    // The last pass has i = 19999, which is odd and so sets false.
    QCOMPARE(s.streams.at(0).consumer, false); // the last flip
    // One column came from each block of 10 samples. endColumn counts all columns of the run,
    // beyond the 5000 asked for.
    QCOMPARE(stats.trace(0, 5000).endColumn, qint64(packets));
}

// Runs the tests under a QCoreApplication, so no display is needed. The moc include after it is
// required because the Q_OBJECT class is defined in a .cpp and not in a header.
QTEST_GUILESS_MAIN(TestDeviceStats)
#include "tst_devicestats.moc"
