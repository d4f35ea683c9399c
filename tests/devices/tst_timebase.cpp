// The time base against simulated devices whose acquisition time of every sample is known:
// clocks off their nominal rate or drifting, links with jitter, bursts and a held first packet,
// losses, pauses, apps that fall behind and catch up. Every case checks stamps against
// acquisition, the steps between stamps and that they never go backwards.
#include "devices/timebase.h"

#include <QtTest>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr double pi = 3.14159265358979323846;

enum class Link {
    Plain,  // a fixed 0.3 ms
    Jitter, // 0.3 ms plus up to jitter, uniform
    Bursty, // held until the next connection event, every `jitter` seconds
};

struct Device {
    double rate = 250.0;
    int perPacket = 10;
    double clockError = 0.0; // the device runs at rate * (1 + clockError)
    Link link = Link::Plain;
    double jitter = 0.0;
    double heldFirst = 0.0;  // extra delay of the first packet
    int lossEvery = 0;       // every n-th packet lost (0: none)
    int lossRun = 1;         // packets lost each time
    double pauseAt = -1.0;   // device time at which acquisition pauses...
    double pauseFor = 0.0;   // ...for this long, numbering on
    double stallAt = -1.0;   // arrival time (from the start) at which the link stops...
    double stallFor = 0.0;   // ...for this long, holding every packet back (or passing them
    double slowSpeed = 0.0;  // on at this fraction of the pace they come at)...
    double drainSpeed = 0.0; // ...then hands them over this many times faster than they come
    double driftAt = 0.0;    // device time from which the clock changes its rate...
    double driftFor = 0.0;   // ...evenly over this long...
    double driftPpm = 0.0;   // ...by this much (warming up)
    double wanderPpm = 0.0;  // the clock's rate wanders by +- this much...
    double wanderFor = 600;  // ...over a period of this long
    double seconds = 60.0;
};

// The device's clock error at device time t.
double clockErrorAt(const Device& d, double t)
{
    double error = d.clockError;
    if (d.driftFor > 0.0)
        error += d.driftPpm * 1e-6 * std::clamp((t - d.driftAt) / d.driftFor, 0.0, 1.0);
    if (d.wanderPpm != 0.0)
        error += d.wanderPpm * 1e-6 * std::sin(2.0 * pi * t / d.wanderFor);
    return error;
}

struct Outcome {
    std::vector<double> settledErrors; // |stamp - acquisition| from settleAfter on
    double maxStepDeviation = 0.0;     // from settleAfter on, against the real period
    double minStep = 1.0;              // whole run
    double lastRateErrorPpm = 0.0;     // measured against the device's real rate at the end
    double largestLag = 0.0;           // the time base's lag, largest over the run
    double lastLag = 0.0;              // and at the end
    int restarts = 0;
};

// Uniform in [0, 1) from the raw generator, the same on every standard library.
double uniform(std::mt19937& random)
{
    return double(random()) / 4294967296.0;
}

