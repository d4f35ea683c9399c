/*
 * Checks the binary answer to a trace request, the thinning behind it and the history JSON. Most
 * tests fill a TraceBuffer with samples whose values give away their position, pass traceAnswer()
 * a function that reads views from it, and take the bytes apart again with decode(). Column
 * numbers in an answer count thinned groups from the start of the trace, so the end of one answer
 * can serve as the from of the next. The history test needs no buffer: it builds its points by
 * hand.
 */
#include "status/tracereport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtEndian>
#include <QtTest>

#include <cmath>
#include <cstring>

namespace {

// An answer read back as the page reads it.
struct Decoded {
    // Set as the last step of decode(), so head may be filled while this is still false.
    bool valid = false;
    QJsonObject head;
    QVector<float> low;
    QVector<float> high;
};

// Layout: the 4 bytes KZT1, the head's length as a little-endian 32-bit number, the JSON head,
// padding to a multiple of 4, then the lows and after them the highs as 32-bit floats. Within each
// part the values go column by column, with a column's channels side by side.
Decoded decode(const QByteArray& bytes)
{
    Decoded decoded;
    if (bytes.size() < 8 || !bytes.startsWith("KZT1"))
        return decoded;
    const quint32 length = qFromLittleEndian<quint32>(bytes.constData() + 4);
    decoded.head = QJsonDocument::fromJson(bytes.mid(8, int(length))).object();
    // Padding is counted from the start of the answer: a head of 101 bytes ends at 109, so the
    // floats begin at 112.
    int at = 8 + int(length);
    if (at % 4 != 0)
        at += 4 - at % 4;
    const int values = (decoded.head.value("end").toInt() - decoded.head.value("first").toInt())
                       * decoded.head.value("channels").toInt();
    // Each value takes 4 bytes as a low and 4 as a high: 2 columns of 2 channels make 4 values and
    // 32 bytes. The size must match exactly, so missing and surplus bytes both fail, and the loops
    // below stay within the answer.
    if (bytes.size() != at + 8 * values)
        return decoded;
    // The position runs on from the lows into the highs; it is not reset between the two parts.
    for (QVector<float>* part : {&decoded.low, &decoded.high}) {
        for (int i = 0; i < values; ++i, at += 4) {
            // The bits are put into host byte order as an integer first and then copied into the
            // float, which avoids reading the memory through a pointer of the wrong type.
            const quint32 bits = qFromLittleEndian<quint32>(bytes.constData() + at);
            float value = 0;
            std::memcpy(&value, &bits, 4);
            part->append(value);
        }
    }
    decoded.valid = true;
    return decoded;
}

// A trace of 2 channels at 1000 Hz (10 samples a column): channel 0 counts the samples,
// channel 1 is its negative.
TraceBuffer countingTrace(int samples)
{
    TraceBuffer buffer;
    buffer.configure(2, 1000, {QStringLiteral("C3"), QStringLiteral("C4")}, QStringLiteral("uV"));
    for (int n = 0; n < samples; ++n) {
        // Negating the second channel swaps its extremes: over samples 0 to 9 channel 0 has low 0
        // and high 9, channel 1 has low -9 and high 0. Mixing up the channels, or low and high,
        // therefore shows.
        const double sample[2] = {double(n), -double(n)};
        buffer.append(sample, 1, 2);
        // Marked after sample 35 is appended, so the marker belongs to the next sample, 36, in
        // column 3.
        if (n == 35)
            buffer.mark(QStringLiteral("data lost"), MarkerKind::Loss);
    }
    return buffer;
}

} // namespace

class TestTraceReport : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void windowAndThinning_data();
    void windowAndThinning();
    void thinningJoinsWholeGroups_data();
    void thinningJoinsWholeGroups();
    void answerCarriesHeadAndColumns();
    void answersFollowOnWithoutGapsOrRepeats();
    void answerHoldsAtMostTheWidth_data();
    void answerHoldsAtMostTheWidth();
    void answerCarriesTheWholeWindowsScale();
    void answerForAMissingDevice();
    void historyPoints();
};

