#include "devices/tracebuffer.h"
#include "devices/devicestats.h"
#include "devices/tracescale.h"
#include "ui/tracewidget.h"

#include <QToolTip>
#include <QtTest>

#include <algorithm>
#include <utility>

namespace {

// A trace of one channel at 100 Hz (one sample a column).
struct Feed {
    TraceBuffer buffer;
    Feed() { buffer.configure(1, 100, {QStringLiteral("Cz")}); }
    void add(const QVector<double>& values)
    {
        for (double value : values)
            buffer.append(&value, 1, 1);
    }
    void repeat(double value, int count)
    {
        for (int i = 0; i < count; ++i)
            buffer.append(&value, 1, 1);
    }
};

// Collects the rectangles of the paint events a widget gets.
class PaintSpy : public QObject
{
public:
    explicit PaintSpy(QWidget* widget) { widget->installEventFilter(this); }
    QVector<QRect> rects;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            rects << static_cast<QPaintEvent*>(event)->rect();
        return false;
    }
};

} // namespace

class TestTraceWidget : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void followsOnFromTheColumnsHeld();
    void anotherTraceStartsAfresh();
    void fallingBehindDropsTheOlderColumns();
    void markersStayWhileTheirColumnsDo();
    void scaleFollowsTheChannel_data();
    void scaleFollowsTheChannel();
    void narrowsOnceLargeValuesScrollOut();
    void channelsShareOneScaleOrScaleApart();
    void flagsFlatAndSaturatedChannels();
    void labelColumnFitsTheLabels_data();
    void labelColumnFitsTheLabels();
    void emptyViewClears();
    void paintsInEveryState();
    void repaintCoversOnlyTheNewColumns_data();
    void repaintCoversOnlyTheNewColumns();

private:
    TraceWidget* widget = nullptr;
};

void TestTraceWidget::init()
{
    widget = new TraceWidget;
    widget->resize(TraceWidget::minLabelWidth + 201, 102); // a plot 200 columns wide
}

void TestTraceWidget::cleanup()
{
    delete widget;
}

void TestTraceWidget::followsOnFromTheColumnsHeld()
{
    QCOMPARE(widget->plotColumns(), 200);
    Feed feed;
    feed.repeat(1.0, 30);
    widget->append(feed.buffer.view(widget->nextColumn(), widget->plotColumns()));
    QCOMPARE(widget->channelCount(), 1);
    QCOMPARE(widget->nextColumn(), qint64(30));
    const quint64 epoch = widget->epoch();
    feed.repeat(1.0, 12);
    widget->append(feed.buffer.view(widget->nextColumn(), widget->plotColumns()));
    QCOMPARE(widget->epoch(), epoch);
    QCOMPARE(widget->nextColumn(), qint64(42));
    // Asking again with nothing new changes nothing.
    widget->append(feed.buffer.view(widget->nextColumn(), widget->plotColumns()));
    QCOMPARE(widget->nextColumn(), qint64(42));
}

void TestTraceWidget::anotherTraceStartsAfresh()
{
    Feed first;
    first.repeat(1.0, 50);
    widget->append(first.buffer.view(0, 200));
    Feed second;
    second.repeat(1.0, 5);
    widget->append(second.buffer.view(widget->nextColumn(), 200));
    QCOMPARE(widget->epoch(), second.buffer.view(0, 0).epoch);
    QCOMPARE(widget->nextColumn(), qint64(5));
}

void TestTraceWidget::fallingBehindDropsTheOlderColumns()
{
    Feed feed;
    feed.add({1, 2, 3});
    feed.buffer.mark(QStringLiteral("data lost"), MarkerKind::Loss);
    feed.repeat(0.0, 10);
    widget->append(feed.buffer.view(0, 200));
    QCOMPARE(widget->markers().size(), 1);
    feed.repeat(5.0, 500);
    // The view starts 200 columns back, well after the columns held.
    const TraceView later = feed.buffer.view(widget->nextColumn(), 200);
    QCOMPARE(later.firstColumn, qint64(313));
    widget->append(later);
    QCOMPARE(widget->nextColumn(), qint64(513));
    QVERIFY(widget->markers().isEmpty());
    // The scale now comes from the 5.0 columns alone.
    QCOMPARE(widget->channelScale(0).first, 5.0f);
}