Outcome simulate(const Device& d, double settleAfter, double settleAfterPause = 0.0)
{
    std::mt19937 random(12345);
    const double start = 500.0;
    const long packets = long(d.seconds * d.rate / d.perPacket);
    // Device time of every sample on its own (drifting) clock, pauses left out.
    std::vector<double> deviceTime{0.0};
    while (deviceTime.size() < std::size_t(packets) * std::size_t(d.perPacket) + 1) {
        const double t = deviceTime.back();
        deviceTime.push_back(t + 1.0 / (d.rate * (1.0 + clockErrorAt(d, t))));
    }
    auto acquired = [&](qint64 n) {
        double t = start + deviceTime[std::size_t(n)];
        if (d.pauseAt >= 0.0 && deviceTime[std::size_t(n)] >= d.pauseAt)
            t += d.pauseFor;
        return t;
    };
    TimeBase base(d.rate);
    Outcome out;
    double lastStamp = -1.0;
    double released = 0.0; // when the link handed over the previous packet
    for (long k = 0; k < packets; ++k) {
        if (d.lossEvery > 0 && k % d.lossEvery >= d.lossEvery - d.lossRun)
            continue;
        const qint64 first = qint64(k) * d.perPacket;
        const qint64 last = first + d.perPacket - 1;
        double arrival = acquired(last) + 0.0003;
        if (d.link == Link::Jitter)
            arrival += d.jitter * uniform(random);
        if (d.link == Link::Bursty)
            arrival = 0.0017 + std::ceil((arrival - 0.0017) / d.jitter) * d.jitter;
        if (k == 0)
            arrival += d.heldFirst;
        if (d.stallFor > 0.0) {
            const double stallStart = start + d.stallAt;
            const bool stalled = arrival >= stallStart && arrival < stallStart + d.stallFor;
            if (stalled && d.slowSpeed <= 0.0)
                arrival = stallStart + d.stallFor;
            const double speed = stalled && d.slowSpeed > 0.0 ? d.slowSpeed : d.drainSpeed;
            // A packet (of the device's own pace) at that speed after the one before.
            const double packetPeriod = last >= d.perPacket
                                            ? acquired(last) - acquired(last - d.perPacket)
                                            : d.perPacket / d.rate;
            arrival = std::max(arrival, released + packetPeriod / speed);
            released = arrival;
        }
        base.addPacket(last, arrival);
        out.largestLag = std::max(out.largestLag, base.lag());
        // Samples of lost packets are stamped in their place, before the packet's own.
        qint64 from = first;
        while (d.lossEvery > 0 && from >= d.perPacket
               && (from / d.perPacket - 1) % d.lossEvery >= d.lossEvery - d.lossRun)
            from -= d.perPacket;
        for (qint64 n = from; n <= last; ++n) {
            const double stamp = base.stamp(n);
            const double t = deviceTime[std::size_t(n)];
            const double period = n > 0 ? t - deviceTime[std::size_t(n) - 1] : 0.0;
            const bool afterPause = d.pauseAt >= 0.0 && t >= d.pauseAt;
            const bool settled =
                t >= settleAfter && (!afterPause || t >= d.pauseAt + settleAfterPause);
            if (lastStamp >= 0.0) {
                out.minStep = std::min(out.minStep, stamp - lastStamp);
                const bool pauseStep = afterPause && t < d.pauseAt + settleAfterPause;
                if (settled && !pauseStep)
                    out.maxStepDeviation =
                        std::max(out.maxStepDeviation, std::fabs(stamp - lastStamp - period));
            }
            if (settled)
                out.settledErrors.push_back(std::fabs(stamp - acquired(n)));
            lastStamp = stamp;
        }
    }
    const double lastPeriod = deviceTime.back() - deviceTime[deviceTime.size() - 2];
    out.lastRateErrorPpm = (base.measuredRate() * lastPeriod - 1.0) * 1e6;
    out.lastLag = base.lag();
    out.restarts = base.restarts();
    return out;
}

double percentile(std::vector<double> values, double q)
{
    if (values.empty())
        return 1e9;
    std::sort(values.begin(), values.end());
    return values[std::size_t(q * double(values.size() - 1))];
}

} // namespace

Q_DECLARE_METATYPE(Device)

class TestTimeBase : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void followsTheDeviceClock_data();
    void followsTheDeviceClock();
    void lagIsTheBacklogBehindTheDevice_data();
    void lagIsTheBacklogBehindTheDevice();
    void firstPacketPlacesItsSamplesBeforeItsArrival();
    void nominalRateUntilAPacketsSpan();
    void stampsAskedAgainRepeat();
    void pauseStartsAgainOnTheLine();
    void measuredOnlyAfterASpan();
};

