#include "relay/liveness.h"

#include <QtTest>

using std::chrono::milliseconds;

Q_DECLARE_METATYPE(LivenessAction)

// The liveness rule, judged at one interval's end for one client.
class TestLiveness : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void rule_data();
    void rule();
    void kernelProgress_data();
    void kernelProgress();
    void silentClientIsDroppedWithinOneIntervalPastTheTimeout_data();
    void silentClientIsDroppedWithinOneIntervalPastTheTimeout();
};

void TestLiveness::rule_data()
{
    QTest::addColumn<int>("intervalMs");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<int>("nowMs");
    QTest::addColumn<int>("lastHeardMs");
    QTest::addColumn<bool>("heardSince");
    QTest::addColumn<int>("sinceLastCheckMs");
    QTest::addColumn<LivenessAction>("action");
    QTest::addColumn<int>("newLastHeardMs");

    const auto none = LivenessAction::None;
    const auto ping = LivenessAction::Ping;
    const auto drop = LivenessAction::Drop;
    // Columns: interval, timeout, now, last heard, heard since, since the last check; action,
    // new last heard. A client heard during the interval needs no ping, whatever came before.
    QTest::newRow("heard: no ping, heard now")
        << 5000 << 20000 << 10000 << 5000 << true << 5000 << none << 10000;
    QTest::newRow("heard after a long silence")
        << 5000 << 20000 << 90000 << 0 << true << 5000 << none << 90000;
    // Quiet for an interval: pinged, last heard unchanged.
    QTest::newRow("quiet one interval: ping")
        << 5000 << 20000 << 10000 << 5000 << false << 5000 << ping << 5000;
    QTest::newRow("quiet just short of the timeout: ping")
        << 5000 << 20000 << 24999 << 5000 << false << 5000 << ping << 5000;
    QTest::newRow("silent for the timeout: drop")
        << 5000 << 20000 << 25000 << 5000 << false << 5000 << drop << 5000;
    QTest::newRow("silent past the timeout: drop")
        << 5000 << 20000 << 31000 << 5000 << false << 5000 << drop << 5000;
    // Short test settings behave the same.
    QTest::newRow("short: ping") << 1000 << 3000 << 2000 << 0 << false << 1000 << ping << 0;
    QTest::newRow("short: drop") << 1000 << 3000 << 3000 << 0 << false << 1000 << drop << 0;
    QTest::newRow("short: heard at the last moment")
        << 1000 << 3000 << 3000 << 0 << true << 1000 << none << 3000;
    // The relay's loop was held up: what the last check lies further back than an interval is
    // time nobody was read, not the client's silence.
    QTest::newRow("loop held up 2.5 s: no drop yet")
        << 1000 << 3000 << 4500 << 0 << false << 3500 << ping << 2500;
    QTest::newRow("loop held up longer than the timeout: no drop")
        << 1000 << 3000 << 10000 << 2000 << false << 8000 << ping << 9000;
    QTest::newRow("held up, but silent long before: drop")
        << 1000 << 3000 << 10000 << 0 << false << 2000 << drop << 1000;
    QTest::newRow("a check a little late: counted in the client's favour")
        << 1000 << 3000 << 3049 << 0 << false << 1050 << ping << 50;
    QTest::newRow("held up, heard: no ping")
        << 1000 << 3000 << 10000 << 0 << true << 9000 << none << 10000;
}

void TestLiveness::rule()
{
    QFETCH(int, intervalMs);
    QFETCH(int, timeoutMs);
    QFETCH(int, nowMs);
    QFETCH(int, lastHeardMs);
    QFETCH(bool, heardSince);
    QFETCH(int, sinceLastCheckMs);
    QFETCH(LivenessAction, action);
    QFETCH(int, newLastHeardMs);
    const LivenessTimes times{milliseconds(intervalMs), milliseconds(timeoutMs)};
    const LivenessVerdict verdict = judgeLiveness(milliseconds(nowMs), milliseconds(lastHeardMs),
                                                  heardSince, milliseconds(sinceLastCheckMs),
                                                  times);
    QCOMPARE(verdict.action, action);
    QCOMPARE(verdict.lastHeard.count(), qint64(newLastHeardMs));
}