void TestTraceWidget::markersStayWhileTheirColumnsDo()
{
    Feed feed;
    feed.repeat(1.0, 10);
    feed.buffer.mark(QStringLiteral("data lost"), MarkerKind::Loss);
    feed.repeat(0.0, 10);
    feed.buffer.mark(QStringLiteral("data recover"), MarkerKind::Other);
    feed.repeat(1.0, 1);
    widget->append(feed.buffer.view(0, 200));
    QCOMPARE(widget->markers().size(), 2);
    QCOMPARE(widget->markers().at(0).column, qint64(10));
    QCOMPARE(widget->markers().at(1).column, qint64(20));
    // Taking the next columns does not take the same markers twice.
    feed.repeat(1.0, 5);
    widget->append(feed.buffer.view(widget->nextColumn(), 200));
    QCOMPARE(widget->markers().size(), 2);
    // Once the ring has moved past them they are gone.
    for (int i = 0; i < 12; ++i) {
        feed.repeat(1.0, 100);
        widget->append(feed.buffer.view(widget->nextColumn(), 200));
    }
    QVERIFY(widget->markers().isEmpty());
}

void TestTraceWidget::scaleFollowsTheChannel_data()
{
    QTest::addColumn<QVector<double>>("first");
    QTest::addColumn<QVector<double>>("then");
    QTest::addColumn<bool>("lossBetween"); // 5 zero samples framed by loss and recovery
    QTest::addColumn<bool>("rescaled");
    QTest::addColumn<float>("low");  // the range the scale must cover afterwards
    QTest::addColumn<float>("high");

    const auto times = [](const QVector<double>& values, int count) {
        QVector<double> repeated;
        for (int i = 0; i < count; ++i)
            repeated += values;
        return repeated;
    };
    using D = QVector<double>;
    // +-10 about 0: 10 from the mean, a tenth to spare, twice: lanes of 50.
    const D small = times({-10, 10}, 20);
    QTest::newRow("values inside keep the scale")
        << small << times({-5, 8}, 20) << false << false << -10.0f << 10.0f;
    QTest::newRow("larger values widen it")
        << small << times({-30, 30}, 20) << false << true << -30.0f << 30.0f;
    QTest::newRow("a single spike is cut, not scaled to")
        << small << (D{300} + small) << false << false << -10.0f << 10.0f;
    QTest::newRow("a loss keeps it, though at an offset")
        << times({5990, 6010}, 20) << times({5990, 6010}, 20) << true << false << 5990.0f
        << 6010.0f;
    // The first columns (less than a cycle) ask for more than the rest: the wide scale goes.
    QTest::newRow("an early wide scale narrows")
        << D{-100, 100} << times({-80, 80}, 100) << false << true << -80.0f << 80.0f;
    QTest::newRow("a flat signal gets a lane of 1 around it")
        << D{7, 7} << D{7} << false << false << 6.5f << 7.5f;
    QTest::newRow("a large offset is centred") << D{1e6, 1e6 + 4} << D{1e6 + 2} << false << false
                                               << 1e6f << 1e6f + 4;
}

// The scale is taken again every rescanEvery takes, over every column shown.
void TestTraceWidget::scaleFollowsTheChannel()
{
    QFETCH(QVector<double>, first);
    QFETCH(QVector<double>, then);
    QFETCH(bool, lossBetween);
    QFETCH(bool, rescaled);
    QFETCH(float, low);
    QFETCH(float, high);

    Feed feed;
    feed.add(first);
    widget->append(feed.buffer.view(0, 200));
    const QPair<float, float> before = widget->channelScale(0);
    if (lossBetween) {
        feed.buffer.mark(QStringLiteral("data lost"), MarkerKind::Loss);
        feed.repeat(0.0, 5);
        feed.buffer.mark(QStringLiteral("data recover"), MarkerKind::Other);
    }
    feed.add(then);
    for (int take = 0; take < TraceWidget::rescanEvery; ++take)
        widget->append(feed.buffer.view(widget->nextColumn(), 200));
    const QPair<float, float> after = widget->channelScale(0);
    QCOMPARE(after != before, rescaled);
    // What the window draws with stays within twice the rule's span for the columns shown.
    const double rule = traceScale(feed.buffer.view(0, 200)).span;
    QVERIFY2(2.0 * after.second >= rule && 2.0 * after.second <= 2.0 * rule,
             qPrintable(QStringLiteral("lanes of %1, the rule's %2").arg(2 * after.second).arg(rule)));
    QVERIFY2(after.first - after.second <= low && after.first + after.second >= high,
             qPrintable(QStringLiteral("%1 +- %2").arg(after.first).arg(after.second)));
}

