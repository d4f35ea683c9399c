/*
 * Runs a DeviceMonitorView against a fake source whose devices and traces each test sets by hand.
 * Most tests change the source, call refresh() and read the result back through the view's table
 * model, its trace widget or the model's signals. The pace tests instead install a hand-fired
 * timer before the view is shown, then compare the source's call counters before and after a
 * number of ticks. View and source are made anew for each test, so counters, rows and selection
 * carry nothing over.
 */
#include "../base/manualpacetimer.h"
#include "fakemonitorsource.h"
#include "ui/devicemonitorview.h"
#include "ui/devicetablemodel.h"
#include "ui/tracewidget.h"

#include <QSignalSpy>
#include <QTableView>
#include <QtTest>

class TestDeviceMonitorView : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void rowsFollowTheSource_data();
    void rowsFollowTheSource();
    void rowTexts();
    void goneRowsAreGrey();
    void traceFollowsTheSelection();
    void traceTakesOnlyNewColumns();
    void hiddenViewPollsNothing();
    void silentDevicesSlowThePollsDown();
    void onlyChangedCellsAreRepainted();
    void noSourceShowsNothing();

private:
    QStringList serials() const;

    // The test owns both objects. The view only gets a pointer to the source through setSource(),
    // so the source has to live at least as long as the view uses it.
    FakeMonitorSource* source = nullptr;
    DeviceMonitorView* view = nullptr;
};

// Qt Test calls this before each test function, and for data-driven ones before each row, so every
// row starts with an empty table and zeroed call counters.
void TestDeviceMonitorView::init()
{
    source = new FakeMonitorSource;
    view = new DeviceMonitorView;
    view->resize(900, 400);
    view->setSource(source);
}

void TestDeviceMonitorView::cleanup()
{
    // The view goes first, because it may still hold the pointer to the source that init() gave
    // it.
    delete view;
    delete source;
}

// Reads the serials through the model in row order, so a comparison with it checks both which
// devices are shown and their order.
QStringList TestDeviceMonitorView::serials() const
{
    QStringList list;
    const DeviceTableModel* model = view->model();
    for (int row = 0; row < model->rowCount(); ++row)
        list << model->index(row, DeviceTableModel::Serial).data().toString();
    return list;
}

void TestDeviceMonitorView::rowsFollowTheSource_data()
{
    // Each step is the list of device ids the source shows; serial "S<id>".
    QTest::addColumn<QVector<QList<int>>>("steps");
    QTest::addColumn<QStringList>("expected");
    // Both counts are totals over all steps, not the net change. The view starts empty, so the
    // devices of the first step count as inserted too.
    QTest::addColumn<int>("inserted");
    QTest::addColumn<int>("removed");

    using Steps = QVector<QList<int>>;
    QTest::newRow("devices arrive") << Steps{{1}, {1, 2}, {1, 2, 3}}
                                    << QStringList{"S1", "S2", "S3"} << 3 << 0;
    QTest::newRow("a device leaves from the middle")
        << Steps{{1, 2, 3}, {1, 3}} << QStringList{"S1", "S3"} << 3 << 1;
    // Step one inserts 2 rows; step two removes device 1 and inserts device 3. That makes 3
    // inserted and 1 removed, while device 2 must keep its row.
    QTest::newRow("leave and arrive in one step")
        << Steps{{1, 2}, {2, 3}} << QStringList{"S2", "S3"} << 3 << 1;
    QTest::newRow("everyone leaves") << Steps{{1, 2}, {}} << QStringList{} << 2 << 2;
    // Repeating the same ids must not rebuild the table: only the first step's 2 insertions are
    // allowed, and no removals.
    QTest::newRow("the same devices again change no rows")
        << Steps{{1, 2}, {1, 2}, {1, 2}} << QStringList{"S1", "S2"} << 2 << 0;
    // The newcomer has a new id, 4, so it gets a row of its own: 1 + 1 inserted, 1 removed.
    QTest::newRow("a member coming back is a new device")
        << Steps{{1}, {}, {4}} << QStringList{"S4"} << 2 << 1;
}

