#include "devices/tracescale.h"

#include <QtTest>

#include <cmath>

namespace {

// One channel of a simulated device: a DC offset, a 7 Hz sine, optionally one spike, and
// clipped at a converter limit (which its check then calls saturated).
struct Lane {
    double offset = 0.0;
    double amplitude = 0.0;
    double spike = 0.0; // added to one sample in the middle
    double clipAt = 0.0; // 0: not clipped
};

// A second at 1 kHz fed through a real trace, as a device's run feeds it; `lossAt` (a sample
// index, -1 for none) puts 20 ms of zero fill there, framed by its markers as the decoder
// frames it. `lossMarkerDropped` then leaves only the recovery marker in the view.
TraceView feed(const QVector<Lane>& lanes, int lossAt, bool lossMarkerDropped = false)
{
    const int rate = 1000;
    const int channels = int(lanes.size());
    TraceBuffer trace;
    trace.configure(channels, rate, {});
    QVector<double> sample(channels);
    const int total = rate;
    for (int s = 0; s < total; ++s) {
        if (s == lossAt) {
            if (!lossMarkerDropped)
                trace.mark(QStringLiteral("data lost"), MarkerKind::Loss);
            const QVector<double> zeros(channels * 20, 0.0);
            trace.append(zeros.constData(), 20, channels);
            trace.mark(QStringLiteral("data recover"), MarkerKind::Other);
        }
        const double t = double(s) / rate;
        for (int c = 0; c < channels; ++c) {
            const Lane& lane = lanes.at(c);
            double value = lane.offset + lane.amplitude * std::sin(2 * M_PI * 7 * t + c);
            if (s == total / 2)
                value += lane.spike;
            if (lane.clipAt > 0)
                value = qBound(-lane.clipAt, value, lane.clipAt);
            sample[c] = value;
        }
        trace.append(sample.constData(), 1, channels);
    }
    TraceView view = trace.view(0, TraceBuffer::capacityColumns);
    view.checks.resize(channels);
    for (int c = 0; c < channels; ++c) {
        view.checks[c].known = true;
        view.checks[c].flags = lanes.at(c).clipAt > 0 ? SaturatedFlag : 0;
    }
    return view;
}

} // namespace

Q_DECLARE_METATYPE(QVector<Lane>)

class TestTraceScale : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void steps_data();
    void steps();
    void scale_data();
    void scale();
    void fillColumns_data();
    void fillColumns();
};

void TestTraceScale::steps_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<double>("expected");
    QTest::newRow("a step stays") << 2.0 << 2.0;
    QTest::newRow("just above a step") << 2.001 << 5.0;
    QTest::newRow("into the next decade") << 5.5 << 10.0;
    QTest::newRow("hundreds") << 176.0 << 200.0;
    QTest::newRow("below one") << 0.03 << 0.05;
    QTest::newRow("nothing") << 0.0 << 1.0;
    QTest::newRow("not a number") << double(NAN) << 1.0;
}

void TestTraceScale::steps()
{
    QFETCH(double, value);
    QFETCH(double, expected);
    QCOMPARE(niceStepAtLeast(value), expected);
}

