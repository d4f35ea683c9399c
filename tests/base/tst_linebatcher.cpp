#include "base/linebatcher.h"
#include "manualpacetimer.h"

#include <QtTest>

class TestLineBatcher : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void onePassGivesOneBatch_data();
    void onePassGivesOneBatch();
    void flushHandsOnAtOnce();
    void boundsEachBatch_data();
    void boundsEachBatch();
};

void TestLineBatcher::onePassGivesOneBatch_data()
{
    QTest::addColumn<int>("intervalMs");
    QTest::addColumn<int>("count");
    QTest::newRow("next pass, one") << 0 << 1;
    QTest::newRow("next pass, many") << 0 << 1000;
    QTest::newRow("timed, one") << 30 << 1;
    QTest::newRow("timed, many") << 30 << 1000;
}

// Without an interval the batch goes at the next pass of the event loop (its own timer); with
// one, when the interval has passed (a timer the test fires). Either way the first line arms
// the timer once, so later lines do not put the batch off.
void TestLineBatcher::onePassGivesOneBatch()
{
    QFETCH(int, intervalMs);
    QFETCH(int, count);
    LineBatcher batcher(intervalMs);
    ManualPaceTimer* timer = intervalMs > 0 ? ManualPaceTimer::install(batcher) : nullptr;
    auto pass = [timer] {
        if (timer)
            timer->fire();
        else
            QCoreApplication::processEvents();
    };
    QSignalSpy batches(&batcher, &LineBatcher::lines);
    QStringList sent;
    for (int i = 0; i < count; ++i) {
        sent.append(QString::number(i));
        batcher.add(sent.last());
    }
    QCOMPARE(batches.count(), 0); // nothing before the pass or the interval
    if (timer) {
        QVERIFY(timer->isActive());
        QCOMPARE(timer->interval(), std::chrono::milliseconds(intervalMs));
        QCOMPARE(timer->starts, 1);
    }
    pass();
    QCOMPARE(batches.count(), 1);
    QCOMPARE(batches.at(0).at(0).toStringList(), sent);

    batcher.add(QStringLiteral("later"));
    QCOMPARE(batches.count(), 1);
    pass();
    QCOMPARE(batches.count(), 2);
    QCOMPARE(batches.at(1).at(0).toStringList(), QStringList{QStringLiteral("later")});
    // Nothing waits: the timer is not armed again, and there are no empty batches.
    if (timer)
        QVERIFY(!timer->isActive());
    pass();
    batcher.flush();
    QCOMPARE(batches.count(), 2);
}

void TestLineBatcher::flushHandsOnAtOnce()
{
    LineBatcher batcher(30);
    ManualPaceTimer* timer = ManualPaceTimer::install(batcher);
    QSignalSpy batches(&batcher, &LineBatcher::lines);
    batcher.add(QStringLiteral("a"));
    batcher.flush();
    QCOMPARE(batches.count(), 1);
    QVERIFY(!timer->isActive()); // the flush took the timer's turn
    batcher.add(QStringLiteral("b"));
    QCOMPARE(timer->starts, 2);
    QVERIFY(timer->fire());
    QCOMPARE(batches.count(), 2);
    QCOMPARE(batches.at(1).at(0).toStringList(), QStringList{QStringLiteral("b")});
}

void TestLineBatcher::boundsEachBatch_data()
{
    QTest::addColumn<int>("maxLines");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("skipped");
    QTest::newRow("below") << 5 << 4 << 0;
    QTest::newRow("at the bound") << 5 << 5 << 0;
    QTest::newRow("one past") << 5 << 6 << 1;
    QTest::newRow("far past") << 5 << 100000 << 99995;
}

void TestLineBatcher::boundsEachBatch()
{
    QFETCH(int, maxLines);
    QFETCH(int, count);
    QFETCH(int, skipped);
    LineBatcher batcher(30);
    batcher.setBounds(maxLines, 8);
    QSignalSpy batches(&batcher, &LineBatcher::lines);
    for (int i = 0; i < count; ++i)
        batcher.add(QStringLiteral("line %1 of a long batch").arg(i));
    batcher.flush();
    QCOMPARE(batches.count(), 1);
    QStringList expected;
    for (int i = 0; i < qMin(count, maxLines); ++i) {
        const QString line = QStringLiteral("line %1 of a long batch").arg(i);
        expected.append(line.left(8) + QStringLiteral(" ... (%1 characters)").arg(line.size()));
    }
    if (skipped > 0)
        expected.append(QStringLiteral("%1 lines skipped").arg(skipped));
    QCOMPARE(batches.at(0).at(0).toStringList(), expected);

    // The next batch starts afresh.
    batcher.add(QStringLiteral("short"));
    batcher.flush();
    QCOMPARE(batches.count(), 2);
    QCOMPARE(batches.at(1).at(0).toStringList(), QStringList{QStringLiteral("short")});
}

QTEST_GUILESS_MAIN(TestLineBatcher)
#include "tst_linebatcher.moc"