void TestDeviceMonitorView::rowsFollowTheSource()
{
    QFETCH(QVector<QList<int>>, steps);
    QFETCH(QStringList, expected);

    // The spies are attached before the first refresh, so that the rows of the first step are
    // counted as well.
    QSignalSpy inserted(view->model(), &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(view->model(), &QAbstractItemModel::rowsRemoved);
    for (const QList<int>& ids : steps) {
        source->shown.clear();
        for (int id : ids)
            source->shown.append(FakeMonitorSource::device(id, QStringLiteral("S%1").arg(id)));
        view->refresh();
    }
    QCOMPARE(serials(), expected);
    int insertedRows = 0;
    // The signal's arguments are parent, first and last row, with last included: a signal for rows
    // 0 to 2 adds 2 - 0 + 1 = 3. Summing rows rather than signals lets the model report them
    // singly or in blocks.
    for (const QList<QVariant>& args : inserted)
        insertedRows += args.at(2).toInt() - args.at(1).toInt() + 1;
    int removedRows = 0;
    for (const QList<QVariant>& args : removed)
        removedRows += args.at(2).toInt() - args.at(1).toInt() + 1;
    QTEST(insertedRows, "inserted");
    QTEST(removedRows, "removed");
}

// Sets almost every figure of one device and compares the whole row, which pins the format,
// rounding and order of all columns.
void TestDeviceMonitorView::rowTexts()
{
    DeviceSnapshot device = FakeMonitorSource::device(1, QStringLiteral("A1"));
    device.measuredRate = 249.9;
    // The figures agree with each other: 1 packet lost beside 199 received is 1 of 200, or 0.5 %,
    // and 10 samples lost beside 1990 received is 10 of 2000, again 0.5 %.
    device.samplesReceived = 1990;
    device.packetsReceived = 199;
    device.packetsLost = 1;
    device.samplesLost = 10;
    device.lostPercent = 0.5;
    device.latePackets = 3;
    device.msSinceLastPacket = 40;
    // An offset of 0.5123 Hz from the nominal 250 Hz is about 2049.2 ppm. The cell rounds the rate
    // to three decimals and the error to whole ppm.
    device.clockRateHz = 250.5123;
    device.clockErrorPpm = 2049.2;
    device.clockRateValid = true;
    device.lagSeconds = 1.2049;
    device.streams = {{QStringLiteral("RQ8_A1_EEG"), true}, {QStringLiteral("RQ8_A1_Markers"), false}};
    device.unit = QStringLiteral("uV");
    device.channelLabels = {QStringLiteral("C3"), QStringLiteral("C4")};
    ChannelCheck good;
    good.known = true;
    good.rms = 12.5;
    good.peakToPeak = 40;
    // Copied from the good check so that it stays known; only the flag and the two amplitudes
    // differ.
    ChannelCheck flat = good;
    flat.flags = FlatFlag;
    flat.rms = 0;
    flat.peakToPeak = 0;
    device.checks = {good, flat};
    source->shown = {device};
    view->refresh();

    QStringList row;
    // Walks all columns, so a column that is added, dropped or moved makes the comparison fail
    // until the expected list follows.
    for (int column = 0; column < DeviceTableModel::ColumnCount; ++column)
        row << view->model()->index(0, column).data().toString();
    // Times are shown in seconds, so the 40 ms since the last packet rounds to "0.0 s" and the lag
    // of 1.2049 s to "1.20 s".
    QCOMPARE(row, (QStringList{"RQ_1", "RQ8", "A1", "streaming", "250 / 249.9",
                               "250.512\n(+2049 ppm)", "1.20 s", "1990",
                               "1 (0.50 %)", "10 (0.50 %)", "3", "0.0 s", "1 ok, 1 flat",
                               "[consumer] RQ8_A1_EEG\n[none] RQ8_A1_Markers"}));
    // The clock's two lines fit its column, even for a fast device; its tooltip is one line.
    const QModelIndex clock = view->model()->index(0, DeviceTableModel::Clock);
    QCOMPARE(clock.data(Qt::ToolTipRole).toString(), QStringLiteral("250.512 (+2049 ppm)"));
    const QFontMetrics metrics = view->table()->fontMetrics();
    // These are measured in the table's own font, since the width of the text depends on the
    // machine. The rate is a longer one than this row's 250.512.
    for (const QString& line : {QStringLiteral("1000.000"), QStringLiteral("(+2049 ppm)")})
        QVERIFY(metrics.horizontalAdvance(line) + 8
                <= view->table()->columnWidth(DeviceTableModel::Clock));
    // Every channel's checks in the cell's tooltip; a flagged device's cell is coloured.
    const QModelIndex checks = view->model()->index(0, DeviceTableModel::Checks);
    // The unit arrives as "uV" and is shown with the micro sign. The number of decimals follows
    // the size of the value: 12.5 and 40.0, but 0.00.
    QCOMPARE(checks.data(Qt::ToolTipRole).toString(),
             QStringLiteral("C3: ok; 12.5 \u00b5V RMS, 40.0 \u00b5V peak-to-peak\n"
                            "C4: flat; 0.00 \u00b5V RMS, 0.00 \u00b5V peak-to-peak"));
    QVERIFY(checks.data(Qt::ForegroundRole).isValid());
    source->shown[0].checks = {good, good};
    // The index taken above can be used again after this refresh, because the device stays and its
    // row is updated in place.
    view->refresh();
    QCOMPARE(checks.data().toString(), QStringLiteral("2 ok"));
    // An invalid foreground means that the model names no colour and the table paints the cell in
    // its normal one.
    QVERIFY(!checks.data(Qt::ForegroundRole).isValid());
    source->shown[0].checks = {good, flat};

    // The next poll shows the new figures in the same row.
    source->shown[0].samplesReceived = 2240;
    source->shown[0].streams[1].consumer = true;
    view->refresh();
    QCOMPARE(view->model()->rowCount(), 1);
    QCOMPARE(view->model()->index(0, DeviceTableModel::Samples).data().toString(),
             QStringLiteral("2240"));
    // Only the end is compared, since the cell holds one line per stream and the marker stream is
    // the second.
    QVERIFY(view->model()->index(0, DeviceTableModel::Streams).data().toString().endsWith(
        QStringLiteral("[consumer] RQ8_A1_Markers")));
}

void TestDeviceMonitorView::goneRowsAreGrey()
{
    source->shown = {FakeMonitorSource::device(1, QStringLiteral("A")),
                     FakeMonitorSource::device(2, QStringLiteral("B"), DeviceState::Gone)};
    view->refresh();
    const QModelIndex live = view->model()->index(0, DeviceTableModel::Serial);
    const QModelIndex gone = view->model()->index(1, DeviceTableModel::State);
    // A live row must return no colour at all, rather than black, so that it keeps the palette's
    // text colour.
    QVERIFY(!live.data(Qt::ForegroundRole).isValid());
    QCOMPARE(gone.data(Qt::ForegroundRole).value<QColor>(), QColor(Qt::gray));
    QCOMPARE(gone.data().toString(), QStringLiteral("gone"));
}

void TestDeviceMonitorView::traceFollowsTheSelection()
{
    source->shown = {FakeMonitorSource::device(1, QStringLiteral("A")),
                     FakeMonitorSource::device(2, QStringLiteral("B"))};
    // The lengths differ, 30 and 50 columns, so that nextColumn() alone tells whose trace the
    // widget holds.
    source->feed(1, 30, 0.0);
    source->feed(2, 50, 1000.0);
    view->refresh();
    // Nothing picked yet: the first device.
    QCOMPARE(view->selectedDevice(), quint64(1));
    QCOMPARE(view->trace()->nextColumn(), qint64(30));

    // No refresh() follows: the change of the current row must itself fetch the other device's
    // trace.
    view->table()->setCurrentIndex(view->model()->index(1, 0));
    QCOMPARE(view->selectedDevice(), quint64(2));
    QCOMPARE(view->trace()->nextColumn(), qint64(50));
    QCOMPARE(source->lastTraceId, quint64(2));

    // The selected device goes: the selection moves to a remaining one.
    source->shown.removeLast();
    view->refresh();
    QCOMPARE(view->selectedDevice(), quint64(1));
    // Back at 30, not 50: the widget has dropped the columns of device 2 and taken the trace of
    // device 1 from its start.
    QCOMPARE(view->trace()->nextColumn(), qint64(30));
}

void TestDeviceMonitorView::traceTakesOnlyNewColumns()
{
    source->shown = {FakeMonitorSource::device(1, QStringLiteral("A"))};
    source->feed(1, 20);
    view->refresh();
    // The epoch identifies one run of a trace. It has to stay the same while columns are added and
    // change when the trace starts over.
    const quint64 epoch = view->trace()->epoch();
    QVERIFY(epoch != 0);
    QCOMPARE(view->trace()->nextColumn(), qint64(20));
    source->feed(1, 5, 20.0);
    view->refresh();
    QCOMPARE(view->trace()->epoch(), epoch);
    // 20 columns taken before plus the 5 new ones. The unchanged epoch shows that the widget went
    // on with its trace instead of restarting it.
    QCOMPARE(view->trace()->nextColumn(), qint64(25));

    // A new run starts a new trace.
    source->traces[1].clear();
    source->feed(1, 3);
    view->refresh();
    QVERIFY(view->trace()->epoch() != epoch);
}

void TestDeviceMonitorView::hiddenViewPollsNothing()
{
    // Installed before show(), so that it is this timer the view starts and the test decides when
    // each tick happens.
    ManualPaceTimer* timer = ManualPaceTimer::install(*view);
    source->shown = {FakeMonitorSource::device(1, QStringLiteral("A"))};
    source->feed(1, 10);
    view->show();
    QVERIFY(QTest::qWaitForWindowExposed(view));
    // Shown: the timer polls the trace every tick and the table every few.
    QVERIFY(timer->isActive());
    QCOMPARE(timer->interval(), std::chrono::milliseconds(DeviceMonitorView::tickMs));
    // Taken after the window is up, because showing the view may poll on its own; only the
    // differences from here on are checked.
    int devices = source->deviceCalls;
    int traces = source->traceCalls;
    for (int i = 0; i < DeviceMonitorView::tableEveryTicks; ++i)
        QVERIFY(timer->fire());
    QCOMPARE(source->traceCalls, traces + DeviceMonitorView::tableEveryTicks);
    QCOMPARE(source->deviceCalls, devices + 1);

    view->hide();
    QVERIFY(!timer->isActive());
    devices = source->deviceCalls;
    traces = source->traceCalls;
    // fire() returns false while the timer is stopped, so no tick reaches the view and neither
    // counter may move.
    QVERIFY(!timer->fire());
    QCOMPARE(source->deviceCalls, devices);
    QCOMPARE(source->traceCalls, traces);

    // Shown again: the fast pace, from the first tick.
    view->show();
    QVERIFY(timer->isActive());
    QCOMPARE(timer->interval(), std::chrono::milliseconds(DeviceMonitorView::tickMs));
}

// Devices registered but silent: once a poll finds nothing new, the view polls once an idle
// tick (for "Last packet"), and goes back to its fast pace when data arrives again.
void TestDeviceMonitorView::silentDevicesSlowThePollsDown()
{
    ManualPaceTimer* timer = ManualPaceTimer::install(*view);
    DeviceSnapshot silent = FakeMonitorSource::device(1, QStringLiteral("A"));
    silent.msSinceLastPacket = 5000;
    source->shown = {silent};
    source->feed(1, 10);
    view->show();
    QVERIFY(QTest::qWaitForWindowExposed(view));
    // The 10 fed columns are already taken when the view is shown, so the ticks below find nothing
    // new in the trace.
    QCOMPARE(view->trace()->nextColumn(), qint64(10));
    // Ticks between table polls keep the pace; the next table poll finds nothing new.
    for (int i = 1; i < DeviceMonitorView::tableEveryTicks; ++i)
        QVERIFY(timer->fire());
    // The loop starts at 1 and so fires one tick fewer than a table poll needs. Trace polls that
    // find nothing must not make the view idle by themselves.
    QVERIFY(!view->isIdle());
    QVERIFY(timer->fire());
    QVERIFY(view->isIdle());
    QCOMPARE(timer->interval(), std::chrono::milliseconds(DeviceMonitorView::idleTickMs));

    // Idle: one poll of each kind per idle tick.
    const int devices = source->deviceCalls;
    const int traces = source->traceCalls;
    QVERIFY(timer->fire());
    QVERIFY(timer->fire());
    // At the idle pace a single tick polls both table and trace, so two ticks add two calls to
    // each counter.
    QCOMPARE(source->deviceCalls, devices + 2);
    QCOMPARE(source->traceCalls, traces + 2);
    QVERIFY(view->isIdle());
    QCOMPARE(view->model()->index(0, DeviceTableModel::LastPacket).data().toString(),
             QStringLiteral("5.0 s"));

    // Packets again: the next idle tick sees them and the fast pace resumes.
    source->shown[0].msSinceLastPacket = 20;
    source->feed(1, 5, 10.0);
    // One tick has to be enough: it fetches columns 10 to 14, leaves the idle state and restores
    // the short interval.
    QVERIFY(timer->fire());
    QVERIFY(!view->isIdle());
    QCOMPARE(timer->interval(), std::chrono::milliseconds(DeviceMonitorView::tickMs));
    QCOMPARE(view->trace()->nextColumn(), qint64(15));
    QCOMPARE(view->model()->index(0, DeviceTableModel::LastPacket).data().toString(),
             QStringLiteral("0.0 s"));
}

// A poll that changes one figure reports that one cell, so the table repaints only it.
void TestDeviceMonitorView::onlyChangedCellsAreRepainted()
{
    source->shown = {FakeMonitorSource::device(1, QStringLiteral("A")),
                     FakeMonitorSource::device(2, QStringLiteral("B"))};
    source->shown[1].msSinceLastPacket = 3000;
    view->refresh();
    // Attached after the first refresh, so that filling the table is not counted.
    QSignalSpy changed(view->model(), &QAbstractItemModel::dataChanged);

    view->refresh(); // nothing changed
    QCOMPARE(changed.count(), 0);

    source->shown[1].msSinceLastPacket = 4000;
    view->refresh();
    QCOMPARE(changed.count(), 1);
    // The signal's first two arguments are the top left and bottom right cell; both being the same
    // cell means that nothing else is repainted.
    QCOMPARE(changed.at(0).at(0).toModelIndex(), view->model()->index(1, DeviceTableModel::LastPacket));
    QCOMPARE(changed.at(0).at(1).toModelIndex(), view->model()->index(1, DeviceTableModel::LastPacket));

    // Two figures of a row: the span between them.
    changed.clear();
    source->shown[0].samplesReceived = 10;
    source->shown[0].streams = {{QStringLiteral("RQ8_A_EEG"), true}};
    view->refresh();
    // One signal covers the row from Samples to Streams, including the unchanged columns between
    // them, instead of one signal per cell.
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toModelIndex(), view->model()->index(0, DeviceTableModel::Samples));
    QCOMPARE(changed.at(0).at(1).toModelIndex(), view->model()->index(0, DeviceTableModel::Streams));

    // A state change recolours the whole row.
    changed.clear();
    source->shown[1].state = DeviceState::Gone;
    view->refresh();
    QCOMPARE(changed.count(), 1);
    // Only the text of the State cell differs, but the grey of a gone device applies to every
    // column, so the range has to span them all.
    QCOMPARE(changed.at(0).at(0).toModelIndex(), view->model()->index(1, 0));
    QCOMPARE(changed.at(0).at(1).toModelIndex(),
             view->model()->index(1, DeviceTableModel::ColumnCount - 1));
}

void TestDeviceMonitorView::noSourceShowsNothing()
{
    source->shown = {FakeMonitorSource::device(1, QStringLiteral("A"))};
    view->refresh();
    QCOMPARE(view->model()->rowCount(), 1);
    // Takes effect at once, with no refresh() needed. The source itself stays alive and is deleted
    // in cleanup().
    view->setSource(nullptr);
    QCOMPARE(view->model()->rowCount(), 0);
    // Id 0 stands for no selected device.
    QCOMPARE(view->selectedDevice(), quint64(0));
    QCOMPARE(view->trace()->channelCount(), 0);
}

// Provides main(), which runs every private slot as a test. The .moc include below is needed
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestDeviceMonitorView)
#include "tst_devicemonitorview.moc"
