// The behaviour every device family shares: sequence numbers, late packets, loss handling, the
// time line, short packets and the guards on what the decoder can hold. Every case runs for
// every family of the table.
#include "../lsl/logcapture.h"
#include "bridgerecorder.h"
#include "lsl/lslbridge.h"
#include "lsl/pushthreads.h"

#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

// A row of the family table as these tests use it: its packets carry small raw values, 8-bit
// unless the family fixes its width, a 16-bit one written in the family's form (a compressed
// value with exponent 0).
struct Family {
    // Must point at an element of the deviceFamilies() table itself, not at a copy, because
    // foreignTypeCode() works out the row's index from its address. A default-made Family, which
    // the meta type needs, has a null row and cannot be used until one is set.
    const DeviceFamily* row = nullptr;

    qint32 typeCode() const { return row->typeCode; }
    // The next family's type code: a description or packet of another family.
    qint32 foreignTypeCode() const
    {
        // The distance from the table's first element is this row's index, and the modulo wraps
        // the last row round to the first. With two rows, row 1 yields row 0's code. The result
        // differs from typeCode() only if the table has at least two rows.
        const std::vector<DeviceFamily>& all = deviceFamilies();
        const std::size_t index = std::size_t(row - all.data());
        return all[(index + 1) % all.size()].typeCode;
    }
    // A family with a fixed packet dictates its own value width. For the others the description
    // sets it, and 8 bits keeps one value to one byte.
    qint32 bits() const
    {
        return row->description == DescriptionForm::FixedPacket ? row->fixedBitsPerValue : 8;
    }
    std::unique_ptr<DataController> make() const { return std::make_unique<DataController>(*row); }
    // Turns raw values into sample bytes in channel order, one sample after the other, so two
    // channels and {1, 2, 3, 4} make the samples "1 2" and "3 4".
    QByteArray encode(const QVector<int>& raws) const
    {
        QByteArray out;
        for (int raw : raws) {
            if (bits() == 16) {
                // A compressed value keeps its exponent in the low four bits and its mantissa in
                // the twelve above, so multiplying by 16 leaves the exponent at 0. Raw 5 becomes
                // 0x0050 and raw -1 becomes 0xFFF0. The raw value must fit the signed twelve bits,
                // -2048 to 2047.
                const quint16 v =
                    quint16(row->value16 == Value16Form::Compressed ? raw * 16 : raw);
                // Low byte first: 0x0050 is written as 50 00.
                out.append(char(v & 0xFF));
                out.append(char(v >> 8));
            } else {
                // One signed byte, so raw values must stay within -128 to 127; -10 is written as
                // F6.
                out.append(char(qint8(raw)));
            }
        }
        return out;
    }
    // Describes the family's packets; true when the controller took the description.
    bool configure(DataController& c, qint32 samplesPerPacket, qint32 channelCount,
                   qint32 sampleRate) const
    {
        // Scale 1.0 makes the decoded values equal the raw ones given to encode(), so expected
        // lines can be written with the same numbers.
        c.setDataInfo(typeCode(), samplesPerPacket, channelCount, sampleRate, bits(), 1.0,
                      QString());
        // A refused description leaves the earlier one standing, so acceptance is read back from
        // the device info. This tells the two apart only when the new channel count or rate
        // differs from the earlier one; the samples per packet are not compared.
        return c.deviceInfo().eegChannelCount == channelCount
               && c.deviceInfo().eegSampleRate == sampleRate;
    }
};

// Sample lines "time: value" for one channel, one line per value, step ms apart.
QStringList sampleLines(int firstTime, int step, const QVector<int>& values)
{
    QStringList out;
    // The time is computed from the index: sampleLines(8, 4, {5, -5}) gives "8: 5" and "12: -5".
    // Times are whole milliseconds here, so rates with fractional steps need their lines written
    // out, as lossRun() takes them.
    for (int k = 0; k < values.size(); ++k)
        out.append(QString::number(firstTime + k * step) + QStringLiteral(": ")
                   + QString::number(values.at(k)));
    return out;
}

// The lines of a loss of `samples` samples starting at firstTime.
// "data lost" at the first missing sample, zero samples for (at most the last
// maxZeroFillSamples of) the missing ones, "data recover" at the last.
QStringList lossLines(int firstTime, int step, int samples, int channels)
{
    // The zero fill is capped, while the two loss events still span the whole gap.
    const int filled = std::min(samples, maxZeroFillSamples);
    QStringList out{QString::number(firstTime) + QStringLiteral(": data lost (0)")};
    // When the gap is longer than the cap, the skipped zero samples are the earliest ones, so the
    // fill still ends on the last missing sample. For 10 samples lost from 40 at 4 ms nothing is
    // skipped and the zeros run from 40 to 76.
    out += zeroSampleLines(firstTime + (samples - filled) * step, step, filled, channels);
    out.append(QString::number(firstTime + (samples - 1) * step)
               + QStringLiteral(": data recover (0)"));
    return out;
}

