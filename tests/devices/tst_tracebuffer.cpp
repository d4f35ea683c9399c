/*
 * Exercises TraceBuffer, which folds interleaved samples into columns holding each channel's
 * lowest and highest value and hands them out, with text markers, as a TraceView. The cases follow
 * one path: configure() fixes the layout, append() and mark() feed it, and view() returns the
 * range to compare. Columns are numbered from zero since the last start, and only completed ones
 * are handed out, so many expectations hang on how many samples complete a column. Each test
 * builds its own buffers, so no state passes between cases.
 */
#include "devices/tracebuffer.h"

#include <QtTest>

// Qt Test pairs a slot with its table by name: samplesPerColumn_data() feeds samplesPerColumn(),
// which runs once per row. Rename both together, and keep each column name identical to its
// QFETCH, or the lookup fails when the test runs.
class TestTraceBuffer : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void samplesPerColumn_data();
    void samplesPerColumn();
    void decimation_data();
    void decimation();
    void blockBoundariesDoNotMatter_data();
    void blockBoundariesDoNotMatter();
    void viewRange_data();
    void viewRange();
    void markers_data();
    void markers();
    void startingAfreshChangesTheEpoch();
    void layoutIsBounded();
};

// The expected values are rate / 100 rounded half up: 250 Hz gives 2.5 and so 3, while 149 Hz
// gives 1.49 and so 1.
void TestTraceBuffer::samplesPerColumn_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("expected");
    QTest::newRow("1 kHz") << 1000 << 10;
    QTest::newRow("500 Hz") << 500 << 5;
    QTest::newRow("250 Hz rounds half up") << 250 << 3;
    QTest::newRow("149 Hz rounds down") << 149 << 1;
    QTest::newRow("150 Hz rounds up") << 150 << 2;
    QTest::newRow("100 Hz") << 100 << 1;
    QTest::newRow("slower than a column a sample") << 50 << 1;
    // Zero and negative rates still have to give 1, since a column of no samples could never fill.
    QTest::newRow("no rate") << 0 << 1;
    QTest::newRow("negative rate") << -250 << 1;
    QTest::newRow("4 kHz") << 4000 << 40;
}

void TestTraceBuffer::samplesPerColumn()
{
    QFETCH(int, rate);
    QFETCH(int, expected);
    QCOMPARE(TraceBuffer::samplesPerColumn(rate), expected);
}

// Samples are interleaved by blockChannels, whereas low and high are interleaved by the configured
// channel count; the two differ in some rows.
void TestTraceBuffer::decimation_data()
{
    QTest::addColumn<int>("channels");    // configured
    QTest::addColumn<int>("rate");        // 300 Hz: three samples a column
    QTest::addColumn<int>("blockChannels");
    QTest::addColumn<QVector<double>>("samples"); // sample after sample
    QTest::addColumn<QVector<float>>("low");      // column after column
    QTest::addColumn<QVector<float>>("high");

    using D = QVector<double>;
    using F = QVector<float>;
    // Channel 0 reads 1, 5, 3 and then 0, -2, 4, giving 1..5 and -2..4; channel 1 reads -1, 0, 2
    // and then 0, 7, 4, giving -1..2 and 0..7.
    QTest::newRow("lowest and highest per column and channel")
        << 2 << 300 << 2 << D{1, -1, 5, 0, 3, 2, 0, 0, -2, 7, 4, 4} << F{1, -1, -2, 0}
        << F{5, 2, 4, 7};
    // Samples 4 and 5 start a second column that lacks its third sample, so it stays out of the
    // view.
    QTest::newRow("a column shows once complete")
        << 1 << 300 << 1 << D{1, 2, 3, 4, 5} << F{1} << F{3};
    QTest::newRow("nothing complete yet") << 1 << 300 << 1 << D{9, 9} << F{} << F{};
    QTest::newRow("one sample a column") << 1 << 100 << 1 << D{3, -4, 5} << F{3, -4, 5}
                                         << F{3, -4, 5};
    QTest::newRow("channels the block lacks read zero")
        << 2 << 300 << 1 << D{4, 5, 6} << F{4, 0} << F{6, 0};
    // The step from sample to sample must be the block's two channels, not the layout's one;
    // otherwise 100 and 200 would land in channel 0.
    QTest::newRow("channels beyond the layout are skipped")
        << 1 << 300 << 2 << D{1, 100, 2, 200, 3, 300} << F{1} << F{3};
    // Catches a highest value that starts from zero instead of from the column's first sample,
    // which would give 0 rather than -1.
    QTest::newRow("all negative column") << 1 << 300 << 1 << D{-3, -1, -2} << F{-3} << F{-1};
    QTest::newRow("values are kept as floats")
        << 1 << 100 << 1 << D{0.1, 1e-3} << F{0.1f, 1e-3f} << F{0.1f, 1e-3f};
    QTest::newRow("no channels keep nothing") << 0 << 300 << 1 << D{1, 2, 3} << F{} << F{};
}