void TestTraceReport::windowAndThinning_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("window");
    QTest::addColumn<int>("thin");
    // Columns of 10 ms (1000 Hz, 10 samples): 10 s are 1000 columns.
    QTest::newRow("1000 Hz into 1000 pixels") << 1000 << 1000 << 1000 << 1;
    // The thinning rounds up, since the columns must fit the width: 1000 / 999 gives 2, and 1000 /
    // 300 gives 4.
    QTest::newRow("1000 Hz into 999 pixels") << 1000 << 999 << 1000 << 2;
    QTest::newRow("1000 Hz into 300 pixels") << 1000 << 300 << 1000 << 4;
    QTest::newRow("1000 Hz into a huge width") << 1000 << 100000 << 1000 << 1;
    // 10 s are 2500 samples; in threes that is 833.3 columns, rounded up to 834, which need a
    // thinning of 2 to fit 800 pixels.
    QTest::newRow("250 Hz: 3 samples a column") << 250 << 800 << 834 << 2;
    QTest::newRow("2048 Hz: the ring's 1024 columns") << 2048 << 512 << 1024 << 2;
    // 1000 / 16 is 62.5, rounded up to 63.
    QTest::newRow("a width below the floor counts as 16") << 1000 << 1 << 1000 << 63;
}

void TestTraceReport::windowAndThinning()
{
    QFETCH(int, rate);
    QFETCH(int, width);
    QFETCH(int, window);
    QFETCH(int, thin);
    const int columns = traceWindowColumns(rate, TraceBuffer::samplesPerColumn(rate));
    QCOMPARE(columns, window);
    QCOMPARE(traceThinning(columns, width), thin);
}

void TestTraceReport::thinningJoinsWholeGroups_data()
{
    QTest::addColumn<qint64>("from");
    QTest::addColumn<int>("thin");
    QTest::addColumn<qint64>("first");
    QTest::addColumn<qint64>("end");
    // 10 columns held (0..9), of samples 0..99.
    QTest::newRow("no thinning") << qint64(0) << 1 << qint64(0) << qint64(10);
    // Columns 0 to 8 make three groups. Column 9 is left out until 10 and 11 arrive, because a
    // group once sent would not be sent again with its missing columns.
    QTest::newRow("by 3: the last column waits") << qint64(0) << 3 << qint64(0) << qint64(3);
    // Groups are aligned to column 0, not to the requested start: column 2 belongs to group 0,
    // which is incomplete here, so the first is group 1 with columns 3 to 5.
    QTest::newRow("by 3 from column 2: the first whole group starts at 3")
        << qint64(2) << 3 << qint64(1) << qint64(3);
    // The first whole group from column 8 would be group 2, columns 8 to 11, but the held columns
    // end at 9. First equals end, and the view is empty.
    QTest::newRow("by 4 from column 8: no whole group") << qint64(8) << 4 << qint64(2) << qint64(2);
}

void TestTraceReport::thinningJoinsWholeGroups()
{
    QFETCH(qint64, from);
    QFETCH(int, thin);
    QFETCH(qint64, first);
    QFETCH(qint64, end);
    const TraceBuffer buffer = countingTrace(100);
    const TraceView thinned = thinTrace(buffer.view(from, 1000), thin);
    QCOMPARE(thinned.firstColumn, first);
    QCOMPARE(thinned.endColumn, end);
    QCOMPARE(thinned.samplesPerColumn, 10 * thin);
    QCOMPARE(thinned.low.size(), int(end - first) * 2);
    for (qint64 g = first; g < end; ++g) {
        const int at = int(g - first) * 2;
        // Group g holds samples g*thin*10 .. (g+1)*thin*10 - 1.
        QCOMPARE(thinned.low.at(at), float(g * thin * 10));
        QCOMPARE(thinned.high.at(at), float((g + 1) * thin * 10 - 1));
        QCOMPARE(thinned.low.at(at + 1), -float((g + 1) * thin * 10 - 1));
        QCOMPARE(thinned.high.at(at + 1), -float(g * thin * 10));
    }
    // The loss marker fell into column 3 (sample 36): it shows in the group holding it.
    const bool held = 3 / thin >= first && 3 / thin < end;
    // In the last row the marker's group is 3 / 4 = 0, before the first group 2, so the marker has
    // to be dropped with its column.
    QCOMPARE(thinned.markers.size(), held ? 1 : 0);
    if (held)
        QCOMPARE(thinned.markers.at(0).column, qint64(3 / thin));
}

