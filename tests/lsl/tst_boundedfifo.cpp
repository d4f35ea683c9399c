#include "lsl/boundedfifo.h"
#include "lsl/lslbridge.h"
#include "lsl/samplerecords.h"

#include <QtTest>

class TestBoundedFifo : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void firstInFirstOutAcrossWrapAndGrowth_data();
    void firstInFirstOutAcrossWrapAndGrowth();
    void boundDropsOldestOnce();
    void recordsAreMovedNotShared();
    void clearEmptiesAndRestarts();
};

void TestBoundedFifo::firstInFirstOutAcrossWrapAndGrowth_data()
{
    QTest::addColumn<int>("bound");
    QTest::addColumn<int>("appends");
    QTest::addColumn<int>("takesBetween"); // take one record after every this many appends

    QTest::newRow("one ring, no takes") << 100 << 15 << 0;
    QTest::newRow("growth while wrapped") << 1000 << 500 << 3;
    QTest::newRow("steady state wraps many times") << 20 << 400 << 1;
    QTest::newRow("bound below first capacity") << 5 << 4 << 0;
}

void TestBoundedFifo::firstInFirstOutAcrossWrapAndGrowth()
{
    QFETCH(int, bound);
    QFETCH(int, appends);
    QFETCH(int, takesBetween);

    BoundedFifo<int> fifo(bound);
    int expectedNext = 0;
    for (int i = 0; i < appends; ++i) {
        int value = i;
        QVERIFY(!fifo.append(std::move(value)));
        if (takesBetween > 0 && i % takesBetween == 0) {
            int taken = -1;
            QVERIFY(fifo.takeFirst(taken));
            QCOMPARE(taken, expectedNext++);
        }
    }
    QCOMPARE(fifo.size(), appends - expectedNext);
    for (int i = 0; i < fifo.size(); ++i)
        QCOMPARE(fifo.at(i), expectedNext + i);
    // The same records run by run as they lie in storage: one run, or two once the ring wraps.
    int runs = 0;
    for (int i = 0; i < fifo.size(); ++runs) {
        const auto [first, count] = fifo.span(i);
        QVERIFY(count >= 1 && i + count <= fifo.size());
        for (int k = 0; k < count; ++k)
            QCOMPARE(first[k], expectedNext + i + k);
        i += count;
    }
    QVERIFY(runs <= 2);
    int taken = -1;
    while (fifo.takeFirst(taken))
        QCOMPARE(taken, expectedNext++);
    QCOMPARE(expectedNext, appends);
    QVERIFY(fifo.isEmpty());
    QVERIFY(!fifo.takeFirst(taken));
}

void TestBoundedFifo::boundDropsOldestOnce()
{
    // The bridge's own bound, with its own record type.
    BoundedFifo<EegEmgSample> fifo(LslBridge::bufferBound);
    QCOMPARE(fifo.bound(), 32000);
    for (int i = 1; i <= 31999; ++i) {
        EegEmgSample record;
        record.stamp = i;
        QVERIFY2(!fifo.append(std::move(record)), qPrintable(QString::number(i)));
    }
    QCOMPARE(fifo.size(), 31999);

    EegEmgSample last;
    last.stamp = 32000;
    QVERIFY(fifo.append(std::move(last))); // the 32,000th record drops the first
    QCOMPARE(fifo.size(), 31999);
    QCOMPARE(fifo.at(0).stamp, 2.0);
    QCOMPARE(fifo.at(31998).stamp, 32000.0);

    EegEmgSample next;
    next.stamp = 32001;
    QVERIFY(fifo.append(std::move(next))); // every further append drops one more
    QCOMPARE(fifo.size(), 31999);
    QCOMPARE(fifo.at(0).stamp, 3.0);
}

void TestBoundedFifo::recordsAreMovedNotShared()
{
    BoundedFifo<MarkerSample> fifo(3);
    QVERIFY(!fifo.append(MarkerSample{QStringLiteral("a"), 1.0}));
    QVERIFY(!fifo.append(MarkerSample{QStringLiteral("b"), 2.0}));
    QVERIFY(fifo.append(MarkerSample{QStringLiteral("c"), 3.0}));
    MarkerSample out;
    QVERIFY(fifo.takeFirst(out));
    QCOMPARE(out.text, QStringLiteral("b"));
    QCOMPARE(out.stamp, 2.0);
    QVERIFY(fifo.takeFirst(out));
    QCOMPARE(out.text, QStringLiteral("c"));
    QVERIFY(!fifo.takeFirst(out));
    QCOMPARE(out.text, QStringLiteral("c")); // a failed take leaves the target alone
}

void TestBoundedFifo::clearEmptiesAndRestarts()
{
    BoundedFifo<int> fifo(10);
    for (int i = 0; i < 9; ++i)
        QVERIFY(!fifo.append(int(i)));
    fifo.clear();
    QVERIFY(fifo.isEmpty());
    QCOMPARE(fifo.size(), 0);
    // The count starts again from zero: nine more appends do not reach the bound.
    for (int i = 0; i < 9; ++i)
        QVERIFY(!fifo.append(int(100 + i)));
    QCOMPARE(fifo.at(0), 100);
    QVERIFY(fifo.append(int(109)));
    QCOMPARE(fifo.at(0), 101);
}

QTEST_GUILESS_MAIN(TestBoundedFifo)
#include "tst_boundedfifo.moc"