void TestTraceBuffer::decimation()
{
    QFETCH(int, channels);
    QFETCH(int, rate);
    QFETCH(int, blockChannels);
    QFETCH(QVector<double>, samples);
    QFETCH(QVector<float>, low);
    QFETCH(QVector<float>, high);

    TraceBuffer buffer;
    buffer.configure(channels, rate, {});
    // append() takes samples per channel, not values: 12 values in two channels are 6 samples.
    buffer.append(samples.constData(), samples.size() / blockChannels, blockChannels);
    const TraceView view = buffer.view(0, TraceBuffer::capacityColumns);
    QCOMPARE(view.channels, channels);
    QCOMPARE(view.firstColumn, qint64(0));
    // The column count comes from the expected data; the guard avoids dividing by zero in the row
    // without channels.
    QCOMPARE(view.endColumn, qint64(channels > 0 ? low.size() / channels : 0));
    QCOMPARE(view.low, low);
    QCOMPARE(view.high, high);
}

void TestTraceBuffer::blockBoundariesDoNotMatter_data()
{
    QTest::addColumn<int>("blockSamples");
    QTest::newRow("one sample at a time") << 1;
    QTest::newRow("blocks of 7 cut across columns") << 7;
    QTest::newRow("blocks of exactly a column") << 10;
    QTest::newRow("one block for everything") << 1000;
}

// Feeds the same signal once whole and once in pieces, so a column left half full by one append()
// must carry on in the next.
void TestTraceBuffer::blockBoundariesDoNotMatter()
{
    QFETCH(int, blockSamples);
    const int channels = 3;
    QVector<double> samples;
    // At 10 samples a column, 995 samples make 99 full columns and leave 5 pending, which checks
    // that the unfinished tail stays out however it was cut.
    for (int s = 0; s < 995; ++s) {
        for (int c = 0; c < channels; ++c)
            samples.append(std::sin(s * 0.05 + c) * (c + 1) * 100.0);
    }
    TraceBuffer whole;
    whole.configure(channels, 1000, {});
    whole.append(samples.constData(), 995, channels);

    TraceBuffer pieces;
    pieces.configure(channels, 1000, {});
    // qMin shortens the last block: with blocks of 7, the one at sample 994 holds a single sample.
    for (int s = 0; s < 995; s += blockSamples)
        pieces.append(samples.constData() + s * channels, qMin(blockSamples, 995 - s), channels);

    const TraceView expected = whole.view(0, 1000);
    const TraceView actual = pieces.view(0, 1000);
    QCOMPARE(actual.endColumn, qint64(99));
    QCOMPARE(actual.low, expected.low);
    QCOMPARE(actual.high, expected.high);
}

