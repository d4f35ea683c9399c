#include "net/refusallog.h"

#include <QtTest>

// Which refusals are logged: the first per address, then one a minute with the count of those
// left out; bounded in the addresses it remembers.
class TestRefusalLog : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void oncePerAddressAndMinute();
    void addressesAreBounded();
};

using namespace std::chrono_literals;

void TestRefusalLog::oncePerAddressAndMinute()
{
    RefusalLog log;
    const RefusalLog::Clock::time_point t0{};
    int suppressed = -1;
    QVERIFY(log.shouldLog(QStringLiteral("10.0.0.1"), t0, &suppressed));
    QCOMPARE(suppressed, 0);
    QVERIFY(!log.shouldLog(QStringLiteral("10.0.0.1"), t0 + 1s, &suppressed));
    QVERIFY(!log.shouldLog(QStringLiteral("10.0.0.1"), t0 + 59s, &suppressed));
    QVERIFY(log.shouldLog(QStringLiteral("10.0.0.2"), t0 + 30s, &suppressed));
    QCOMPARE(suppressed, 0);
    QVERIFY(log.shouldLog(QStringLiteral("10.0.0.1"), t0 + 60s, &suppressed));
    QCOMPARE(suppressed, 2);
    QVERIFY(!log.shouldLog(QStringLiteral("10.0.0.1"), t0 + 61s, &suppressed));
    QVERIFY(log.shouldLog(QStringLiteral("10.0.0.1"), t0 + 121s, &suppressed));
    QCOMPARE(suppressed, 1);
}

void TestRefusalLog::addressesAreBounded()
{
    RefusalLog log;
    const RefusalLog::Clock::time_point t0{};
    int suppressed = 0;
    for (int i = 0; i < RefusalLog::maxAddresses; ++i)
        QVERIFY(log.shouldLog(QString::number(i), t0, &suppressed));
    QCOMPARE(log.addressCount(), RefusalLog::maxAddresses);
    QVERIFY(!log.shouldLog(QStringLiteral("one too many"), t0 + 1s, &suppressed));
    QCOMPARE(log.addressCount(), RefusalLog::maxAddresses);
    // Once the first ones are a minute old they are forgotten and make room.
    QVERIFY(log.shouldLog(QStringLiteral("one too many"), t0 + 60s, &suppressed));
    QCOMPARE(log.addressCount(), 1);
}

QTEST_GUILESS_MAIN(TestRefusalLog)
#include "tst_refusallog.moc"