// Packets 1 and 3 of values 5 and 6, packet 2 lost, at the six sample times given: two
// samples, "data lost", two zero samples, "data recover", two samples.
QStringList lossRun(const QStringList& times)
{
    return {times[0] + ": 5", times[1] + ": 6", times[2] + ": data lost (0)",
            times[2] + ": 0", times[3] + ": 0", times[3] + ": data recover (0)",
            times[4] + ": 5", times[5] + ": 6"};
}

QVector<int> counting(int from, int count, int step = 1)
{
    // A negative step counts down: counting(-1, 10, -1) gives -1 to -10.
    QVector<int> out;
    for (int k = 0; k < count; ++k)
        out.append(from + k * step);
    return out;
}

} // namespace

// Qt Test carries column values in a QVariant, so Family must be a known meta type before
// addColumn and QFETCH can use it. The macro specialises a Qt template and therefore has to stand
// at global scope, after the type is complete.
Q_DECLARE_METATYPE(Family)

class TestDataController : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cleanupTestCase();
    void lossExample_data();
    void lossExample();
    void sequences_data();
    void sequences();
    void latePacketBursts_data();
    void latePacketBursts();
    void timeLine_data();
    void timeLine();
    void restartStartsTimeAgain_data();
    void restartStartsTimeAgain();
    void channelCountZero_data();
    void channelCountZero();
    void ignoredPackets_data();
    void ignoredPackets();
    void shortPackets_data();
    void shortPackets();
    void refusedDescriptions_data();
    void refusedDescriptions();
    void reconfigureKeepsCounters_data();
    void reconfigureKeepsCounters();
    void zeroSamplesPerPacketStillCounts_data();
    void zeroSamplesPerPacketStillCounts();
    void payloadText_data();
    void payloadText();
    void setupStreamFillsDeviceInfo();
    void startAndStopDriveTheBridge_data();
    void startAndStopDriveTheBridge();
    void destructorReleasesBridgeAtOnce();
};

namespace {

// The family is the first column in every table here, because familyRow() streams it first.
// Columns added by the caller must follow in the order in which it streams its own values.
void addFamilyColumn()
{
    QTest::addColumn<Family>("family");
}

// Adds the row with the family already filled in and returns it, so the caller goes on with << for
// the remaining columns. The family name in front keeps row names distinct between families.
QTestData& familyRow(const Family& family, const char* name)
{
    return QTest::addRow("%s: %s", family.row->name, name) << family;
}

// Every row of the family table.
QVector<Family> allFamilies()
{
    // The loop variable is a reference, so the stored pointer is the address of the table's own
    // row. A copy would leave the pointer dangling after each turn and break the index arithmetic
    // in foreignTypeCode().
    QVector<Family> out;
    for (const DeviceFamily& row : deviceFamilies())
        out.append(Family{&row});
    return out;
}

const QVector<Family> families = allFamilies();

// A test without columns of its own: one row per family.
void oneRowPerFamily(const char* name)
{
    // Qt Test wants the columns declared before the first row is added.
    addFamilyColumn();
    for (const Family& f : families)
        familyRow(f, name);
}

} // namespace

void TestDataController::lossExample_data()
{
    oneRowPerFamily("250 Hz, packet 2 of 3 lost");
}

void TestDataController::lossExample()
{
    QFETCH(Family, family);
    auto controller = family.make();
    BridgeRecorder recorder(*controller);
    // Ten samples at 250 Hz take 40 ms, so packet 1 covers 0 to 36, the lost packet 2 covers 40 to
    // 76 and packet 3 covers 80 to 116.
    QVERIFY(family.configure(*controller, 10, 1, 250));

    controller->onNativeData(payloadOf(makePacket(family.typeCode(), 1,
                                                  family.encode(counting(1, 10)))));
    controller->onNativeData(payloadOf(makePacket(family.typeCode(), 3,
                                                  family.encode(counting(-1, 10, -1)))));

    // Values run up in packet 1 and down in packet 3, so samples from the wrong packet or in the
    // wrong order show in the comparison.
    QStringList expected = sampleLines(0, 4, counting(1, 10));
    expected += lossLines(40, 4, 10, 1);
    expected += sampleLines(80, 4, counting(-1, 10, -1));
    QCOMPARE(recorder.lines(), expected);
    // The literal lines pin the result independently of the helpers that built the expectation.
    // Ten samples come first, so "data lost" has index 10; ten zero samples follow it, which puts
    // "data recover" at index 21.
    QCOMPARE(recorder.lines().at(10), QStringLiteral("40: data lost (0)"));
    QCOMPARE(recorder.lines().at(21), QStringLiteral("76: data recover (0)"));
    QCOMPARE(recorder.lines().last(), QStringLiteral("116: -10"));
    // Each decoded packet is one block; the zero fill of the lost one is a block of its own.
    QCOMPARE(recorder.blocks, 3);
}