void TestTraceScale::scale_data()
{
    QTest::addColumn<QVector<Lane>>("lanes");
    QTest::addColumn<int>("lossAt");
    QTest::addColumn<double>("span");

    // 80 µV from the mean, a tenth to spare, twice: 176 µV, so lanes of 200 µV.
    const Lane sine{0.0, 80.0};
    const Lane offset{6000.0, 80.0};
    QTest::newRow("signals") << QVector<Lane>{sine, {0.0, 20.0}} << -1 << 200.0;
    QTest::newRow("an offset") << QVector<Lane>{offset, sine} << -1 << 200.0;
    QTest::newRow("a loss next to an offset") << QVector<Lane>{offset, sine} << 400 << 200.0;
    QTest::newRow("a loss at the start") << QVector<Lane>{offset, sine} << 0 << 200.0;
    QTest::newRow("a loss at the end") << QVector<Lane>{offset, sine} << 985 << 200.0;
    QTest::newRow("a clipped channel")
        << QVector<Lane>{sine, {0.0, 20000.0, 0.0, 8000.0}} << -1 << 200.0;
    QTest::newRow("every channel clipped")
        << QVector<Lane>{{0.0, 20000.0, 0.0, 8000.0}, {0.0, 20000.0, 0.0, 8000.0}} << -1
        << 20000.0;
    QTest::newRow("all flat") << QVector<Lane>{{5.0, 0.0}, {-3.0, 0.0}} << -1 << 1.0;
    QTest::newRow("all flat with a loss") << QVector<Lane>{{6000.0, 0.0}} << 300 << 1.0;
    QTest::newRow("a single spike") << QVector<Lane>{{0.0, 80.0, 30000.0}, sine} << -1 << 200.0;
    QTest::newRow("a spike on an offset")
        << QVector<Lane>{{6000.0, 0.0, -6000.0}, sine} << -1 << 200.0;
    QTest::newRow("the widest channel sets it")
        << QVector<Lane>{sine, {-2000.0, 400.0}} << -1 << 1000.0;
}

void TestTraceScale::scale()
{
    QFETCH(QVector<Lane>, lanes);
    QFETCH(int, lossAt);
    QFETCH(double, span);

    const TraceScale scale = traceScale(feed(lanes, lossAt));
    QCOMPARE(scale.span, span);
    QCOMPARE(scale.centre.size(), lanes.size());
    QCOMPARE(scale.own.size(), lanes.size());
    for (int c = 0; c < lanes.size(); ++c) {
        const Lane& lane = lanes.at(c);
        // A lane's middle is its mean: the offset (the sine spans whole cycles but the
        // columns' midpoints only estimate it); a clipped lane is still about its middle.
        QVERIFY2(std::abs(scale.centre.at(c) - lane.offset) <= 0.05 * lane.amplitude + 1e-3,
                 qPrintable(QStringLiteral("lane %1 centred at %2").arg(c).arg(scale.centre.at(c))));
        if (lane.amplitude > 0 && lane.clipAt == 0)
            QCOMPARE(scale.own.at(c), niceStepAtLeast(2.0 * lane.amplitude * 1.1));
    }
}

void TestTraceScale::fillColumns_data()
{
    QTest::addColumn<int>("lossAt");
    QTest::addColumn<bool>("lossMarkerDropped");
    QTest::addColumn<int>("firstFilled");
    QTest::addColumn<int>("endFilled");
    // 1 kHz: 10 samples a column. 20 zero samples from sample 400 fill columns 40 and 41;
    // the recovery marker falls on column 42, the column after the fill, which counts too.
    QTest::newRow("on column boundaries") << 400 << false << 40 << 43;
    // From sample 405 the fill takes columns 40 (half) to 42 (half).
    QTest::newRow("inside columns") << 405 << false << 40 << 43;
    QTest::newRow("no loss") << -1 << false << 0 << 0;
    // The loss marker scrolled out: the fill runs from the view's start to its recovery.
    QTest::newRow("loss marker gone") << 400 << true << 0 << 43;
}

void TestTraceScale::fillColumns()
{
    QFETCH(int, lossAt);
    QFETCH(bool, lossMarkerDropped);
    QFETCH(int, firstFilled);
    QFETCH(int, endFilled);
    const TraceView view = feed({Lane{0.0, 80.0}}, lossAt, lossMarkerDropped);
    const QVector<bool> filled = zeroFillColumns(view);
    QCOMPARE(filled.size(), view.columnCount());
    for (int j = 0; j < filled.size(); ++j)
        QVERIFY2(filled.at(j) == (j >= firstFilled && j < endFilled),
                 qPrintable(QStringLiteral("column %1").arg(j)));
}

QTEST_MAIN(TestTraceScale)
#include "tst_tracescale.moc"