void TestTraceBuffer::viewRange_data()
{
    QTest::addColumn<int>("columnsWritten");
    QTest::addColumn<qint64>("fromColumn");
    QTest::addColumn<int>("maxColumns");
    QTest::addColumn<qint64>("expectedFirst");
    QTest::addColumn<qint64>("expectedEnd");

    // The wrapped rows are written in terms of the capacity, so they hold if it changes, provided
    // it stays within the 5000 columns they ask for.
    const int cap = TraceBuffer::capacityColumns;
    QTest::newRow("everything") << 50 << qint64(0) << 1000 << qint64(0) << qint64(50);
    QTest::newRow("only the new columns") << 50 << qint64(40) << 1000 << qint64(40) << qint64(50);
    QTest::newRow("nothing new") << 50 << qint64(50) << 1000 << qint64(50) << qint64(50);
    // A start past the end is pulled back to the end, giving an empty range at 50 instead of a
    // negative length.
    QTest::newRow("asked from the future") << 50 << qint64(70) << 1000 << qint64(50) << qint64(50);
    // When the limit is smaller than the range, the newest columns win: 50 - 10 gives a start of
    // 40.
    QTest::newRow("newest few") << 50 << qint64(0) << 10 << qint64(40) << qint64(50);
    QTest::newRow("no columns asked") << 50 << qint64(0) << 0 << qint64(50) << qint64(50);
    QTest::newRow("ring wrapped: oldest are gone")
        << cap + 30 << qint64(0) << 5000 << qint64(30) << qint64(cap + 30);
    QTest::newRow("ring wrapped: a run across the seam")
        << cap + 30 << qint64(cap - 10) << 5000 << qint64(cap - 10) << qint64(cap + 30);
    // The limit decides here, not the capacity: 2 * cap + 7 - 100 is 2 * cap - 93.
    QTest::newRow("ring wrapped twice")
        << 2 * cap + 7 << qint64(0) << 100 << qint64(2 * cap - 93) << qint64(2 * cap + 7);
}

void TestTraceBuffer::viewRange()
{
    QFETCH(int, columnsWritten);
    QFETCH(qint64, fromColumn);
    QFETCH(int, maxColumns);
    QFETCH(qint64, expectedFirst);
    QFETCH(qint64, expectedEnd);

    // One sample a column, two channels: column n holds n and -n.
    TraceBuffer buffer;
    buffer.configure(2, 100, {});
    for (int n = 0; n < columnsWritten; ++n) {
        const double sample[2] = {double(n), double(-n)};
        buffer.append(sample, 1, 2);
    }
    const TraceView view = buffer.view(fromColumn, maxColumns);
    QCOMPARE(view.firstColumn, expectedFirst);
    QCOMPARE(view.endColumn, expectedEnd);
    QCOMPARE(view.low.size(), int(expectedEnd - expectedFirst) * 2);
    // With one sample a column, low and high are equal, so checking low on channel 0 and high on
    // channel 1 covers both arrays. The values reveal a column read from the wrong place after a
    // wrap.
    for (int i = 0; i < view.columnCount(); ++i) {
        const float column = float(expectedFirst + i);
        QCOMPARE(view.low.at(2 * i), column);
        QCOMPARE(view.high.at(2 * i + 1), -column);
    }
}

void TestTraceBuffer::markers_data()
{
    // Steps: a number appends that many samples (one a column here); a text marks.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<qint64>("fromColumn");
    QTest::addColumn<QStringList>("expected"); // "column:text", " (loss)" for a loss marker

    // Three samples fill columns 0 to 2, so the first marker gets column 3; five more put the
    // second at column 8.
    QTest::newRow("markers fall where the next sample goes")
        << QStringList{"3", "loss:data lost", "5", "data recover", "2"} << qint64(0)
        << QStringList{"3:data lost (loss)", "8:data recover"};
    QTest::newRow("the kind is the caller's, never read from the text")
        << QStringList{"1", "loss:gap", "1", "data lost", "1"} << qint64(0)
        << QStringList{"1:gap (loss)", "2:data lost"};
    // The marker belongs to column 3, but the view ends at 3, exclusive, until another sample
    // arrives.
    QTest::newRow("a marker in the column now filling waits for it")
        << QStringList{"3", "data lost"} << qint64(0) << QStringList{};
    QTest::newRow("only markers of the columns handed out")
        << QStringList{"2", "a", "4", "b", "1"} << qint64(3) << QStringList{"6:b"};
    // "old" sits at column 1 of 1102, so this row needs a capacity of at most 1100 columns to push
    // it out.
    QTest::newRow("markers scroll out with their columns")
        << QStringList{"1", "old", "1100", "new", "1"} << qint64(0) << QStringList{"1101:new"};
}