void TestDataController::sequences_data()
{
    addFamilyColumn();
    QTest::addColumn<int>("previous"); // the packet taken before, or -1 for none this run
    QTest::addColumn<int>("seq");
    QTest::addColumn<bool>("decoded");
    QTest::addColumn<int>("lostPackets");
    QTest::addColumn<bool>("late");

    // The rows follow from the forward distance (seq - previous) modulo 65536. Distance 0 is a
    // repeat, 1 to 32767 is forward and loses distance - 1 packets, 32768 and above is late. For
    // 65534 then 1 the distance is 3, so 2 packets are lost; for 100 then 99 it is 65535, so the
    // packet is late. With no previous packet there is nothing to measure from and no loss.
    for (const Family& f : families) {
        familyRow(f, "first packet 1") << -1 << 1 << true << 0 << false;
        familyRow(f, "first packet 0 is taken") << -1 << 0 << true << 0 << false;
        familyRow(f, "first packet 4 loses nothing") << -1 << 4 << true << 0 << false;
        familyRow(f, "first packet 65535") << -1 << 65535 << true << 0 << false;
        familyRow(f, "next") << 8 << 9 << true << 0 << false;
        familyRow(f, "65535 then 0") << 65535 << 0 << true << 0 << false;
        familyRow(f, "65534 then 1 loses 2 across the wrap") << 65534 << 1 << true << 2 << false;
        familyRow(f, "farthest forward loses 32766, zero fill bounded")
            << 0 << 32767 << true << 32766 << false;
        familyRow(f, "half the range behind is late") << 0 << 32768 << false << 0 << true;
        familyRow(f, "100 then 99 is late") << 100 << 99 << false << 0 << true;
        familyRow(f, "0 then 65535 is late across the wrap") << 0 << 65535 << false << 0 << true;
        familyRow(f, "repeat of 100") << 100 << 100 << false << 0 << false;
        familyRow(f, "repeat of 0") << 0 << 0 << false << 0 << false;
    }
}

void TestDataController::sequences()
{
    QFETCH(Family, family);
    QFETCH(int, previous);
    QFETCH(int, seq);
    QFETCH(bool, decoded);
    QFETCH(int, lostPackets);
    QFETCH(bool, late);

    auto controller = family.make();
    BridgeRecorder recorder(*controller, 1);
    QVERIFY(family.configure(*controller, 2, 1, 250));
    // This is 0 or 1 and shifts the expected times: one packet of two samples at 4 ms moves the
    // line on by 8 ms.
    const int taken = previous >= 0 ? 1 : 0; // packets accounted for before seq
    if (previous >= 0)
        QVERIFY(controller->processPacket(
            makePacket(family.typeCode(), quint16(previous), family.encode({1, -1}))));
    // Drops the lines of the preceding packet, so only what seq causes is compared below.
    recorder.emissions.clear();
    LogCapture log;

    const QByteArray packet = makePacket(family.typeCode(), quint16(seq), family.encode({7, -7}));
    QCOMPARE(controller->processPacket(packet), decoded);

    QStringList expected;
    if (decoded) {
        // The gap starts right after the packets already taken: at 8 if there was one, otherwise
        // at 0.
        const int lostTime = taken * 2 * 4;
        if (lostPackets > 0)
            expected += lossLines(lostTime, 4, lostPackets * 2, 1);
        // The time line moves on over the whole gap, even where the zero fill is capped. With 2
        // packets lost after one taken, the new samples are at 8 + 2 * 2 * 4 = 24 and 28. With
        // 32766 lost they start at 262136.
        expected += sampleLines(lostTime + lostPackets * 2 * 4, 4, {7, -7});
    } else {
        // Dropped: the time line and the counters stay, so the packet after the one taken
        // before goes on from there without a loss.
        QVERIFY(controller->processPacket(makePacket(
            family.typeCode(), quint16((previous + 1) % 65536), family.encode({5, -5}))));
        // The dropped packet used no time, so the follow-up samples land at 8 and 12. Every row
        // that is not decoded has a previous packet, so previous + 1 is a real successor.
        expected = sampleLines(taken * 2 * 4, 4, {5, -5});
    }
    QCOMPARE(recorder.lines(), expected);
    // A repeat is dropped too, but it is not a late packet: it is neither counted nor logged.
    QCOMPARE(controller->latePackets(), late ? 1u : 0u);
    QCOMPARE(log.lines().filter(QStringLiteral("late packet")).size(), late ? 1 : 0);
}

void TestDataController::latePacketBursts_data()
{
    addFamilyColumn();
    QTest::addColumn<QVector<int>>("sequence");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QStringList>("logLines");
    QTest::addColumn<int>("latePackets");

    // The first number is the late packet, the second the last one taken. Only the first late
    // packet of a burst is logged, while the counter goes up for each of them.
    const QString line = QStringLiteral("App RQ_7 dropped late packet %1 after %2");
    for (const Family& f : families) {
        // Only 10 and 11 are decoded. The three 9s are late and the repeated 10s in between do not
        // end the burst, so the count is 3 with a single log line.
        familyRow(f, "alternating numbers")
            << QVector<int>{10, 9, 10, 9, 10, 9, 11}
            << QStringList{"0: 5", "4: 6", "8: 5", "12: 6"}
            << QStringList{line.arg(9).arg(10)} << 3;
        // Packets 99 and 98 form one burst after 100. Decoding 101 ends it, so 50 starts a second
        // burst and is logged against 101.
        familyRow(f, "two bursts") << QVector<int>{100, 99, 98, 101, 50, 102}
                                   << QStringList{"0: 5", "4: 6", "8: 5", "12: 6", "16: 5",
                                                  "20: 6"}
                                   << QStringList{line.arg(99).arg(100), line.arg(50).arg(101)}
                                   << 3;
        // The second 5 is a repeat, so 3 still belongs to the burst that 4 opened: two late
        // packets, one line.
        familyRow(f, "a repeat does not end a burst")
            << QVector<int>{5, 4, 5, 3} << QStringList{"0: 5", "4: 6"}
            << QStringList{line.arg(4).arg(5)} << 2;
        familyRow(f, "wrapping numbers are not late")
            << QVector<int>{65534, 65535, 0, 1}
            << QStringList{"0: 5", "4: 6", "8: 5", "12: 6", "16: 5", "20: 6", "24: 5", "28: 6"}
            << QStringList{} << 0;
    }
}