void TestTraceWidget::narrowsOnceLargeValuesScrollOut()
{
    Feed feed;
    feed.add({-100, 100});
    widget->append(feed.buffer.view(0, 200));
    QVERIFY(widget->channelScale(0).second >= 100);
    // Small values push the large ones out of the 200 columns shown, a take at a time.
    for (int take = 0; take < 20; ++take) {
        for (int i = 0; i < 15; ++i)
            feed.add({i % 2 ? 1.0 : -1.0});
        widget->append(feed.buffer.view(widget->nextColumn(), 200));
    }
    const QPair<float, float> scale = widget->channelScale(0);
    QVERIFY2(scale.second < 5 && scale.first - scale.second <= -1 && scale.first + scale.second >= 1,
             qPrintable(QStringLiteral("%1 +- %2").arg(scale.first).arg(scale.second)));
}

// Channels of 1 and 1000 units peak to peak, one of them sitting at an offset of 500,000:
// drawn to one scale, the small one is small; scaled apart, each fills its band.
void TestTraceWidget::channelsShareOneScaleOrScaleApart()
{
    TraceBuffer buffer;
    buffer.configure(3, 100, {}, QStringLiteral("uV"));
    for (int i = 0; i < 50; ++i) {
        const double sample[3] = {double(i % 2), 1000.0 * (i % 2), 500000.0 + 2.0 * (i % 2)};
        buffer.append(sample, 1, 3);
    }
    widget->append(buffer.view(0, 200));
    QCOMPARE(widget->scaling(), TraceWidget::Scaling::Shared);
    QCOMPARE(widget->channelScale(0).first, 0.5f);
    QCOMPARE(widget->channelScale(1).first, 500.0f);
    QCOMPARE(widget->channelScale(2).first, 500001.0f); // each keeps its own middle
    // Lanes of 2000: the widest channel reaches 500 from its mean, a tenth to spare, twice,
    // rounded up to a 1-2-5 step; the bar is one lane, in the signal's unit.
    const float shared = widget->channelScale(1).second;
    QCOMPARE(shared, 1000.0f);
    QCOMPARE(widget->channelScale(0).second, shared);
    QCOMPARE(widget->channelScale(2).second, shared);
    QCOMPARE(widget->scaleBar(), qMakePair(2000.0, QStringLiteral("\u00b5V")));

    widget->setScaling(TraceWidget::Scaling::PerChannel);
    QCOMPARE(widget->channelScale(0).second, 1.0f);
    QCOMPARE(widget->channelScale(1).second, 1000.0f);
    QCOMPARE(widget->channelScale(2).second, 2.5f);
    QCOMPARE(widget->scaleBar().first, 0.0); // no common scale to show
    widget->setScaling(TraceWidget::Scaling::Shared);
    QCOMPARE(widget->channelScale(0).second, 1000.0f);
}

// The labels flag what the device's signal checks found, and nothing else: a view carries
// the checks of the device it shows, and the widget takes them as they are.
void TestTraceWidget::flagsFlatAndSaturatedChannels()
{
    const ConverterRange range = converterRange(24, 0.5); // -4194304 .. 4194303.5
    DeviceStats stats(1, QStringLiteral("app"), QStringLiteral("M"), QStringLiteral("S"));
    stats.describe(4, 100, {}, QStringLiteral("uV"), range);
    stats.beginRun(0);
    SampleBlock block;
    for (int i = 0; i < 150; ++i) {
        const double sample[4] = {10 * std::sin(i / 3.0), 7.0, range.high,
                                  10 * std::sin(2 * M_PI * 50 * i / 100.0 + 0.5)
                                      + 3 * std::sin(i / 5.0)};
        block.reset(4);
        std::copy(sample, sample + 4, block.addSample(i * 10.0, 0.0));
        stats.onBlock(block);
    }
    const TraceView view = stats.trace(0, 200);
    QCOMPARE(view.checks.size(), 4);
    widget->append(view);
    QCOMPARE(widget->channelFlags(0), 0);
    QCOMPARE(widget->channelFlags(1), int(TraceWidget::Flat));
    QCOMPARE(widget->channelFlags(2), int(TraceWidget::Flat | TraceWidget::Saturated));
    for (int c = 0; c < 4; ++c)
        QCOMPARE(widget->channelFlags(c), view.checks.at(c).flags);

    // A view without checks (a trace of nothing judged yet) flags nothing, whatever it shows.
    TraceBuffer unjudged;
    unjudged.configure(1, 100, {}, QStringLiteral("uV"), 1.0);
    for (int i = 0; i < 50; ++i) {
        const double sample = 5.0;
        unjudged.append(&sample, 1, 1);
    }
    widget->append(unjudged.view(0, 200));
    QCOMPARE(widget->channelFlags(0), 0);
}