void TestTimeBase::followsTheDeviceClock_data()
{
    QTest::addColumn<Device>("device");
    QTest::addColumn<double>("settleAfter");  // device seconds
    QTest::addColumn<double>("p99Ms");        // bound on |stamp - acquisition| once settled
    QTest::addColumn<double>("stepMs");       // bound on a step's deviation from the period
    QTest::addColumn<double>("ratePpm");      // bound on the final rate error
    QTest::addColumn<int>("restarts");

    auto device = [](double clockError, Link link, double jitter) {
        Device d;
        d.clockError = clockError;
        d.link = link;
        d.jitter = jitter;
        return d;
    };
    // A plain link's only delay is the fixed 0.3 ms, which the hub cannot see.
    QTest::newRow("exact clock") << device(0, Link::Plain, 0) << 1.0 << 0.31 << 0.001 << 1.0
                                 << 0;
    QTest::newRow("+1000 ppm") << device(1e-3, Link::Plain, 0) << 5.0 << 0.31 << 0.001 << 1.0
                               << 0;
    QTest::newRow("-1000 ppm") << device(-1e-3, Link::Plain, 0) << 5.0 << 0.31 << 0.001 << 1.0
                               << 0;
    QTest::newRow("+1 %") << device(1e-2, Link::Plain, 0) << 10.0 << 0.31 << 0.001 << 1.0 << 0;
    QTest::newRow("-1 %") << device(-1e-2, Link::Plain, 0) << 10.0 << 0.31 << 0.001 << 1.0 << 0;
    QTest::newRow("+2.5 %, 512 Hz, 16 per packet") << [] {
        Device d;
        d.rate = 512;
        d.perPacket = 16;
        d.clockError = 0.025;
        return d;
    }() << 10.0 << 0.31 << 0.001 << 1.0 << 0;
    QTest::newRow("jitter 10 ms, +1000 ppm") << device(1e-3, Link::Jitter, 0.010) << 30.0 << 2.0
                                             << 0.05 << 50.0 << 0;
    for (double interval : {0.0075, 0.030, 0.050}) {
        for (double error : {1e-3, -1e-2}) {
            QTest::addRow("bursty %.1f ms, %+g ppm", interval * 1e3, error * 1e6)
                << device(error, Link::Bursty, interval) << 30.0 << 5.0 << 0.05 << 100.0 << 0;
        }
    }
    Device held = device(-4e-4, Link::Bursty, 0.045);
    held.heldFirst = 0.080;
    QTest::newRow("first packet held 80 ms, 45 ms events, -400 ppm")
        << held << 30.0 << 5.0 << 0.05 << 100.0 << 0;
    held.link = Link::Plain;
    held.clockError = 0.01;
    QTest::newRow("first packet held 80 ms, plain, +1 %") << held << 15.0 << 0.31 << 0.001 << 1.0
                                                          << 0;
    Device lossy = device(1e-3, Link::Jitter, 0.005);
    lossy.lossEvery = 7;
    QTest::newRow("every 7th packet lost") << lossy << 30.0 << 2.0 << 0.05 << 50.0 << 0;
    lossy.lossEvery = 400;
    lossy.lossRun = 125; // 5 s of every 16 s lost
    QTest::newRow("5 s without packets, device clock on") << lossy << 30.0 << 2.0 << 0.05 << 50.0
                                                          << 0;
    // A link or sender that stalls and then hands over its backlog: every held packet arrives
    // late, but the device never paused; the line stands and so do the stamps.
    for (double stall : {2.4, 10.0}) {
        for (double drain : {1000.0, 1.5}) {
            Device stalled = device(1e-3, Link::Jitter, 0.002);
            stalled.stallAt = 40.0;
            stalled.stallFor = stall;
            stalled.drainSpeed = drain;
            stalled.seconds = 90.0;
            QTest::addRow("link stalls %.1f s, backlog handed over %gx as fast", stall, drain)
                << stalled << 30.0 << 2.0 << 0.05 << 50.0 << 0;
        }
    }
    // The same right after the first packet: the backlog makes up much of the fit for a while,
    // and the line is learnt from the packets after it, not frozen as it was.
    for (double error : {1e-2, -1e-2}) {
        Device early = device(error, Link::Jitter, 0.002);
        early.stallAt = 0.05;
        early.stallFor = 3.0;
        early.drainSpeed = 1000.0;
        QTest::addRow("link stalls 3 s after the first packet, %+g ppm", error * 1e6)
            << early << 15.0 << 2.0 << 0.05 << 50.0 << 0;
    }
    // A sender that falls behind (a busy phone) for a while, then catches up: its packets
    // grow later and later, which is no pause either.
    for (double slow : {0.9, 0.95}) {
        Device behind = device(-1e-3, Link::Jitter, 0.002);
        behind.stallAt = 40.0;
        behind.stallFor = 10.0;
        behind.slowSpeed = slow;
        behind.drainSpeed = 1000.0;
        behind.seconds = 120.0;
        QTest::addRow("sender at %g of the pace for 10 s, then catches up", slow)
            << behind << 30.0 << 2.0 << 0.05 << 50.0 << 0;
    }
    // An app the OS holds back falls behind the device for tens of seconds (each packet
    // leaves later than the one before, a few percent of the pace), then hands its backlog
    // over at 1.5 times the pace until it is on time: delay, not rate, from the first late
    // packet to the last. On a quiet link and on one with 2 ms of jitter.
    struct Pace {
        double pace;
        double seconds;
    };
    for (const Pace& p : {Pace{0.95, 10.0}, Pace{0.98, 60.0}, Pace{0.93, 35.0}, Pace{0.90, 20.0}}) {
        for (const double jitter : {0.0, 0.002}) {
            Device app = device(-3e-4, jitter > 0.0 ? Link::Jitter : Link::Plain, jitter);
            app.stallAt = 10.0;
            app.stallFor = p.seconds;
            app.slowSpeed = p.pace;
            app.drainSpeed = 1.5;
            app.seconds = 90.0;
            QTest::addRow("app at %g of the pace for %g s, then 1.5x, jitter %g ms", p.pace,
                          p.seconds, jitter * 1e3)
                << app << 5.0 << 2.0 << 0.1 << (jitter > 0.0 ? 20.0 : 2.0) << 0;
        }
    }
    Device stays = device(-3e-4, Link::Plain, 0.0);
    stays.stallAt = 10.0;
    stays.stallFor = 20.0;
    stays.slowSpeed = 0.95;
    stays.drainSpeed = 1.0;
    stays.seconds = 600.0;
    QTest::newRow("app falls 1 s behind and stays behind for 10 minutes")
        << stays << 5.0 << 2.0 << 0.1 << 2.0 << 0;
    // A clock that changes its rate as fast as a clock can (1000 ppm in a minute, warming
    // up), or wanders by +-50 ppm over 10 minutes, is followed. The warming runs go on for a
    // minute after it, so the rate they end with is measured on a steady clock.
    for (const double ppm : {1000.0, -1000.0}) {
        for (const double jitter : {0.0, 0.002}) {
            Device warming = device(-3e-4, jitter > 0.0 ? Link::Jitter : Link::Plain, jitter);
            warming.driftAt = 10.0;
            warming.driftFor = 60.0;
            warming.driftPpm = ppm;
            warming.seconds = 150.0;
            QTest::addRow("clock warming up, %+g ppm in a minute, jitter %g ms", ppm,
                          jitter * 1e3)
                << warming << 5.0 << 2.0 << 0.05 << (jitter > 0.0 ? 20.0 : 2.0) << 0;
        }
    }
    for (const double jitter : {0.0, 0.002}) {
        Device wandering = device(-3e-4, jitter > 0.0 ? Link::Jitter : Link::Plain, jitter);
        wandering.wanderPpm = 50.0;
        wandering.seconds = 600.0;
        QTest::addRow("clock wandering +-50 ppm over 10 minutes, jitter %g ms", jitter * 1e3)
            << wandering << 5.0 << 2.0 << 0.05 << 20.0 << 0;
    }
}