void TestDataController::latePacketBursts()
{
    QFETCH(Family, family);
    QFETCH(QVector<int>, sequence);
    QFETCH(QStringList, expected);
    QFETCH(QStringList, logLines);
    QFETCH(int, latePackets);

    auto controller = family.make();
    // The app id given here appears in the late packet lines. The call comes before configure()
    // because it sets the channel count and sample rate in the device info back to 0.
    controller->setupStream(QStringLiteral("RQ_7"), QStringLiteral("M"), QStringLiteral("S"));
    BridgeRecorder recorder(*controller, 1);
    QVERIFY(family.configure(*controller, 2, 1, 250));
    LogCapture log;
    for (int seq : sequence)
        controller->onNativeData(
            payloadOf(makePacket(family.typeCode(), seq, family.encode({5, 6}))));
    QCOMPARE(recorder.lines(), expected);
    // The bridge logs its events too; only the decoder's lines count here.
    QCOMPARE(log.lines().filter(QStringLiteral("late packet")), logLines);
    QCOMPARE(controller->latePackets(), quint32(latePackets));
}

void TestDataController::timeLine_data()
{
    addFamilyColumn();
    QTest::addColumn<int>("sampleRate");
    QTest::addColumn<QVector<int>>("sequence");
    QTest::addColumn<QStringList>("expected");

    for (const Family& f : families) {
        // Packets 1 and 3 of two samples each: packet 2 is lost and zero-filled.
        familyRow(f, "250 Hz")
            << 250 << QVector<int>{1, 3}
            << lossRun({"0", "4", "8", "12", "16", "20"});
        // A sample's time is its index times 1000 divided by the rate. At 256 Hz the step is
        // 3.90625 ms, which a double holds exactly, so the lines show full fractions without
        // rounding.
        familyRow(f, "256 Hz")
            << 256 << QVector<int>{1, 3}
            << lossRun({"0", "3.90625", "7.8125", "11.71875", "15.625", "19.53125"});
        // A step of 1000 / 300 has no exact double form, yet sample 3 must be at 10 exactly. The
        // expected strings are the index times 1000 / 300 for each sample, with no error carried
        // from one to the next.
        familyRow(f, "300 Hz does not drift")
            << 300 << QVector<int>{1, 3}
            << lossRun({"0", "3.3333333333333335", "6.666666666666667", "10",
                        "13.333333333333334", "16.666666666666668"});
        familyRow(f, "500 Hz")
            << 500 << QVector<int>{1, 3}
            << lossRun({"0", "2", "4", "6", "8", "10"});
        familyRow(f, "512 Hz")
            << 512 << QVector<int>{1, 3}
            << lossRun({"0", "1.953125", "3.90625", "5.859375", "7.8125", "9.765625"});
        familyRow(f, "1000 Hz")
            << 1000 << QVector<int>{1, 3}
            << lossRun({"0", "1", "2", "3", "4", "5"});
        familyRow(f, "1024 Hz")
            << 1024 << QVector<int>{1, 3}
            << lossRun({"0", "0.9765625", "1.953125", "2.9296875", "3.90625", "4.8828125"});
        // The step is below half a millisecond. Sample 1 must be at 0.48828125 and not be rounded
        // down to 0, which would give two samples the same time.
        familyRow(f, "2048 Hz: only the first sample at 0")
            << 2048 << QVector<int>{1, 3}
            << lossRun({"0", "0.48828125", "0.9765625", "1.46484375", "1.953125", "2.44140625"});
        familyRow(f, "1 Hz") << 1 << QVector<int>{1, 2}
                             << QStringList{"0: 5", "1000: 6", "2000: 5", "3000: 6"};
        // The second packet 1 is dropped without using time, so packet 2 starts at 8 rather than
        // 16.
        familyRow(f, "repeat keeps the place") << 250 << QVector<int>{1, 1, 2}
                                               << QStringList{"0: 5", "4: 6", "8: 5", "12: 6"};
        // Packet 4 arrives after 5 and is dropped; packet 6 then follows 5 directly, with neither
        // a gap in time nor a loss.
        familyRow(f, "late packet keeps the place")
            << 250 << QVector<int>{5, 4, 6} << QStringList{"0: 5", "4: 6", "8: 5", "12: 6"};
        familyRow(f, "first packet 0 starts the line")
            << 250 << QVector<int>{0, 1} << QStringList{"0: 5", "4: 6", "8: 5", "12: 6"};
    }
}