void TestTraceReport::answerCarriesHeadAndColumns()
{
    const TraceBuffer buffer = countingTrace(100);
    // Stands in for the lookup of a device's trace. The checks are set on the view by hand, one
    // per channel: the default one comes out as "-" and the known, flagged one as "flat".
    const auto read = [&](qint64 from, int max) {
        TraceView view = buffer.view(from, max);
        ChannelCheck flat;
        flat.known = true;
        flat.flags = FlatFlag;
        view.checks = {ChannelCheck(), flat};
        return view;
    };
    // 10 s at 1000 Hz are 1000 columns: 250 pixels take 4 columns each.
    const Decoded answer = decode(traceAnswer({5, 250, -1}, read));
    QVERIFY(answer.valid);
    const QJsonObject& head = answer.head;
    QCOMPARE(head.value("device").toInt(), 5);
    QCOMPARE(head.value("channels").toInt(), 2);
    QCOMPARE(head.value("labels").toArray(), (QJsonArray{"C3", "C4"}));
    QCOMPARE(head.value("unit").toString(), QString("uV"));
    QCOMPARE(head.value("thin").toInt(), 4);
    // 4 columns of 10 samples at 1000 Hz: 40 / 1000 s.
    QCOMPARE(head.value("seconds_per_column").toDouble(), 0.04);
    QCOMPARE(head.value("window_columns").toInt(), 250);
    QCOMPARE(head.value("first").toInt(), 0);
    QCOMPARE(head.value("end").toInt(), 2); // 10 columns held: two whole groups of 4
    QCOMPARE(head.value("checks").toArray(), (QJsonArray{"-", "flat"}));
    // The marker's column is thinned along with the data: column 3 falls into group 0.
    QCOMPARE(head.value("markers").toArray(),
             (QJsonArray{QJsonObject{{"column", 0}, {"text", "data lost"}, {"loss", true}}}));
    QCOMPARE(head.value("epoch").toDouble(), double(buffer.view(0, 0).epoch));
    // Two groups, each with channel 0 before channel 1: samples 0 to 39, then 40 to 79. Samples 80
    // to 99 are held but do not fill a third group of 40.
    QCOMPARE(answer.low, (QVector<float>{0, -39, 40, -79}));
    QCOMPARE(answer.high, (QVector<float>{39, 0, 79, -40}));
}

// The page asks from the end of its last answer on: every column comes once, in order.
void TestTraceReport::answersFollowOnWithoutGapsOrRepeats()
{
    TraceBuffer buffer = countingTrace(0);
    const auto read = [&](qint64 from, int max) { return buffer.view(from, max); };
    qint64 end = -1;
    QVector<float> lows;
    for (int n = 0; n < 3000; ++n) {
        const double sample[2] = {double(n), -double(n)};
        buffer.append(sample, 1, 2);
        // A poll every 137 samples does not keep step with the groups of 40, so polls find a group
        // partly filled and bring 3 or 4 new ones each time after the first.
        if (n % 137 != 0)
            continue;
        const Decoded answer = decode(traceAnswer({1, 300, end}, read));
        QVERIFY(answer.valid);
        // The first request asks with -1 and has no earlier end to follow on from.
        if (end >= 0)
            QCOMPARE(answer.head.value("first").toInt(), end);
        end = answer.head.value("end").toInt();
        // Steps over channel 1, keeping just the lows of channel 0.
        for (int i = 0; i < answer.low.size(); i += 2)
            lows.append(answer.low.at(i));
    }
    // Keeps the loop below from passing on too little data. The last poll, at n = 2877, has seen
    // 2878 samples, which is 71 whole groups.
    QVERIFY(lows.size() > 50);
    for (int i = 0; i < lows.size(); ++i)
        QCOMPARE(lows.at(i), float(i * 40)); // thin 4: 40 samples a column
}

void TestTraceReport::answerHoldsAtMostTheWidth_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("columns"); // of a full window of 1000 columns
    // 1000 / 63 is 15.9, so the window is rounded up to 16 whole groups, which reach back over
    // 1008 columns.
    QTest::newRow("the narrowest") << 16 << 16;    // thin 63: 15.9 groups, the oldest joined
    QTest::newRow("100") << 100 << 100;
    QTest::newRow("250") << 250 << 250;
    QTest::newRow("300: thin 4") << 300 << 250;
    QTest::newRow("999: thin 2") << 999 << 500;
    QTest::newRow("1000") << 1000 << 1000;
    QTest::newRow("the widest") << 4096 << 1000;
}

// A full window (12 s at 1 kHz) from any width: one window of groups, never more than asked,
// and a poll from the end of the last answer gets just the new groups.
void TestTraceReport::answerHoldsAtMostTheWidth()
{
    QFETCH(int, width);
    QFETCH(int, columns);
    // 12000 samples are 1200 columns, more than the window of 1000, so the answer has to leave out
    // the oldest.
    const TraceBuffer buffer = countingTrace(12000);
    const auto read = [&](qint64 from, int max) { return buffer.view(from, max); };
    const Decoded whole = decode(traceAnswer({1, width, -1}, read));
    QVERIFY(whole.valid);
    const int end = whole.head.value("end").toInt();
    QCOMPARE(end - whole.head.value("first").toInt(), columns);
    QCOMPARE(whole.head.value("window_columns").toInt(), columns);
    QVERIFY(columns <= width);
    // from counts groups at this width's thinning, not the buffer's columns of 10 ms, so end - 3
    // asks for exactly three groups.
    const Decoded tail = decode(traceAnswer({1, width, end - 3}, read));
    QCOMPARE(tail.head.value("first").toInt(), end - 3);
    QCOMPARE(tail.head.value("end").toInt(), end);
    QCOMPARE(tail.low.size(), 3 * 2);
}