void TestTimeBase::followsTheDeviceClock()
{
    QFETCH(Device, device);
    QFETCH(double, settleAfter);
    QFETCH(double, p99Ms);
    QFETCH(double, stepMs);
    QFETCH(double, ratePpm);
    QFETCH(int, restarts);

    const Outcome out = simulate(device, settleAfter);
    QVERIFY2(out.minStep > 0.0, qPrintable(QString::number(out.minStep)));
    const double p99 = percentile(out.settledErrors, 0.99) * 1e3;
    QVERIFY2(p99 <= p99Ms, qPrintable(QStringLiteral("p99 %1 ms").arg(p99)));
    QVERIFY2(out.maxStepDeviation * 1e3 <= stepMs,
             qPrintable(QStringLiteral("step %1 ms").arg(out.maxStepDeviation * 1e3)));
    QVERIFY2(std::fabs(out.lastRateErrorPpm) <= ratePpm,
             qPrintable(QStringLiteral("rate %1 ppm").arg(out.lastRateErrorPpm)));
    QCOMPARE(out.restarts, restarts);
}

void TestTimeBase::lagIsTheBacklogBehindTheDevice_data()
{
    QTest::addColumn<Device>("device");
    QTest::addColumn<double>("largest"); // seconds, the largest lag over the run...
    QTest::addColumn<double>("last");    // ...and the lag at its end
    QTest::addColumn<double>("within");  // seconds either way

    Device quiet;
    quiet.clockError = -3e-4;
    QTest::newRow("quiet link") << quiet << 0.0 << 0.0 << 0.001;
    Device jitter = quiet;
    jitter.link = Link::Jitter;
    jitter.jitter = 0.010;
    QTest::newRow("10 ms of jitter") << jitter << 0.005 << 0.005 << 0.006;
    Device stalled = jitter;
    stalled.jitter = 0.002;
    stalled.stallAt = 30.0;
    stalled.stallFor = 2.4;
    stalled.drainSpeed = 1000.0;
    QTest::newRow("link stalls 2.4 s") << stalled << 2.4 << 0.0 << 0.01;
    struct Pace {
        double pace;
        double seconds;
        double drain;
    };
    // The app's backlog: while the device takes `seconds` of samples, the app sends them over
    // seconds / pace.
    for (const Pace& p : {Pace{0.98, 60.0, 1.5}, Pace{0.90, 20.0, 1.5}, Pace{0.95, 20.0, 1.0}}) {
        Device app = quiet;
        app.stallAt = 10.0;
        app.stallFor = p.seconds;
        app.slowSpeed = p.pace;
        app.drainSpeed = p.drain;
        app.seconds = 90.0;
        const double backlog = p.seconds / p.pace - p.seconds;
        QTest::addRow("app at %g of the pace for %g s, then %gx", p.pace, p.seconds, p.drain)
            << app << backlog << (p.drain > 1.0 ? 0.0 : backlog) << 0.01;
    }
}