void TestDataController::timeLine()
{
    QFETCH(Family, family);
    QFETCH(int, sampleRate);
    QFETCH(QVector<int>, sequence);
    QFETCH(QStringList, expected);

    auto controller = family.make();
    BridgeRecorder recorder(*controller);
    QVERIFY(family.configure(*controller, 2, 1, sampleRate));
    for (int seq : sequence)
        controller->onNativeData(payloadOf(makePacket(family.typeCode(), seq, family.encode({5, 6}))));
    QCOMPARE(recorder.lines(), expected);
}

void TestDataController::restartStartsTimeAgain_data()
{
    oneRowPerFamily("restart after three packets");
}

void TestDataController::restartStartsTimeAgain()
{
    QFETCH(Family, family);
    auto controller = family.make();
    BridgeRecorder recorder(*controller);
    // One sample per packet makes each decoded packet exactly one line, 4 ms after the one before.
    QVERIFY(family.configure(*controller, 1, 1, 250));
    for (int seq : {1, 2, 3})
        controller->onNativeData(payloadOf(makePacket(family.typeCode(), seq, family.encode({seq}))));
    controller->resetCounters();
    // After a restart the first packet starts the time line at 0, whatever its number: 0 is
    // taken, and a backward number is no loss.
    for (int seq : {0, 1, 2})
        controller->onNativeData(
            payloadOf(makePacket(family.typeCode(), seq, family.encode({10 + seq}))));
    controller->resetCounters();
    // Packet 1 after packet 2 would be late and dropped if the counters had not been reset. After
    // the reset it is decoded, at time 0.
    controller->onNativeData(payloadOf(makePacket(family.typeCode(), 1, family.encode({21}))));
    QCOMPARE(recorder.lines(),
             (QStringList{"0: 1", "4: 2", "8: 3", "0: 10", "4: 11", "8: 12", "0: 21"}));
}

void TestDataController::channelCountZero_data()
{
    oneRowPerFamily("header-only packets");
}

void TestDataController::channelCountZero()
{
    QFETCH(Family, family);
    auto controller = family.make();
    BridgeRecorder recorder(*controller);
    // With no channels a packet needs no sample bytes, but it still stands for three samples, or
    // 12 ms.
    QVERIFY(family.configure(*controller, 3, 0, 250));
    QCOMPARE(controller->deviceInfo().channels.size(), 0);
    controller->onNativeData(payloadOf(makePacket(family.typeCode(), 1)));
    controller->onNativeData(payloadOf(makePacket(family.typeCode(), 3)));
    // Each sample is a line without values. Packet 2 is missing, so its three samples at 12, 16
    // and 20 appear as zero fill between the two loss events, just as they would with channels.
    QCOMPARE(recorder.lines(),
             (QStringList{"0:", "4:", "8:", "12: data lost (0)", "12:", "16:", "20:",
                          "20: data recover (0)", "24:", "28:", "32:"}));
}

void TestDataController::ignoredPackets_data()
{
    oneRowPerFamily("before configuration and foreign type codes");
}

void TestDataController::ignoredPackets()
{
    QFETCH(Family, family);
    auto controller = family.make();
    BridgeRecorder recorder(*controller, 1);
    // Both packets carry number 1 and the same samples and differ only in the type code, so the
    // type code alone decides what happens to them.
    const QByteArray own = makePacket(family.typeCode(), 1, family.encode({5, 6}));
    const QByteArray foreign = makePacket(family.foreignTypeCode(), 1, family.encode({5, 6}));

    controller->onNativeData(payloadOf(own));
    QCOMPARE(controller->processPacket(own), false); // no description yet

    // Another family's description changes nothing.
    controller->setDataInfo(family.foreignTypeCode(), 2, 1, 250, family.bits(), 1.0,
                            QStringLiteral("A"));
    QCOMPARE(controller->deviceInfo().eegChannelCount, 0);
    QCOMPARE(controller->deviceInfo().channels.size(), 0);
    // The sample count and width would fit this packet, so it stays undecoded only because the
    // description was for another type code.
    controller->onNativeData(payloadOf(own));
    QVERIFY(recorder.lines().isEmpty());

    QVERIFY(family.configure(*controller, 2, 1, 250));
    // Three inputs that yield no packet of this family: another type code, empty text, and text
    // without a single Base64 character.
    controller->onNativeData(payloadOf(foreign));
    controller->onNativeData(QString());
    controller->onNativeData(QStringLiteral("!!!"));
    QVERIFY(recorder.lines().isEmpty());
    // Nothing above counted: the first own packet is decoded from time 0 without a loss.
    controller->onNativeData(payloadOf(own));
    QCOMPARE(recorder.lines(), (QStringList{"0: 5", "4: 6"}));
}

