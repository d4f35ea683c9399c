// Where packets and samples fall on a run's time line: sequence verdicts and sample times.
#include "devices/packettiming.h"

#include <QtTest>

// Lets the enum be used as a column type in the table of judgeSequence_data().
Q_DECLARE_METATYPE(SequenceStep)

class TestPacketTiming : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void judgeSequence_data();
    void judgeSequence();
    void sampleTime_data();
    void sampleTime();
    void firstSampleIndex_data();
    void firstSampleIndex();
};

// Numbers run from 0 to 65535 and wrap, so the verdict rests on the forward distance (seq - last)
// modulo 65536. 0 is a repeat, 1 to 32767 is next with distance - 1 packets lost, and 32768 or
// more is late with nothing lost.
void TestPacketTiming::judgeSequence_data()
{
    QTest::addColumn<bool>("firstOfRun");
    QTest::addColumn<int>("last");
    QTest::addColumn<int>("seq");
    QTest::addColumn<SequenceStep>("step");
    QTest::addColumn<int>("lost");

    const auto first = SequenceStep::First;
    const auto next = SequenceStep::Next;
    const auto repeat = SequenceStep::Repeat;
    const auto late = SequenceStep::Late;
    QTest::newRow("first packet 0") << true << 0 << 0 << first << 0;
    QTest::newRow("first packet 1") << true << 0 << 1 << first << 0;
    QTest::newRow("first packet 4 loses nothing") << true << 0 << 4 << first << 0;
    QTest::newRow("first packet 65535") << true << 0 << 65535 << first << 0;
    // The last number is ignored at the start of a run. Within a run, 100 then 99 would be late.
    QTest::newRow("first after a restart whatever came before") << true << 100 << 99 << first
                                                                << 0;
    QTest::newRow("next") << false << 7 << 8 << next << 0;
    QTest::newRow("0 after 0 repeats") << false << 0 << 0 << repeat << 0;
    QTest::newRow("repeat") << false << 100 << 100 << repeat << 0;
    QTest::newRow("one lost") << false << 1 << 3 << next << 1;
    QTest::newRow("65535 then 0") << false << 65535 << 0 << next << 0;
    // The forward distance is 1 - 65534 + 65536 = 3, so two packets are missing: 65535 and 0.
    QTest::newRow("65534 then 1 loses 2 across the wrap") << false << 65534 << 1 << next << 2;
    QTest::newRow("farthest forward") << false << 0 << 32767 << next << 32766;
    // 7231 - 40000 + 65536 = 32767, the greatest distance still taken as forward.
    QTest::newRow("farthest forward across the wrap") << false << 40000 << 7231 << next
                                                      << 32766;
    // Exactly half the range could be read either way, and it counts as late. One less, as in the
    // rows above, is a gap of 32766 packets.
    QTest::newRow("half the range is late") << false << 0 << 32768 << late << 0;
    QTest::newRow("100 then 99 is late") << false << 100 << 99 << late << 0;
    QTest::newRow("10 then 9 is late") << false << 10 << 9 << late << 0;
    QTest::newRow("0 then 65535 is late") << false << 0 << 65535 << late << 0;
    QTest::newRow("1 then 65534 is late across the wrap") << false << 1 << 65534 << late << 0;
}

void TestPacketTiming::judgeSequence()
{
    QFETCH(bool, firstOfRun);
    QFETCH(int, last);
    QFETCH(int, seq);
    QFETCH(SequenceStep, step);
    QFETCH(int, lost);
    // The leading colons are needed: the test slot has the same name and hides the free function
    // inside this class.
    const SequenceVerdict verdict = ::judgeSequence(firstOfRun, last, seq);
    QCOMPARE(verdict.step, step);
    QCOMPARE(verdict.lostPackets, lost);
}