void TestTraceWidget::labelColumnFitsTheLabels_data()
{
    QTest::addColumn<QString>("label");
    QTest::addColumn<bool>("fits");
    QTest::newRow("short") << QStringLiteral("Fp1") << true;
    QTest::newRow("longer than the old column") << QStringLiteral("Temporal_Left_12") << true;
    QTest::newRow("too long for any column")
        << QStringLiteral("Channel_of_a_headset_with_very_long_names_number_12") << false;
}

// The label column widens to the longest label, within bounds; a label still cut shows whole
// in its tooltip, with what its checks flag.
void TestTraceWidget::labelColumnFitsTheLabels()
{
    QFETCH(QString, label);
    QFETCH(bool, fits);
    widget->resize(600, 200);
    widget->show();
    QVERIFY(QTest::qWaitForWindowExposed(widget));
    TraceBuffer buffer;
    buffer.configure(2, 100, {QStringLiteral("Cz"), label});
    for (int i = 0; i < 20; ++i) {
        const double sample[2] = {double(i % 3), 5.0};
        buffer.append(sample, 1, 2);
    }
    TraceView view = buffer.view(0, 200);
    view.checks.resize(2);
    view.checks[1].known = true;
    view.checks[1].flags = FlatFlag;
    widget->append(view);

    QFont small = widget->font();
    small.setPointSizeF(qMax(6.0, small.pointSizeF() - 1.0));
    const int needed = QFontMetrics(small).horizontalAdvance(label) + 20;
    QVERIFY(widget->labelWidth() >= TraceWidget::minLabelWidth);
    QVERIFY(widget->labelWidth() <= TraceWidget::maxLabelWidth);
    QCOMPARE(widget->labelWidth() >= needed, fits);

    const int band = widget->bandHeight();
    QVERIFY(band > 0);
    int laneOne = -1; // the middle of the second lane
    for (int at = 0; at < widget->height() && laneOne < 0; ++at) {
        if (widget->channelAt(at) == 1)
            laneOne = at + band / 2;
    }
    QVERIFY(laneOne >= 0);
    QHelpEvent help(QEvent::ToolTip, QPoint(4, laneOne), widget->mapToGlobal(QPoint(4, laneOne)));
    QCoreApplication::sendEvent(widget, &help);
    QTRY_COMPARE(QToolTip::text(), label + QStringLiteral(": flat"));
    // Over the plot there is no label tooltip.
    QHelpEvent overPlot(QEvent::ToolTip, QPoint(widget->labelWidth() + 20, laneOne),
                        widget->mapToGlobal(QPoint(widget->labelWidth() + 20, laneOne)));
    QCoreApplication::sendEvent(widget, &overPlot);
    QTRY_VERIFY(QToolTip::text().isEmpty() || !QToolTip::isVisible());
}

void TestTraceWidget::emptyViewClears()
{
    Feed feed;
    feed.repeat(1.0, 10);
    widget->append(feed.buffer.view(0, 200));
    widget->append(TraceView());
    QCOMPARE(widget->channelCount(), 0);
    QCOMPARE(widget->epoch(), quint64(0));
    QCOMPARE(widget->nextColumn(), qint64(0));
}