void TestDataController::shortPackets_data()
{
    addFamilyColumn();
    QTest::addColumn<int>("sizeChange");
    QTest::addColumn<bool>("decoded");

    // The packet is a 3-byte header, type code first, then 10 x 2 values. At 8 bits that is 23
    // bytes: cutting 20 leaves the header, 21 leaves two bytes, 22 the type code and 23 nothing.
    // At 16 bits the sample part is 40 bytes, which f.bits() accounts for.
    for (const Family& f : families) {
        familyRow(f, "one byte short") << -1 << false;
        familyRow(f, "header only") << -(10 * 2 * f.bits() / 8) << false;
        familyRow(f, "two bytes") << -(10 * 2 * f.bits() / 8) - 1 << false;
        familyRow(f, "type code only") << -(10 * 2 * f.bits() / 8) - 2 << false;
        familyRow(f, "empty") << -(10 * 2 * f.bits() / 8) - 3 << false;
        familyRow(f, "exact") << 0 << true;
        familyRow(f, "trailing bytes ignored") << 5 << true;
    }
}

void TestDataController::shortPackets()
{
    QFETCH(Family, family);
    QFETCH(int, sizeChange);
    QFETCH(bool, decoded);

    auto controller = family.make();
    BridgeRecorder recorder(*controller, 2);
    QVERIFY(family.configure(*controller, 10, 2, 250));
    const QVector<int> values = counting(1, 20);
    QVERIFY(controller->processPacket(makePacket(family.typeCode(), 1, family.encode(values))));
    recorder.emissions.clear();

    QByteArray second = makePacket(family.typeCode(), 2, family.encode(values));
    // A negative change cuts bytes off the end and a positive one appends them. The appended bytes
    // are 7F, so they would show up as values if they were read.
    if (sizeChange < 0)
        second.chop(-sizeChange);
    else
        second.append(QByteArray(sizeChange, '\x7f'));
    QCOMPARE(controller->processPacket(second), decoded);
    QCOMPARE(recorder.emissions.isEmpty(), !decoded);

    // A dropped packet is reported as lost by the next good one; the time line keeps its place.
    recorder.emissions.clear();
    QVERIFY(controller->processPacket(makePacket(family.typeCode(), 3, family.encode(values))));
    const QStringList lines = recorder.lines();
    // Packet 3 alone makes 10 lines. If packet 2 was dropped, its loss comes first: "data lost",
    // 10 zero samples and "data recover", 22 lines in all.
    QCOMPARE(lines.size(), decoded ? 10 : 22);
    if (!decoded) {
        QCOMPARE(lines.first(), QStringLiteral("40: data lost (0)"));
        QCOMPARE(lines.at(11), QStringLiteral("76: data recover (0)"));
    }
    // Packet 3 starts at 80 whether packet 2 was decoded or lost, since both cases account for its
    // 40 ms.
    QCOMPARE(lines.at(lines.size() - 10), QStringLiteral("80: 1 2"));
    QCOMPARE(lines.last(), QStringLiteral("116: 19 20"));
}

void TestDataController::refusedDescriptions_data()
{
    addFamilyColumn();
    QTest::addColumn<int>("samplesPerPacket");
    QTest::addColumn<int>("channelCount");
    QTest::addColumn<int>("sampleRate");
    QTest::addColumn<bool>("accepted");

    // The rows sit on both sides of each limit: 0 to 64 channels, up to 32768 samples per packet,
    // and a rate of 1 to 100000 Hz. Zero channels and zero samples are valid descriptions; a zero
    // rate is not, as a sample would have no duration.
    for (const Family& f : families) {
        familyRow(f, "sample rate 0") << 2 << 3 << 0 << false;
        familyRow(f, "negative sample rate") << 2 << 3 << -250 << false;
        familyRow(f, "negative channel count") << 2 << -1 << 250 << false;
        familyRow(f, "65 channels") << 2 << 65 << 250 << false;
        // Two samples of 2^30 channels make 2^31 values, more than a 32-bit int holds, so the
        // count has to be refused before such a product is relied on.
        familyRow(f, "huge channel count") << 2 << (1 << 30) << 250 << false;
        familyRow(f, "too many samples per packet") << 32769 << 3 << 250 << false;
        familyRow(f, "64 channels") << 2 << 64 << 250 << true;
        familyRow(f, "no channels") << 2 << 0 << 250 << true;
        familyRow(f, "most samples per packet") << 32768 << 3 << 250 << true;
        familyRow(f, "no samples per packet") << 0 << 3 << 250 << true;
        familyRow(f, "rate above 1000 Hz") << 2 << 3 << 4000 << true;
        familyRow(f, "rate 100 kHz") << 2 << 3 << 100000 << true;
        familyRow(f, "rate above 100 kHz") << 2 << 3 << 100001 << false;
    }
}

void TestDataController::refusedDescriptions()
{
    QFETCH(Family, family);
    QFETCH(int, samplesPerPacket);
    QFETCH(int, channelCount);
    QFETCH(int, sampleRate);
    QFETCH(bool, accepted);

    auto controller = family.make();
    BridgeRecorder recorder(*controller);
    // One channel at 500 Hz is a pair that no row repeats, so configure() can tell a refusal from
    // an acceptance.
    QVERIFY(family.configure(*controller, 2, 1, 500));
    QCOMPARE(family.configure(*controller, samplesPerPacket, channelCount, sampleRate), accepted);

    const DeviceInfo& info = controller->deviceInfo();
    QCOMPARE(info.eegChannelCount, accepted ? channelCount : 1);
    QCOMPARE(info.eegSampleRate, accepted ? sampleRate : 500);
    QCOMPARE(info.channels.size(), accepted ? channelCount : 1);
    if (!accepted) {
        // The earlier description still decodes.
        controller->onNativeData(
            payloadOf(makePacket(family.typeCode(), 1, family.encode({5, 6}))));
        // The 2 ms step shows that the old rate of 500 Hz is still in force, along with the old
        // single channel.
        QCOMPARE(recorder.lines(), (QStringList{"0: 5", "2: 6"}));
    }
}