void TestPacketTiming::sampleTime_data()
{
    QTest::addColumn<qint64>("index");
    QTest::addColumn<int>("rate");
    QTest::addColumn<double>("expected");

    QTest::newRow("first sample") << qint64(0) << 2048 << 0.0;
    QTest::newRow("250 Hz whole") << qint64(7) << 250 << 28.0;
    QTest::newRow("1000 Hz whole") << qint64(12345) << 1000 << 12345.0;
    QTest::newRow("1 Hz") << qint64(3) << 1 << 3000.0;
    QTest::newRow("256 Hz exact") << qint64(1) << 256 << 3.90625;
    QTest::newRow("512 Hz exact") << qint64(2048) << 512 << 4000.0;
    QTest::newRow("512 Hz one sample") << qint64(1) << 512 << 1.953125;
    QTest::newRow("1024 Hz second sample") << qint64(1) << 1024 << 0.9765625;
    // 1000 / 2048 is less than one millisecond, so arithmetic in whole milliseconds would put this
    // sample on top of the first.
    QTest::newRow("2048 Hz second sample is not 0") << qint64(1) << 2048 << 0.48828125;
    // The time comes from the index in one step: 300000 x 1000 / 300 is exactly 1000000. Adding up
    // a rounded period of 3.33 ms would drift away from it.
    QTest::newRow("300 Hz no drift") << qint64(300000) << 300 << 1000000.0;
    QTest::newRow("300 Hz one sample") << qint64(1) << 300 << 1000.0 / 300.0;
    QTest::newRow("100 kHz") << qint64(1) << 100000 << 0.01;
    // 2^40 samples of 2 ms each give 2^41 ms, far beyond 32 bits.
    QTest::newRow("far on the line") << (qint64(1) << 40) << 500 << double(qint64(1) << 41);
    // A rate of zero or less gives time 0 instead of a division by zero or a negative time.
    QTest::newRow("rate 0 guarded") << qint64(5) << 0 << 0.0;
    QTest::newRow("negative rate guarded") << qint64(5) << -250 << 0.0;
}

void TestPacketTiming::sampleTime()
{
    QFETCH(qint64, index);
    QFETCH(int, rate);
    QFETCH(double, expected);
    // QCOMPARE allows doubles a tiny relative difference. Where 0.0 is expected that allowance is
    // nothing, so the result has to be exactly zero.
    QCOMPARE(sampleTimeMs(index, rate), expected);
}

void TestPacketTiming::firstSampleIndex_data()
{
    QTest::addColumn<int>("packetCount");
    QTest::addColumn<int>("samplesPerPacket");
    QTest::addColumn<qint64>("expected");

    QTest::newRow("start") << 0 << 10 << qint64(0);
    QTest::newRow("plain") << 3 << 10 << qint64(30);
    // The product is 2^32, so the factors have to be widened to 64 bits before they are
    // multiplied.
    QTest::newRow("past 32 bits") << 65536 << 65536 << (qint64(1) << 32);
    // The packet count is an int that may wrap. Read as unsigned, the lowest int is 2^31, and two
    // samples per packet give 2^32.
    QTest::newRow("count past 2^31 reads unsigned")
        << std::numeric_limits<int>::min() << 2 << (qint64(1) << 32);
    QTest::newRow("count wrapped to -1 reads unsigned") << -1 << 1 << qint64(0xFFFFFFFF);
    QTest::newRow("no samples per packet") << 7 << 0 << qint64(0);
    // A plain product would be -21, which would place samples before the start of the run.
    QTest::newRow("negative samples per packet never go back") << 7 << -3 << qint64(0);
}

void TestPacketTiming::firstSampleIndex()
{
    QFETCH(int, packetCount);
    QFETCH(int, samplesPerPacket);
    QFETCH(qint64, expected);
    // Qualified because the slot's own name hides the function under test.
    QCOMPARE(::firstSampleIndex(packetCount, samplesPerPacket), expected);
}

QTEST_GUILESS_MAIN(TestPacketTiming)
#include "tst_packettiming.moc"