// The scale of the whole window comes with every answer, also one without new columns, and
// a loss next to a channel at an offset leaves it as it was.
void TestTraceReport::answerCarriesTheWholeWindowsScale()
{
    const auto traceWith = [](bool loss) {
        TraceBuffer buffer;
        buffer.configure(2, 1000, {}, QStringLiteral("uV"));
        for (int n = 0; n < 12000; ++n) {
            if (loss && n == 9000) {
                buffer.mark(QStringLiteral("data lost"), MarkerKind::Loss);
                // 20 samples of zeros between the two markers take the place of the lost data. On
                // channel 0 they lie 6000 below the signal, so counting them would stretch its
                // range from about 160 to over 6000.
                const double zeros[2 * 20] = {};
                buffer.append(zeros, 20, 2);
                buffer.mark(QStringLiteral("data recover"), MarkerKind::Other);
            }
            const double wave = 80.0 * std::sin(2 * M_PI * 7 * n / 1000.0);
            const double sample[2] = {6000.0 + wave, wave};
            buffer.append(sample, 1, 2);
        }
        return buffer;
    };
    for (const bool loss : {false, true}) {
        const TraceBuffer buffer = traceWith(loss);
        const auto read = [&](qint64 from, int max) { return buffer.view(from, max); };
        const Decoded whole = decode(traceAnswer({1, 500, -1}, read));
        // The wave swings between -80 and 80, a range of 160, and the span reported for it is 200,
        // with and without the loss.
        QCOMPARE(whole.head.value("span").toDouble(), 200.0);
        const QJsonArray centres = whole.head.value("centres").toArray();
        QCOMPARE(centres.size(), 2);
        // Had the zeros counted, the middle between 0 and 6080 would be 3040, far outside this
        // tolerance.
        QVERIFY(std::abs(centres.at(0).toDouble() - 6000.0) < 5.0);
        QVERIFY(std::abs(centres.at(1).toDouble()) < 5.0);
        const int end = whole.head.value("end").toInt();
        // Asking from the end brings no columns, but the head still has to carry the span of the
        // whole window.
        const Decoded nothingNew = decode(traceAnswer({1, 500, end}, read));
        QVERIFY(nothingNew.low.isEmpty());
        QCOMPARE(nothingNew.head.value("span").toDouble(), 200.0);
    }
}

void TestTraceReport::answerForAMissingDevice()
{
    // A default TraceView is how the reader says that there is no such device; the answer is then
    // no bytes at all, not a head without columns.
    const auto nothing = [](qint64, int) { return TraceView(); };
    QVERIFY(traceAnswer({9, 800, -1}, nothing).isEmpty());
}

void TestTraceReport::historyPoints()
{
    HistoryPoint early;
    early.startMs = 100000;
    early.packets = 250;
    early.lostPackets = 3;
    early.measuredRate = 250.5;
    // Copied from early, so late keeps its 250 packets.
    HistoryPoint late = early;
    late.startMs = 110000;
    late.lostPackets = 0;
    late.clockKnown = true;
    late.clockErrorPpm = -12.5;
    late.measuredRate = -1;
    const QJsonObject root = QJsonDocument::fromJson(
                                 historyJson({{4, "RQ_1", "M", "S", {early, late}}}, 115000))
                                 .object();
    QCOMPARE(root.value("bucket_seconds").toDouble(), 10.0);
    const QJsonObject device = root.value("devices").toArray().at(0).toObject();
    QCOMPARE(device.value("id").toInt(), 4);
    QCOMPARE(device.value("application").toString(), QString("RQ_1"));
    // A point is its start in seconds relative to now, the rate, the clock error, the packets and
    // the lost packets: (100000 - 115000) / 1000 is -15. An unknown value becomes null: the rate
    // when it is -1, the clock error when clockKnown is not set, as a negative error such as -12.5
    // is a real reading.
    QCOMPARE(device.value("points").toArray(),
             (QJsonArray{QJsonArray{-15, 250.5, QJsonValue(), 250, 3},
                         QJsonArray{-5, QJsonValue(), -12.5, 250, 0}}));
}

// Runs without an application object, as these tests need no event loop.
QTEST_APPLESS_MAIN(TestTraceReport)
#include "tst_tracereport.moc"
