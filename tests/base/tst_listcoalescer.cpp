#include "base/listcoalescer.h"
#include "manualpacetimer.h"

#include <QtTest>

class TestListCoalescer : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void burstGivesItsLatestList_data();
    void burstGivesItsLatestList();
};

void TestListCoalescer::burstGivesItsLatestList_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("one") << 1;
    QTest::newRow("two") << 2;
    QTest::newRow("ten thousand") << 10000;
}

void TestListCoalescer::burstGivesItsLatestList()
{
    QFETCH(int, count);
    ListCoalescer coalescer(30);
    ManualPaceTimer* timer = ManualPaceTimer::install(coalescer);
    QSignalSpy changes(&coalescer, &ListCoalescer::changed);
    QStringList list;
    for (int i = 0; i < count; ++i) {
        list.append(QString::number(i));
        coalescer.set(list);
    }
    // One interval for the whole burst, from its first list.
    QCOMPARE(changes.count(), 0);
    QVERIFY(timer->isActive());
    QCOMPARE(timer->interval(), std::chrono::milliseconds(30));
    QCOMPARE(timer->starts, 1);
    QVERIFY(timer->fire());
    QCOMPARE(changes.count(), 1);
    QCOMPARE(changes.at(0).at(0).toStringList(), list);

    coalescer.flush(); // nothing waits: nothing goes out
    QCOMPARE(changes.count(), 1);
    coalescer.set(QStringList{QStringLiteral("later")});
    coalescer.set(QStringList{});
    coalescer.flush(); // an empty list is a change like any other
    QCOMPARE(changes.count(), 2);
    QCOMPARE(changes.at(1).at(0).toStringList(), QStringList{});
    QVERIFY(!timer->fire()); // the flush took the timer's turn
    QCOMPARE(changes.count(), 2);
}

QTEST_GUILESS_MAIN(TestListCoalescer)
#include "tst_listcoalescer.moc"