void TestDataController::reconfigureKeepsCounters_data()
{
    oneRowPerFamily("second description");
}

void TestDataController::reconfigureKeepsCounters()
{
    QFETCH(Family, family);
    auto controller = family.make();
    BridgeRecorder recorder(*controller);
    controller->setDataInfo(family.typeCode(), 2, 1, 250, family.bits(), 1.0,
                            QStringLiteral("A"));
    controller->onNativeData(payloadOf(makePacket(family.typeCode(), 1, family.encode({1, 2}))));
    controller->onNativeData(payloadOf(makePacket(family.typeCode(), 2, family.encode({3, 4}))));

    // A new description replaces the old one and its channel list, the counters go on.
    controller->setDataInfo(family.typeCode(), 3, 2, 500, family.bits(), 2.0, QString());
    // The list is rebuilt rather than extended: one old channel and two new ones give two, and the
    // first no longer bears a name from the old description.
    QCOMPARE(controller->deviceInfo().channels.size(), 2);
    QCOMPARE(controller->deviceInfo().channels.first().label, QStringLiteral("Channel_1"));
    controller->onNativeData(
        payloadOf(makePacket(family.typeCode(), 3, family.encode(counting(1, 6)))));
    // The start of packet 3 is the number of packets before it times the new packet length and
    // step: 2 x 3 samples x 2 ms = 12. The time 12 therefore occurs twice, once under each
    // description. Scale 2.0 turns the raw 1 to 6 into 2 to 12.
    QCOMPARE(recorder.lines(),
             (QStringList{"0: 1", "4: 2", "8: 3", "12: 4", "12: 2 4", "14: 6 8", "16: 10 12"}));
}

void TestDataController::zeroSamplesPerPacketStillCounts_data()
{
    addFamilyColumn();
    QTest::addColumn<int>("samplesPerPacket");
    for (const Family& f : families) {
        familyRow(f, "packets 1 and 5 without samples") << 0;
        familyRow(f, "a negative count reads as none") << -3;
    }
}

void TestDataController::zeroSamplesPerPacketStillCounts()
{
    QFETCH(Family, family);
    QFETCH(int, samplesPerPacket);
    auto controller = family.make();
    BridgeRecorder recorder(*controller);
    // The description is accepted with -3 as well as with 0.
    QVERIFY(family.configure(*controller, samplesPerPacket, 8, 250));
    // Numbered and counted, but no samples and no loss events.
    controller->onNativeData(payloadOf(makePacket(family.typeCode(), 1)));
    // Packets 2 to 4 are missing, but with no samples per packet the gap has no length, so nothing
    // is emitted for it.
    controller->onNativeData(payloadOf(makePacket(family.typeCode(), 5)));
    QVERIFY(recorder.emissions.isEmpty());

    // Packets 1 to 5 are now accounted for: packet 6 continues at 5 x 2 samples x 4 ms.
    QVERIFY(family.configure(*controller, 2, 1, 250));
    controller->onNativeData(payloadOf(makePacket(family.typeCode(), 6, family.encode({1, 2}))));
    QCOMPARE(recorder.lines(), (QStringList{"40: 1", "44: 2"}));
}

void TestDataController::payloadText_data()
{
    addFamilyColumn();
    QTest::addColumn<QString>("payload");
    QTest::addColumn<int>("samples");

    for (const Family& f : families) {
        const QString plain = payloadOf(makePacket(f.typeCode(), 1, f.encode({1, 2})));
        familyRow(f, "plain") << plain << 2;
        // The inserted characters split a Base64 group after its second character. Padding and
        // line breaks must be skipped, not taken as the end of the data, for the packet to come
        // out whole.
        familyRow(f, "line breaks and padding inside")
            << plain.left(2) + QStringLiteral("=\r\n=") + plain.mid(2) << 2;
        // The URL alphabet uses - and _ for two of its digits. Here they are skipped like other
        // foreign characters; read as digits, they would shift the bits that follow.
        familyRow(f, "URL alphabet characters skipped")
            << QStringLiteral("-_") + plain + QStringLiteral("_") << 2;
        familyRow(f, "empty") << QString() << 0;
        familyRow(f, "no Base64 character") << QStringLiteral("?!= ") << 0;
        familyRow(f, "type code one above")
            << payloadOf(makePacket(f.typeCode() + 1, 1, f.encode({1, 2}))) << 0;
    }
}

