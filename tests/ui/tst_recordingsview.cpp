/*
 * Feeds a RecordingsView from a RecordingBoard and compares the texts of its table with what was
 * published. Time comes from a variable behind setClock, so elapsed times are exact. After a
 * publish the view is brought up to date by setBoard, by refresh or, while it is shown, by a timer
 * tick that the last test fires by hand.
 */
#include "../base/manualpacetimer.h"
#include "recording/recordingboard.h"
#include "ui/recordingsview.h"

#include <QLabel>
#include <QStandardItemModel>
#include <QTableView>
#include <QtTest>

#include <atomic>
#include <memory>

namespace {

// One open recording on the board, started `startedMs` and `bytes` long so far.
RecordingBoard::Entry entry(const QString& appId, const QString& file, qint64 startedMs,
                            std::int64_t bytes, const QStringList& streams)
{
    return RecordingBoard::Entry{appId, file, startedMs,
                                 std::make_shared<const std::atomic<std::int64_t>>(bytes),
                                 streams};
}

QStringList rowTexts(const RecordingsView& view, int row)
{
    QStringList texts;
    const QAbstractItemModel* model = view.table()->model();
    for (int column = 0; column < model->columnCount(); ++column)
        texts << model->index(row, column).data().toString();
    return texts;
}

} // namespace

class TestRecordingsView : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void quietWhileNothingRecords();
    void showsEachRecordingAndFollowsTheBoard();
    void readsOnlyWhileShown();
};

void TestRecordingsView::quietWhileNothingRecords()
{
    RecordingsView view;
    // The window is not shown in this test, so isVisible() would be false for both children;
    // isHidden() tells which of them the view itself has hidden.
    QVERIFY(view.table()->isHidden());
    QVERIFY(!view.emptyNote()->isHidden());
    QCOMPARE(view.emptyNote()->text(), QStringLiteral("No recording in progress."));
    RecordingBoard board;
    view.setBoard(&board);
    QVERIFY(view.table()->isHidden());
    QCOMPARE(view.table()->model()->rowCount(), 0);
}

void TestRecordingsView::showsEachRecordingAndFollowsTheBoard()
{
    // The board and the clock's variable are declared before the view, so they outlive it: the
    // view goes back to both on later refreshes.
    RecordingBoard board;
    qint64 now = 1000000;
    RecordingsView view;
    view.setClock([&now] { return now; });
    // Published before setBoard, which must therefore fill the table by itself. 65000 ms ago reads
    // 1:05, and 3723000 ms is 3600 + 120 + 3 seconds, so 1:02:03. 3 << 20 bytes are 3.0 MiB, while
    // 812 is below 1024 and stays in bytes.
    board.publish({entry("RQ_1", "sub-P01/ses-S1/eeg/a.xdf", now - 65000, 3 << 20,
                         {"EEG-RQ_1-m-s", "MARK-EEG-RQ_1-m-s"}),
                   entry("WEB_2", "sub-P02/ses-S1/eeg/b.xdf", now - 3723000, 812,
                         {"EVENTS-WEB_2"})});
    view.setBoard(&board);
    QVERIFY(!view.table()->isHidden());
    QVERIFY(view.emptyNote()->isHidden());
    const QStringList header{"Application", "Recording file", "Elapsed", "Size", "Streams"};
    QStringList shownHeader;
    for (int column = 0; column < view.table()->model()->columnCount(); ++column)
        shownHeader << view.table()->model()->headerData(column, Qt::Horizontal).toString();
    QCOMPARE(shownHeader, header);
    QCOMPARE(view.table()->model()->rowCount(), 2);
    QCOMPARE(rowTexts(view, 0), (QStringList{"RQ_1", "sub-P01/ses-S1/eeg/a.xdf", "1:05",
                                             "3.0 MiB", "EEG-RQ_1-m-s, MARK-EEG-RQ_1-m-s"}));
    QCOMPARE(rowTexts(view, 1),
             (QStringList{"WEB_2", "sub-P02/ses-S1/eeg/b.xdf", "1:02:03", "812 B",
                          "EVENTS-WEB_2"}));
    QCOMPARE(view.table()->model()->index(0, RecordingsView::Streams).data(Qt::ToolTipRole),
             QVariant(QStringLiteral("EEG-RQ_1-m-s\nMARK-EEG-RQ_1-m-s")));

    // Time goes on; the first recording ends.
    now += 10000;
    // The clock has moved on by 10000 ms and the offset grew by as much, so the start time is the
    // same as before and the elapsed time goes from 1:02:03 to 1:02:13.
    board.publish({entry("WEB_2", "sub-P02/ses-S1/eeg/b.xdf", now - 3733000, 4096,
                         {"EVENTS-WEB_2"})},
                  3 << 20);
    // The view is never shown here, so the refresh is asked for by hand and not left to a tick.
    view.refresh();
    QCOMPARE(view.table()->model()->rowCount(), 1);
    QCOMPARE(rowTexts(view, 0),
             (QStringList{"WEB_2", "sub-P02/ses-S1/eeg/b.xdf", "1:02:13", "4.0 KiB",
                          "EVENTS-WEB_2"}));

    board.publish({}, 4096);
    view.refresh();
    QCOMPARE(view.table()->model()->rowCount(), 0);
    QVERIFY(view.table()->isHidden());
    QVERIFY(!view.emptyNote()->isHidden());
}

// The elapsed time moves on while the view is shown, at its tick; a hidden view reads nothing.
void TestRecordingsView::readsOnlyWhileShown()
{
    RecordingBoard board;
    qint64 now = 5000;
    // Counts how often the view asks for the time, which serves as the sign that it is reading the
    // board.
    int reads = 0;
    RecordingsView view;
    ManualPaceTimer* timer = ManualPaceTimer::install(view);
    view.setClock([&now, &reads] {
        ++reads;
        return now;
    });
    board.publish({entry("RQ_1", "f.xdf", 0, 0, {"EEG-x"})});
    view.setBoard(&board);
    // setBoard fills the rows even though the view is not shown yet; the timer has to wait for
    // show().
    QCOMPARE(rowTexts(view, 0).at(RecordingsView::Elapsed), QStringLiteral("0:05"));
    QVERIFY(!timer->isActive());

    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QVERIFY(timer->isActive());
    QCOMPARE(timer->interval(), std::chrono::milliseconds(RecordingsView::tickMs));
    now = 6000;
    // Nothing new was published, so the step from 0:05 to 0:06 can come from the clock alone.
    QVERIFY(timer->fire());
    QCOMPARE(rowTexts(view, 0).at(RecordingsView::Elapsed), QStringLiteral("0:06"));

    view.hide();
    QVERIFY(!timer->isActive());
    // Taken after hide(), because the number of reads while the view was shown is not fixed; what
    // counts is that it grows no further.
    const int readsWhenHidden = reads;
    QVERIFY(!timer->fire());
    QCOMPARE(reads, readsWhenHidden);
}

QTEST_MAIN(TestRecordingsView)
#include "tst_recordingsview.moc"
