#include "base/linebatcher.h"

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

void TestLineBatcher::onePassGivesOneBatch()
{
    QFETCH(int, intervalMs);
    QFETCH(int, count);
    LineBatcher batcher(intervalMs);
    QSignalSpy batches(&batcher, &LineBatcher::lines);
    QStringList sent;
    for (int i = 0; i < count; ++i) {
        sent.append(QString::number(i));
        batcher.add(sent.last());
    }
    QCoreApplication::processEvents();
    if (intervalMs > 0)
        QCOMPARE(batches.count(), 0); // nothing before the interval has passed
    else
        QCOMPARE(batches.count(), 1);
    QTRY_COMPARE(batches.count(), 1);
    QCOMPARE(batches.at(0).at(0).toStringList(), sent);

    batcher.add(QStringLiteral("later"));
    QTRY_COMPARE(batches.count(), 2);
    QCOMPARE(batches.at(1).at(0).toStringList(), QStringList{QStringLiteral("later")});
    QTest::qWait(2 * intervalMs + 20);
    QCOMPARE(batches.count(), 2); // no empty batches
}

void TestLineBatcher::flushHandsOnAtOnce()
{
    LineBatcher batcher(30);
    QSignalSpy batches(&batcher, &LineBatcher::lines);
    batcher.add(QStringLiteral("a"));
    batcher.flush();
    QCOMPARE(batches.count(), 1);
    batcher.add(QStringLiteral("b"));
    QTRY_COMPARE(batches.count(), 2);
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