void TestTraceBuffer::markers()
{
    QFETCH(QStringList, steps);
    QFETCH(qint64, fromColumn);
    QFETCH(QStringList, expected);

    TraceBuffer buffer;
    buffer.configure(1, 100, {});
    for (const QString& step : steps) {
        bool isCount = false;
        // The parse result itself tells the step kinds apart, so a marker text that is purely a
        // number cannot be used in this table.
        const int count = step.toInt(&isCount);
        if (!isCount) {
            // "loss:<text>" marks a loss, any other text a marker of another kind.
            const bool loss = step.startsWith(QLatin1String("loss:"));
            buffer.mark(loss ? step.mid(5) : step, loss ? MarkerKind::Loss : MarkerKind::Other);
            continue;
        }
        for (int i = 0; i < count; ++i) {
            const double value = 1.0;
            buffer.append(&value, 1, 1);
        }
    }
    QStringList actual;
    // The texts are compared as an ordered list, so the order of the markers is checked along with
    // column and kind.
    for (const TraceMarker& marker : buffer.view(fromColumn, 5000).markers)
        actual << QStringLiteral("%1:%2%3")
                      .arg(marker.column)
                      .arg(marker.text,
                           marker.kind == MarkerKind::Loss ? QStringLiteral(" (loss)")
                                                                : QString());
    QCOMPARE(actual, expected);
}

void TestTraceBuffer::startingAfreshChangesTheEpoch()
{
    TraceBuffer buffer;
    buffer.configure(1, 100, {QStringLiteral("Fp1")});
    const double value = 1.0;
    buffer.append(&value, 1, 1);
    buffer.mark(QStringLiteral("data lost"), MarkerKind::Loss);
    // Completes column 1, where the marker sits, so the view taken before clear() includes it.
    buffer.append(&value, 1, 1);
    const TraceView before = buffer.view(0, 100);
    QCOMPARE(before.endColumn, qint64(2));
    QCOMPARE(before.labels, QStringList{"Fp1"});

    // Clearing drops columns and markers but keeps the labels. Column numbers restart at 0, so the
    // changed epoch is what tells the new run from the old.
    buffer.clear();
    const TraceView cleared = buffer.view(0, 100);
    QVERIFY(cleared.epoch != before.epoch);
    QCOMPARE(cleared.endColumn, qint64(0));
    QVERIFY(cleared.markers.isEmpty());
    QCOMPARE(cleared.labels, QStringList{"Fp1"});

    TraceBuffer other; // another trace never shares an epoch
    other.configure(1, 100, {});
    QVERIFY(other.view(0, 1).epoch != cleared.epoch);
    buffer.configure(2, 250, {});
    QVERIFY(buffer.view(0, 1).epoch != cleared.epoch);
    QCOMPARE(buffer.view(0, 1).samplesPerColumn, 3);
}

void TestTraceBuffer::layoutIsBounded()
{
    TraceBuffer buffer;
    QStringList labels;
    for (int c = 0; c < 200; ++c)
        labels << QStringLiteral("x%1").arg(c);
    buffer.configure(200, 1000, labels);
    const TraceView view = buffer.view(0, 1);
    QCOMPARE(view.channels, TraceBuffer::maxChannels);
    QCOMPARE(view.labels.size(), TraceBuffer::maxChannels);
    // Nothing has been appended yet, so all these markers fall on column 0, and scrolling cannot
    // be what limits them.
    for (int i = 0; i < 2 * TraceBuffer::maxMarkers; ++i)
        buffer.mark(QString::number(i), MarkerKind::Other);
    // At 1000 Hz ten samples complete column 0, and until then the view would hold no markers.
    const double value = 0.0;
    for (int i = 0; i < 10; ++i)
        buffer.append(&value, 1, 1);
    const TraceView marked = buffer.view(0, 10);
    QCOMPARE(marked.markers.size(), TraceBuffer::maxMarkers);
    // The last text shows that the newest markers survive the limit and the earlier ones give way.
    QCOMPARE(marked.markers.last().text, QString::number(2 * TraceBuffer::maxMarkers - 1));
}

// Runs without an application object, as nothing here uses an event loop.
QTEST_APPLESS_MAIN(TestTraceBuffer)
#include "tst_tracebuffer.moc"
