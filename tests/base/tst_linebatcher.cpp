#include "base/linebatcher.h"

#include <QtTest>

class TestLineBatcher : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void onePassGivesOneBatch_data();
    void onePassGivesOneBatch();
    void flushHandsOnAtOnce();
};

void TestLineBatcher::onePassGivesOneBatch_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("one") << 1;
    QTest::newRow("many") << 1000;
}

void TestLineBatcher::onePassGivesOneBatch()
{
    QFETCH(int, count);
    LineBatcher batcher;
    QSignalSpy batches(&batcher, &LineBatcher::lines);
    QStringList sent;
    for (int i = 0; i < count; ++i) {
        sent.append(QString::number(i));
        batcher.add(sent.last());
    }
    QCOMPARE(batches.count(), 0); // nothing before the event loop runs
    QTRY_COMPARE(batches.count(), 1);
    QCOMPARE(batches.at(0).at(0).toStringList(), sent);

    batcher.add(QStringLiteral("later"));
    QTRY_COMPARE(batches.count(), 2);
    QCOMPARE(batches.at(1).at(0).toStringList(), QStringList{QStringLiteral("later")});
    QTest::qWait(20);
    QCOMPARE(batches.count(), 2); // no empty batches
}

void TestLineBatcher::flushHandsOnAtOnce()
{
    LineBatcher batcher;
    QSignalSpy batches(&batcher, &LineBatcher::lines);
    batcher.add(QStringLiteral("a"));
    batcher.flush();
    QCOMPARE(batches.count(), 1);
    batcher.add(QStringLiteral("b"));
    QTRY_COMPARE(batches.count(), 2);
    QCOMPARE(batches.at(1).at(0).toStringList(), QStringList{QStringLiteral("b")});
}

QTEST_GUILESS_MAIN(TestLineBatcher)
#include "tst_linebatcher.moc"
