#include "lsl/boundedfifo.h"
#include "lsl/lslbridge.h"
#include "lsl/samplerecords.h"

#include <QtTest>

#include <deque>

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
    // Read everything and drop it after every this many appends, as the push thread does with
    // what it took; 0: never.
    QTest::addColumn<int>("drainEvery");

    QTest::newRow("one ring, never drained") << 100 << 15 << 0;
    QTest::newRow("drained while growing") << 1000 << 500 << 100;
    QTest::newRow("bound reached, wraps many times") << 20 << 400 << 0;
    QTest::newRow("drained after the bound wrapped it") << 20 << 400 << 45;
    QTest::newRow("bound below first capacity") << 5 << 4 << 0;
}

void TestBoundedFifo::firstInFirstOutAcrossWrapAndGrowth()
{
    QFETCH(int, bound);
    QFETCH(int, appends);
    QFETCH(int, drainEvery);

    BoundedFifo<int> fifo(bound);
    std::deque<int> expected; // what the queue must hold, oldest first
    const auto holdsExpected = [&] {
        if (fifo.size() != int(expected.size()))
            return false;
        for (int i = 0; i < fifo.size(); ++i) {
            if (fifo.at(i) != expected[std::size_t(i)])
                return false;
        }
        // The same records run by run as they lie in storage: one run, or two once the ring
        // wraps.
        int runs = 0;
        for (int i = 0; i < fifo.size(); ++runs) {
            const auto [first, count] = fifo.span(i);
            if (count < 1 || i + count > fifo.size())
                return false;
            for (int k = 0; k < count; ++k) {
                if (first[k] != expected[std::size_t(i + k)])
                    return false;
            }
            i += count;
        }
        return runs <= 2;
    };
    for (int i = 0; i < appends; ++i) {
        int value = i;
        expected.push_back(i);
        const bool dropped = int(expected.size()) == bound;
        if (dropped)
            expected.pop_front();
        QCOMPARE(fifo.append(std::move(value)), dropped);
        if (drainEvery > 0 && (i + 1) % drainEvery == 0) {
            QVERIFY(holdsExpected());
            fifo.dropAll();
            expected.clear();
            QVERIFY(fifo.isEmpty());
        }
    }
    QVERIFY(holdsExpected());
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
    MarkerSample a{QStringLiteral("a"), 1.0};
    QVERIFY(!fifo.append(std::move(a)));
    QVERIFY(!fifo.append(MarkerSample{QStringLiteral("b"), 2.0}));
    QVERIFY(fifo.append(MarkerSample{QStringLiteral("c"), 3.0}));
    QVERIFY(a.text.isEmpty()); // moved in, not copied
    QCOMPARE(fifo.size(), 2);
    QCOMPARE(fifo.at(0).text, QStringLiteral("b"));
    QCOMPARE(fifo.at(0).stamp, 2.0);
    QCOMPARE(fifo.at(1).text, QStringLiteral("c"));
    // Dropping keeps the storage: the next records start again at the front.
    fifo.dropAll();
    QVERIFY(fifo.isEmpty());
    QVERIFY(!fifo.append(MarkerSample{QStringLiteral("d"), 4.0}));
    QCOMPARE(fifo.size(), 1);
    QCOMPARE(fifo.at(0).text, QStringLiteral("d"));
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
