#include "bridgerecorder.h"
#include "devices/devicestats.h"

#include <QtTest>

#include <memory>

namespace {

// The clock the controllers under test read: the test moves it packet by packet.
qint64 fakeNow = 0;
qint64 fakeClock()
{
    return fakeNow;
}

// Starts on a rate-meter bucket boundary, so whole buckets hold whole packets.
constexpr qint64 startMs = 100000;

struct Family {
    std::unique_ptr<DataController> controller;
    quint8 typeCode = 0;
    int bits = 0;
};

// A controller of the family and how its packets look.
Family makeFamily(const QString& name)
{
    const DeviceFamily& row = familyNamed(name.toLatin1().constData());
    Family family;
    family.controller = std::make_unique<DataController>(row);
    family.typeCode = quint8(row.typeCode);
    // A family with a fixed packet writes values of its own width.
    family.bits = row.description == DescriptionForm::FixedPacket ? row.fixedBitsPerValue : 24;
    return family;
}

// A packet whose values are all the same.
QByteArray packetOf(const Family& family, quint16 seq, int samplesPerPacket, int channels)
{
    QByteArray samples;
    const int bytes = family.bits / 8;
    for (int i = 0; i < samplesPerPacket * channels; ++i) {
        samples.append(char(family.bits == 16 ? 0x10 : 0x01));
        samples.append(QByteArray(bytes - 1, '\0'));
    }
    return makePacket(family.typeCode, seq, samples);
}

} // namespace

// The monitor's figures of a device as its real decoder produces them from packet sequences.
class TestControllerStats : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void packetSequences_data();
    void packetSequences();
    void runStatesFollowStartAndStop();
};

void TestControllerStats::packetSequences_data()
{
    QTest::addColumn<QString>("family");
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("samplesPerPacket");
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("count");    // packets the device sends, one every period
    QTest::addColumn<int>("firstSeq"); // sequence number of the first
    QTest::addColumn<QVector<int>>("lost"); // indexes of packets that never arrive
    QTest::addColumn<QVector<int>>("late"); // after these indexes, the packet two back again
    QTest::addColumn<qint64>("packets");
    QTest::addColumn<qint64>("samples");
    QTest::addColumn<qint64>("packetsLost");
    QTest::addColumn<qint64>("samplesLost");
    QTest::addColumn<qint64>("latePackets");
    QTest::addColumn<double>("percent");
    QTest::addColumn<double>("measuredRate");

    // The measured rate counts the samples the device sent, zero-filled ones included, over
    // the time between its first and last packet: a loss does not lower it.
    QTest::newRow("RQ 1 kHz, nothing lost")
        << "RQ" << 1000 << 10 << 8 << 300 << 0 << QVector<int>{} << QVector<int>{}
        << qint64(300) << qint64(3000) << qint64(0) << qint64(0) << qint64(0) << 0.0 << 1000.0;
    QTest::newRow("RQ 1 kHz, one packet lost in bucket 3")
        << "RQ" << 1000 << 10 << 8 << 300 << 7 << QVector<int>{150} << QVector<int>{}
        << qint64(299) << qint64(2990) << qint64(1) << qint64(10) << qint64(0)
        << 100.0 / 300.0 << 1000.0;
    QTest::newRow("RQ 1 kHz, two late packets dropped")
        << "RQ" << 1000 << 10 << 8 << 300 << 0 << QVector<int>{} << QVector<int>{100, 200}
        << qint64(300) << qint64(3000) << qint64(0) << qint64(0) << qint64(2) << 0.0 << 1000.0;
    QTest::newRow("RQ loss in the first bucket leaves the rate")
        << "RQ" << 1000 << 10 << 2 << 300 << 0 << QVector<int>{3, 4} << QVector<int>{}
        << qint64(298) << qint64(2980) << qint64(2) << qint64(20) << qint64(0)
        << 20.0 / 30.0 << 1000.0;
    QTest::newRow("KZRT 250 Hz across the sequence wrap")
        << "KZRT" << 250 << 5 << 4 << 200 << 65500 << QVector<int>{} << QVector<int>{}
        << qint64(200) << qint64(1000) << qint64(0) << qint64(0) << qint64(0) << 0.0 << 250.0;
    QTest::newRow("KZRT three lost across the wrap, in bucket 2")
        << "KZRT" << 250 << 5 << 4 << 200 << 65475 << QVector<int>{60, 61, 62} << QVector<int>{}
        << qint64(197) << qint64(985) << qint64(3) << qint64(15) << qint64(0) << 1.5 << 250.0;
    QTest::newRow("KZRT late packet after a loss")
        << "KZRT" << 250 << 5 << 1 << 200 << 1 << QVector<int>{50} << QVector<int>{52}
        << qint64(199) << qint64(995) << qint64(1) << qint64(5) << qint64(1) << 0.5 << 250.0;
}