// Rendering with no data, little data, a wrapped ring and after a resize: the picture is not
// compared, only whether trace and marker colours appear in it at all.
void TestTraceWidget::paintsInEveryState()
{
    const auto pixelsOf = [this](QRgb colour) {
        const QImage image = widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
        int count = 0;
        for (int y = 0; y < image.height(); ++y) {
            const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x)
                count += (line[x] & 0xFFFFFF) == (colour & 0xFFFFFF);
        }
        return count;
    };
    const QRgb traceColour = qRgb(20, 60, 140);
    const QRgb lostColour = qRgb(200, 30, 30);
    QCOMPARE(pixelsOf(traceColour), 0);

    Feed feed;
    feed.repeat(1.0, 3);
    widget->append(feed.buffer.view(0, 200));
    QVERIFY(pixelsOf(traceColour) > 0);
    QCOMPARE(pixelsOf(lostColour), 0);

    for (int i = 0; i < 450; ++i) {
        if (i == 400)
            feed.buffer.mark(QStringLiteral("data lost"), MarkerKind::Loss);
        feed.add({std::sin(i / 5.0)});
    }
    widget->append(feed.buffer.view(widget->nextColumn(), 200));
    QVERIFY(pixelsOf(traceColour) > 0);
    QVERIFY(pixelsOf(lostColour) > 0);

    widget->resize(TraceWidget::minLabelWidth + 2000, 40);
    QCOMPARE(widget->plotColumns(), TraceBuffer::capacityColumns);
    for (int i = 0; i < 2000; ++i)
        feed.add({std::sin(i / 5.0)});
    widget->append(feed.buffer.view(widget->nextColumn(), widget->plotColumns()));
    QVERIFY(pixelsOf(traceColour) > 0);
    QCOMPARE(pixelsOf(lostColour), 0); // the marker scrolled out with its columns
}

void TestTraceWidget::repaintCoversOnlyTheNewColumns_data()
{
    QTest::addColumn<int>("held");     // columns taken before
    QTest::addColumn<int>("added");    // columns of the next take
    QTest::addColumn<double>("value"); // their value; 1.0 keeps the scale
    QTest::addColumn<bool>("rescan");  // the take is the one that takes the scale again
    QTest::addColumn<int>("left");     // of what is repainted, from the plot's left edge
    QTest::addColumn<int>("width");    // 0: the whole widget

    const int gap = TraceWidget::sweepGap;
    QTest::newRow("ten columns") << 50 << 10 << 1.0 << false << 50 << 10 + gap;
    QTest::newRow("one column") << 50 << 1 << 1.0 << false << 50 << 1 + gap;
    QTest::newRow("up to the right edge") << 186 << 10 << 1.0 << false << 186 << 10 + gap;
    // The two ends of the plot, which the window system paints as one band.
    QTest::newRow("across the wrap") << 195 << 10 << 1.0 << false << 0 << 200;
    QTest::newRow("a scale that holds") << 50 << 10 << 1.0 << true << 50 << 10 + gap;
    QTest::newRow("values off the scale wait for the rescan")
        << 50 << 10 << 90.0 << false << 50 << 10 + gap;
    QTest::newRow("values off the scale redraw their channel")
        << 50 << 10 << 90.0 << true << 0 << 0;
    QTest::newRow("more than the plot") << 50 << 300 << 1.0 << false << 0 << 0;
}

// The trace sweeps: a take repaints its new columns and the gap ahead of them, where they lie
// on the plot (column c at c modulo the plot's width), unless a scale changed.
void TestTraceWidget::repaintCoversOnlyTheNewColumns()
{
    QFETCH(int, held);
    QFETCH(int, added);
    QFETCH(double, value);
    QFETCH(bool, rescan);
    QFETCH(int, left);
    QFETCH(int, width);

    widget->show();
    QVERIFY(QTest::qWaitForWindowExposed(widget));
    Feed feed;
    feed.add({0.0, 2.0});
    feed.repeat(1.0, held - 2);
    widget->append(feed.buffer.view(0, widget->plotColumns()));
    // Takes with nothing new, so that the next one is, or is not, the rescan.
    for (int take = 1; take < (rescan ? TraceWidget::rescanEvery : 2); ++take)
        widget->append(feed.buffer.view(widget->nextColumn(), widget->plotColumns()));
    QCoreApplication::processEvents();

    PaintSpy spy(widget);
    feed.repeat(value, added);
    widget->append(feed.buffer.view(widget->nextColumn(), widget->plotColumns()));
    QTRY_VERIFY(!spy.rects.isEmpty());
    QRegion painted;
    for (const QRect& rect : std::as_const(spy.rects))
        painted += rect;
    const QRect bounds = painted.boundingRect();
    if (width == 0) {
        QCOMPARE(bounds, widget->rect());
        return;
    }
    QCOMPARE(bounds.left(), TraceWidget::minLabelWidth + left);
    QCOMPARE(bounds.width(), width);
}

QTEST_MAIN(TestTraceWidget)
#include "tst_tracewidget.moc"