void TestDataController::payloadText()
{
    QFETCH(Family, family);
    QFETCH(QString, payload);
    QFETCH(int, samples);

    auto controller = family.make();
    BridgeRecorder recorder(*controller);
    QVERIFY(family.configure(*controller, 2, 1, 250));
    controller->onNativeData(payload);
    // There is one emission per sample and no loss, so the count is 2 for a decoded packet and 0
    // for a dropped one.
    QCOMPARE(recorder.emissions.size(), samples);
}

void TestDataController::setupStreamFillsDeviceInfo()
{
    DataController controller(familyNamed("RQ"));
    // The description comes before setupStream() here, the reverse of the streaming order, so that
    // it shows which fields the call resets and which it keeps.
    controller.setDataInfo(16, 10, 2, 250, 24, 0.5, QStringLiteral("A|B"));
    controller.setupStream(QStringLiteral("RQ_1"), QStringLiteral("M1"),
                           QStringLiteral("S-9"));
    const DeviceInfo& info = controller.deviceInfo();
    QCOMPARE(info.appId, QStringLiteral("RQ_1"));
    QCOMPARE(info.appId, QStringLiteral("RQ_1"));
    QCOMPARE(info.model, QStringLiteral("M1"));
    QCOMPARE(info.serial, QStringLiteral("S-9"));
    // Count and rate go back to 0 and stay there until the next description arrives.
    QCOMPARE(info.eegChannelCount, 0);
    QCOMPARE(info.eegSampleRate, 0);
    // The data type and the channel list stay as configured.
    QCOMPARE(info.dataType, 2);
    QCOMPARE(info.channels.size(), 2);
    QCOMPARE(info.channels.at(1).label, QStringLiteral("B"));
}

void TestDataController::startAndStopDriveTheBridge_data()
{
    oneRowPerFamily("two runs");
}

void TestDataController::startAndStopDriveTheBridge()
{
    QFETCH(Family, family);
    auto controller = std::make_unique<DataController>(*family.row, std::make_unique<LslBridge>());
    // The process id keeps the stream names apart from those of another run of this program on the
    // same machine at the same time.
    const QString serial = QStringLiteral("ctl-%1").arg(QCoreApplication::applicationPid());
    // The spy is connected before setupStream() starts the bridge, so no opening can be missed.
    QSignalSpy opened(controller->bridge(), &LslBridge::streamOpened);
    controller->setupStream(QStringLiteral("APP_1"), QStringLiteral("M"), serial);
    QVERIFY(controller->bridge()->isRunning()); // waiting for channels, nothing opened
    QVERIFY(family.configure(*controller, 2, 2, 250));
    const QString type = family.row->channelKind == ChannelKind::Emg ? QStringLiteral("EMG")
                                                                      : QStringLiteral("EEG");
    // The order matters: the data stream is announced first and its marker stream second, and the
    // loop below picks the name by i % 2.
    const QStringList names = {type + QStringLiteral("-APP_1-M-") + serial,
                               QStringLiteral("MARK-") + type + QStringLiteral("-APP_1-M-")
                                   + serial};
    for (int run = 1; run <= 2; ++run) {
        controller->start();
        QVERIFY(controller->bridge()->isRunning());
        // Opening is waited for with the event loop running. The spy is not cleared between runs,
        // so the count must reach 2 and then 4: one pair per run, although start() finds the
        // bridge already running the first time and stopped the second.
        QTRY_COMPARE(opened.count(), 2 * run);
        // Looks only at this run's pair: indices 0 and 1 in run 1, 2 and 3 in run 2.
        for (int i = 2 * run - 2; i < 2 * run; ++i) {
            QCOMPARE(opened.at(i).at(0).toString(), QStringLiteral("APP_1"));
            QCOMPARE(opened.at(i).at(1).toString(), names.at(i % 2));
        }
        controller->stop();
        QVERIFY(!controller->bridge()->isRunning());
    }
}

// Not deferred: a deferred deletion posted while the relay thread stops would never run.
void TestDataController::destructorReleasesBridgeAtOnce()
{
    auto* controller = new DataController(familyNamed("KZRT"), std::make_unique<LslBridge>());
    // A QPointer turns null when its object is destroyed, which makes the deletion visible without
    // touching freed memory.
    QPointer<LslBridge> bridge = controller->bridge();
    QVERIFY(!bridge.isNull());
    // Without a parent no QObject tree deletes the bridge; the controller that was handed the
    // unique_ptr has to do it.
    QCOMPARE(bridge->parent(), nullptr);
    delete controller;
    // No event loop runs between the delete and this check, so a deletion by deleteLater() would
    // still leave the pointer set.
    QVERIFY(bridge.isNull());
}

// The controllers made here let their bridges' push threads go; none may still be closing its
// outlets inside liblsl when the process ends.
void TestDataController::cleanupTestCase()
{
    // Qt Test calls this once, after the last test function. The wait is bounded, so a thread that
    // hangs fails the run after 30 seconds instead of blocking it for good.
    QVERIFY(PushThreads::waitForAll(std::chrono::seconds(30)));
}

// Gives the tests a QCoreApplication, whose event loop QTRY_COMPARE needs, without asking for a
// display.
QTEST_GUILESS_MAIN(TestDataController)
#include "tst_datacontroller.moc"