void TestControllerStats::packetSequences()
{
    QFETCH(QString, family);
    QFETCH(int, rate);
    QFETCH(int, samplesPerPacket);
    QFETCH(int, channels);
    QFETCH(int, count);
    QFETCH(int, firstSeq);
    QFETCH(QVector<int>, lost);
    QFETCH(QVector<int>, late);

    Family device = makeFamily(family);
    BridgeRecorder recorder(*device.controller);
    auto stats = std::make_shared<DeviceStats>(1, QStringLiteral("APP"), QStringLiteral("M"),
                                               QStringLiteral("S"));
    device.controller->setStats(stats, &fakeClock);
    device.controller->setDataInfo(device.typeCode, samplesPerPacket, channels, rate, device.bits,
                                   1.0, QString());
    fakeNow = startMs;
    device.controller->start();

    const qint64 periodMs = qint64(samplesPerPacket) * 1000 / rate;
    for (int i = 0; i < count; ++i) {
        fakeNow = startMs + i * periodMs;
        const quint16 seq = quint16(firstSeq + i);
        if (!lost.contains(i))
            device.controller->onNativeData(
                payloadOf(packetOf(device, seq, samplesPerPacket, channels)));
        if (late.contains(i))
            device.controller->onNativeData(
                payloadOf(packetOf(device, quint16(seq - 2), samplesPerPacket, channels)));
    }
    const qint64 nowMs = startMs + count * periodMs;
    const DeviceSnapshot snapshot = stats->snapshot(nowMs);

    QCOMPARE(snapshot.state, DeviceState::Streaming);
    QCOMPARE(snapshot.nominalRate, rate);
    QCOMPARE(snapshot.channelCount, channels);
    QTEST(snapshot.packetsReceived, "packets");
    QTEST(snapshot.samplesReceived, "samples");
    QTEST(snapshot.packetsLost, "packetsLost");
    QTEST(snapshot.samplesLost, "samplesLost");
    QTEST(snapshot.latePackets, "latePackets");
    QFETCH(double, percent);
    QVERIFY2(qAbs(snapshot.lostPercent - percent) < 1e-9,
             qPrintable(QString::number(snapshot.lostPercent)));
    QFETCH(double, measuredRate);
    QVERIFY2(qAbs(snapshot.measuredRate - measuredRate) < 1e-9,
             qPrintable(QString::number(snapshot.measuredRate)));
    QCOMPARE(snapshot.msSinceLastPacket, periodMs);

    // The trace got every sample the sink got, zero fill included, and a pair of markers per
    // run of lost packets, in order.
    const TraceView trace = stats->trace(0, TraceBuffer::capacityColumns);
    const qint64 sinkSamples = std::count_if(recorder.emissions.begin(), recorder.emissions.end(),
                                             [](const auto& e) { return !e.isEvent; });
    QCOMPARE(sinkSamples, snapshot.samplesReceived + snapshot.samplesLost);
    QCOMPARE(trace.endColumn, sinkSamples / trace.samplesPerColumn);
    QStringList markerTexts;
    for (const TraceMarker& marker : trace.markers)
        markerTexts << marker.text;
    QStringList expectedMarkers;
    for (int i = 0; i < lost.size(); ++i) {
        if (i == 0 || lost.at(i - 1) != lost.at(i) - 1)
            expectedMarkers << QStringLiteral("data lost") << QStringLiteral("data recover");
    }
    QCOMPARE(markerTexts, expectedMarkers);
    if (!lost.isEmpty()) {
        // The markers sit at the column where the zero fill begins and where it ends.
        const qint64 fillStart = qint64(lost.first()) * samplesPerPacket;
        QCOMPARE(trace.markers.first().column, fillStart / trace.samplesPerColumn);
    }
    device.controller->stop();
}

void TestControllerStats::runStatesFollowStartAndStop()
{
    DataController controller(familyNamed("RQ"));
    BridgeRecorder recorder(controller);
    auto stats = std::make_shared<DeviceStats>(1, QStringLiteral("APP"), QStringLiteral("M"),
                                               QStringLiteral("S"));
    controller.setStats(stats, &fakeClock);
    fakeNow = startMs;
    QCOMPARE(stats->snapshot(fakeNow).state, DeviceState::WaitingForDescription);

    // A refused description leaves it waiting; an accepted one describes it.
    controller.setDataInfo(familyNamed("RQ").typeCode, 10, 65, 1000, 24, 1.0, QString());
    QCOMPARE(stats->snapshot(fakeNow).state, DeviceState::WaitingForDescription);
    controller.setDataInfo(familyNamed("RQ").typeCode, 10, 4, 500, 24, 1.0,
                           QStringLiteral("Fp1|Fp2"));
    DeviceSnapshot snapshot = stats->snapshot(fakeNow);
    QCOMPARE(snapshot.state, DeviceState::Stopped);
    QCOMPARE(snapshot.channelCount, 4);
    QCOMPARE(snapshot.nominalRate, 500);
    QCOMPARE(stats->trace(0, 10).labels,
             (QStringList{"Fp1", "Fp2", "Channel_3", "Channel_4"}));

    controller.start();
    for (int seq = 1; seq <= 3; ++seq)
        controller.onNativeData(payloadOf(makePacket(0x10, quint16(seq), QByteArray(120, '\1'))));
    snapshot = stats->snapshot(fakeNow);
    QCOMPARE(snapshot.state, DeviceState::Streaming);
    QCOMPARE(snapshot.packetsReceived, 3);
    controller.stop();
    QCOMPARE(stats->snapshot(fakeNow).state, DeviceState::Stopped);
    // Packets after the stop are still decoded and counted, as the decoder still takes them.
    controller.onNativeData(payloadOf(makePacket(0x10, 4, QByteArray(120, '\1'))));
    QCOMPARE(stats->snapshot(fakeNow).packetsReceived, 4);

    // A new start begins a new run: counters from 0 and the first packet taken whatever its
    // number.
    controller.start();
    controller.onNativeData(payloadOf(makePacket(0x10, 900, QByteArray(120, '\1'))));
    snapshot = stats->snapshot(fakeNow);
    QCOMPARE(snapshot.state, DeviceState::Streaming);
    QCOMPARE(snapshot.packetsReceived, 1);
    QCOMPARE(snapshot.packetsLost, 0);
    controller.stop();
}

QTEST_GUILESS_MAIN(TestControllerStats)
#include "tst_controllerstats.moc"
