#include "ui/rollinglog.h"

#include <QtTest>

// The batch rule against the rule it stands for: texts appended one at a time, the view
// cleared when the count reaches 100.
class TestRollingLog : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void matchesOneAtATime_data();
    void matchesOneAtATime();
};

void TestRollingLog::matchesOneAtATime_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("incoming");
    for (int count : {0, 1, 50, 98, 99})
        for (int incoming : {0, 1, 2, 49, 50, 51, 99, 100, 101, 199, 200, 250, 1000})
            QTest::addRow("%d then %d", count, incoming) << count << incoming;
}

void TestRollingLog::matchesOneAtATime()
{
    QFETCH(int, count);
    QFETCH(int, incoming);

    // One text at a time: which texts of the batch remain, whether a clear happened.
    int slowCount = count;
    bool cleared = false;
    QVector<int> shown;
    for (int i = 0; i < incoming; ++i) {
        shown.append(i);
        if (++slowCount >= 100) {
            shown.clear();
            slowCount = 0;
            cleared = true;
        }
    }

    const RollingLogUpdate update = rollLog(count, incoming);
    QCOMPARE(update.count, slowCount);
    QCOMPARE(update.clear, cleared);
    QVector<int> kept;
    for (int i = update.firstKept; i < incoming; ++i)
        kept.append(i);
    QCOMPARE(kept, shown);
}

QTEST_APPLESS_MAIN(TestRollingLog)
#include "tst_rollinglog.moc"