void TestTimeBase::lagIsTheBacklogBehindTheDevice()
{
    QFETCH(Device, device);
    QFETCH(double, largest);
    QFETCH(double, last);
    QFETCH(double, within);

    const Outcome out = simulate(device, 5.0);
    QVERIFY2(std::fabs(out.largestLag - largest) <= within,
             qPrintable(QStringLiteral("largest lag %1 s").arg(out.largestLag)));
    QVERIFY2(std::fabs(out.lastLag - last) <= within,
             qPrintable(QStringLiteral("last lag %1 s").arg(out.lastLag)));
}

void TestTimeBase::firstPacketPlacesItsSamplesBeforeItsArrival()
{
    // 250 Hz, 10 per packet: the last sample is taken as the packet leaves, the first 36 ms
    // earlier; no packet length of lateness.
    TimeBase base(250.0);
    base.addPacket(9, 100.0);
    QCOMPARE(base.stamp(0), 100.0 - 9 * 0.004);
    QCOMPARE(base.stamp(9), 100.0);
    QCOMPARE(base.measuredRate(), 250.0);
    QCOMPARE(base.clockErrorPpm(), 0.0);
}

void TestTimeBase::nominalRateUntilAPacketsSpan()
{
    // Two packets 0.4 s apart that say +2 %: too short a span to believe all of it; the
    // nominal rate still weighs in.
    TimeBase base(250.0);
    base.addPacket(9, 10.0);
    base.addPacket(109, 10.0 + 100 * 0.004 / 1.02);
    QVERIFY2(base.clockErrorPpm() > 15000.0 && base.clockErrorPpm() < 19900.0,
             qPrintable(QString::number(base.clockErrorPpm())));
    QVERIFY(!base.rateMeasured());
    // Two packets of one quarter second: the earlier arrival is the one point; no slope yet.
    TimeBase near(250.0);
    near.addPacket(9, 10.0);
    near.addPacket(19, 10.0 + 10 * 0.004 / 1.02);
    QCOMPARE(near.clockErrorPpm(), 0.0);
}

void TestTimeBase::stampsAskedAgainRepeat()
{
    TimeBase base(100.0);
    base.addPacket(4, 1.0);
    const double fourth = base.stamp(4);
    QCOMPARE(base.stamp(4), fourth);
    QCOMPARE(base.stamp(3), fourth); // never backwards
    QCOMPARE(base.stamp(5), fourth + 0.01);
}

void TestTimeBase::pauseStartsAgainOnTheLine()
{
    // The device stops acquiring for 3 s at 20 s and goes on numbering where it stopped: its
    // packets now all arrive 3 s later than the line. After pauseWindow the fit starts again
    // and stamps jump forward onto the new line, once.
    Device d;
    d.clockError = 1e-3;
    d.link = Link::Jitter;
    d.jitter = 0.004;
    d.pauseAt = 20.0;
    d.pauseFor = 3.0;
    d.seconds = 60.0;
    const Outcome out = simulate(d, 5.0, 10.0);
    QVERIFY(out.minStep > 0.0);
    QCOMPARE(out.restarts, 2); // the fit, then the stamps
    const double p99 = percentile(out.settledErrors, 0.99) * 1e3;
    QVERIFY2(p99 <= 2.0, qPrintable(QStringLiteral("p99 %1 ms").arg(p99)));
    QVERIFY2(out.maxStepDeviation * 1e3 <= 0.05,
             qPrintable(QStringLiteral("step %1 ms").arg(out.maxStepDeviation * 1e3)));
}

void TestTimeBase::measuredOnlyAfterASpan()
{
    TimeBase base(100.0);
    const double period = 1.0 / (100.0 * 1.003);
    bool measuredAt9 = true;
    for (qint64 k = 0; k < 1200; ++k) {
        base.addPacket(k * 10 + 9, 5.0 + double(k * 10 + 9) * period);
        if (k == 89)
            measuredAt9 = base.rateMeasured();
    }
    QVERIFY(!measuredAt9); // 9 s of device time
    QVERIFY(base.rateMeasured());
    QVERIFY2(std::fabs(base.clockErrorPpm() - 3000.0) < 1.0,
             qPrintable(QString::number(base.clockErrorPpm())));
    QVERIFY2(std::fabs(base.measuredRate() - 100.3) < 1e-4,
             qPrintable(QString::number(base.measuredRate())));
}

QTEST_GUILESS_MAIN(TestTimeBase)
#include "tst_timebase.moc"