void TestLiveness::kernelProgress_data()
{
    QTest::addColumn<quint64>("ackedBefore");
    QTest::addColumn<quint64>("queuedBefore");
    QTest::addColumn<quint64>("ackedNow");
    QTest::addColumn<quint64>("queuedNow");
    QTest::addColumn<bool>("read");

    QTest::newRow("backlog shrinking") << 1000ull << 5000ull << 3000ull << 3000ull << true;
    QTest::newRow("backlog read while more was queued")
        << 1000ull << 5000ull << 1500ull << 90000ull << true;
    QTest::newRow("backlog read to the end") << 1000ull << 5000ull << 6000ull << 0ull << true;
    QTest::newRow("backlog standing still: a stopped reader")
        << 1000ull << 5000ull << 1000ull << 5000ull << false;
    QTest::newRow("standing still while more is queued")
        << 1000ull << 5000ull << 1000ull << 9000ull << false;
    // A ping sent to a stopped peer is acknowledged by its kernel at once: nothing was queued
    // at the last interval's end, so that is no sign of a reader.
    QTest::newRow("nothing queued, a ping acknowledged") << 1000ull << 0ull << 1006ull << 0ull
                                                         << false;
    QTest::newRow("nothing at all") << 0ull << 0ull << 0ull << 0ull << false;
}

void TestLiveness::kernelProgress()
{
    QFETCH(quint64, ackedBefore);
    QFETCH(quint64, queuedBefore);
    QFETCH(quint64, ackedNow);
    QFETCH(quint64, queuedNow);
    QFETCH(bool, read);
    QCOMPARE(readWhileQueued(TcpProgress{ackedBefore, queuedBefore},
                             TcpProgress{ackedNow, queuedNow}),
             read);
}

void TestLiveness::silentClientIsDroppedWithinOneIntervalPastTheTimeout_data()
{
    QTest::addColumn<int>("intervalMs");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<int>("lastFrameMs"); // between two interval ends
    QTest::newRow("defaults, frame right after a tick") << 5000 << 20000 << 1;
    QTest::newRow("defaults, frame right before a tick") << 5000 << 20000 << 4999;
    QTest::newRow("short, frame mid-interval") << 1000 << 3000 << 500;
    QTest::newRow("timeout not a multiple") << 5000 << 12000 << 2500;
}

// Ticks every interval from 0; the client sends one frame at lastFrameMs and then nothing. It
// is pinged at every tick until dropped, and dropped after at least the timeout and less than
// the timeout rounded up to whole intervals plus one interval of real silence.
void TestLiveness::silentClientIsDroppedWithinOneIntervalPastTheTimeout()
{
    QFETCH(int, intervalMs);
    QFETCH(int, timeoutMs);
    QFETCH(int, lastFrameMs);
    const LivenessTimes times{milliseconds(intervalMs), milliseconds(timeoutMs)};
    milliseconds lastHeard{0};
    int pings = 0;
    for (int tick = intervalMs;; tick += intervalMs) {
        const bool heard = tick - intervalMs < lastFrameMs && lastFrameMs <= tick;
        const LivenessVerdict verdict =
            judgeLiveness(milliseconds(tick), lastHeard, heard, milliseconds(intervalMs), times);
        lastHeard = verdict.lastHeard;
        if (verdict.action == LivenessAction::Ping)
            ++pings;
        if (verdict.action != LivenessAction::Drop)
            continue;
        const int silence = tick - lastFrameMs;
        QVERIFY2(silence >= timeoutMs, qPrintable(QString::number(silence)));
        const int wholeIntervals = (timeoutMs + intervalMs - 1) / intervalMs;
        QVERIFY2(silence < (wholeIntervals + 1) * intervalMs,
                 qPrintable(QString::number(silence)));
        QVERIFY(pings >= timeoutMs / intervalMs - 1);
        return;
    }
}

QTEST_APPLESS_MAIN(TestLiveness)
#include "tst_liveness.moc"
