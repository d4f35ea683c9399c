#include "devices/signalchecker.h"
#include "devices/signalchecks.h"

#include <QtTest>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

// A channel's value at time t (seconds) and sample index n.
using Signal = std::function<double(double t, int n)>;
Q_DECLARE_METATYPE(Signal)
Q_DECLARE_METATYPE(ConverterRange)

namespace {

// A 24-bit converter at 0.02 units a step: +-167772 units.
const ConverterRange range24 = converterRange(24, 0.02);
// A 16-bit converter at 0.05 units a step: +-1638.4 units, small enough for hum to reach.
const ConverterRange range16 = converterRange(16, 0.05);

double sine(double amplitude, double hz, double t, double phase = 0.0)
{
    return amplitude * std::sin(2.0 * M_PI * hz * t + phase);
}

// What a converter reports: its value rounded to a step and held within its range.
double converted(double value, double step, ConverterRange range)
{
    return std::clamp(std::round(value / step) * step, range.low, range.high);
}

// Seconds of `signal` fed to a fresh checker in packets of 10 samples, as the decoder hands
// them over (single precision); returns the channel's verdict.
ChannelCheck checkOf(const Signal& signal, int rate, ConverterRange range, int seconds = 5,
                     const SignalCheckSettings& settings = {})
{
    SignalChecker checker;
    checker.configure(1, rate, range, settings);
    std::vector<float> packet(10);
    const int samples = seconds * rate;
    for (int n = 0; n < samples; n += 10) {
        const int count = std::min(10, samples - n);
        for (int k = 0; k < count; ++k)
            packet[std::size_t(k)] = float(signal(double(n + k) / rate, n + k));
        checker.append(packet.data(), count, 1);
    }
    return checker.checks().value(0);
}

} // namespace

class TestSignalChecks : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void checksOfSignals_data();
    void checksOfSignals();
    void converterRanges_data();
    void converterRanges();
    void mainsBinsFitTheRate_data();
    void mainsBinsFitTheRate();
    void goertzelGivesTheMeanSquareOfASine();
    void windowSlidesByWholeSeconds();
    void clearStartsAfresh();
    void channelsTheBlockLacksReadAsZero();
    void howSamplesAreSplitChangesNothing_data();
    void howSamplesAreSplitChangesNothing();
    void aChannelsPlaceChangesNothing();
    void settingsMoveTheThresholds_data();
    void settingsMoveTheThresholds();
    void words_data();
    void words();
};

// Each check over synthetic signals at the rates devices use: the level (RMS about the mean,
// within 2 %), the flags, and which mains frequency stands out.
void TestSignalChecks::checksOfSignals_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<Signal>("signal");
    QTest::addColumn<ConverterRange>("range");
    QTest::addColumn<double>("rms"); // -1: not checked
    QTest::addColumn<int>("flags");
    QTest::addColumn<int>("mainsHz"); // 0: not checked

    const double alphaRms = 50.0 / std::sqrt(2.0);
    const double humRms = 20.0 / std::sqrt(2.0);
    for (int rate : {250, 500, 1000, 2048}) {
        const QByteArray at = " at " + QByteArray::number(rate) + " Hz";
        const double step = 0.02;
        QTest::newRow("10 Hz sine of 50 uV" + at)
            << rate << Signal([=](double t, int) { return converted(sine(50, 10, t), step, range24); })
            << range24 << alphaRms << 0 << 0;
        QTest::newRow("the same plus 50 Hz hum of 20 uV" + at)
            << rate
            << Signal([=](double t, int) {
                   return converted(sine(50, 10, t) + sine(20, 50, t, 0.3), step, range24);
               })
            << range24 << std::hypot(alphaRms, humRms) << int(MainsFlag) << 50;
        QTest::newRow("the same plus 60 Hz hum of 20 uV" + at)
            << rate
            << Signal([=](double t, int) {
                   return converted(sine(50, 10, t) + sine(20, 60, t, 1.1), step, range24);
               })
            << range24 << std::hypot(alphaRms, humRms) << int(MainsFlag) << 60;
        QTest::newRow("60 Hz hum with its harmonics, 0.2 Hz off" + at)
            << rate
            << Signal([=](double t, int) {
                   // Only harmonics the device's filters pass (below half its rate).
                   const double third = rate > 400 ? sine(3, 180.6, t) : 0.0;
                   return converted(sine(8, 60.2, t) + sine(4, 120.4, t) + third, step, range24);
               })
            << range24 << -1.0 << int(MainsFlag) << 60;
        QTest::newRow("a flat channel" + at)
            << rate << Signal([=](double, int) { return converted(1234.5, step, range24); })
            << range24 << 0.0 << int(FlatFlag) << 0;
        QTest::newRow("a channel stuck at the converter's limit" + at)
            << rate << Signal([=](double, int) { return range24.high; }) << range24 << 0.0
            << int(FlatFlag | SaturatedFlag) << 0;
        // Driven past both limits at 1 Hz: its harmonics are odd, so none is a mains line.
        QTest::newRow("a sine clipping at both limits" + at)
            << rate
            << Signal([=](double t, int) { return converted(sine(3e5, 1, t), step, range24); })
            << range24 << -1.0 << int(SaturatedFlag) << 0;
        // Hum of 60 uV on an offset near the top of a 16-bit range: its crests are cut off.
        QTest::newRow("hum clipping at the converter's limit" + at)
            << rate
            << Signal([=](double t, int) {
                   return converted(1610.0 + sine(60, 50, t), 0.05, range16);
               })
            << range16 << -1.0 << int(SaturatedFlag | MainsFlag) << 50;
        auto noise = std::make_shared<std::mt19937>(rate);
        auto gauss = std::make_shared<std::normal_distribution<double>>(0.0, 5.0);
        QTest::newRow("noise of 5 uV RMS" + at)
            << rate << Signal([=](double, int) { return converted((*gauss)(*noise), step, range24); })
            << range24 << 5.0 << 0 << 0;
        QTest::newRow("sine on a DC offset of 100 mV" + at)
            << rate
            << Signal([=](double t, int) {
                   return converted(1e5 + sine(50, 10, t), step, range24);
               })
            << range24 << alphaRms << 0 << 0;
        QTest::newRow("a clipping sine of an unknown converter" + at)
            << rate << Signal([=](double t, int) { return std::clamp(sine(300, 13, t), -200.0, 200.0); })
            << ConverterRange() << -1.0 << 0 << 0;
    }
    QTest::newRow("a rate too low for mains")
        << 100 << Signal([](double t, int) { return sine(20, 10, t); })
        << range24 << 20 / std::sqrt(2.0) << 0 << 0;
}

void TestSignalChecks::checksOfSignals()
{
    QFETCH(int, rate);
    QFETCH(Signal, signal);
    QFETCH(ConverterRange, range);
    QFETCH(double, rms);
    QFETCH(int, flags);
    QFETCH(int, mainsHz);

    const ChannelCheck check = checkOf(signal, rate, range);
    QVERIFY(check.known);
    if (rms >= 0)
        QVERIFY2(std::abs(check.rms - rms) <= 0.02 * rms + 0.01,
                 qPrintable(QStringLiteral("rms %1, expected %2").arg(check.rms).arg(rms)));
    QCOMPARE(flagNames(check.flags), flagNames(flags));
    if (mainsHz != 0)
        QCOMPARE(check.mainsHz, mainsHz);
    // Hum stands out of its band; noise spreads evenly over it (a clean periodic signal may
    // leave a share of almost nothing, which its hum level keeps from counting).
    if (flags & MainsFlag)
        QVERIFY2(check.mainsShare >= 0.8, qPrintable(QString::number(check.mainsShare)));
    if (QByteArray(QTest::currentDataTag()).startsWith("noise"))
        QVERIFY2(check.mainsShare < 0.4, qPrintable(QString::number(check.mainsShare)));
    QCOMPARE(check.saturatedShare < 0, !range.known());
    QCOMPARE(check.mainsHz == 0, rate < 106);
}

void TestSignalChecks::converterRanges_data()
{
    QTest::addColumn<int>("bits");
    QTest::addColumn<double>("scale");
    QTest::addColumn<double>("low");
    QTest::addColumn<double>("high");
    QTest::newRow("24 bits") << 24 << 0.5 << -4194304.0 << 4194303.5;
    QTest::newRow("16 bits") << 16 << 1.0 << -32768.0 << 32767.0;
    QTest::newRow("8 bits: the top is 127 steps, not 128") << 8 << 2.0 << -256.0 << 254.0;
    QTest::newRow("a negative scale swaps the ends") << 8 << -1.0 << -127.0 << 128.0;
    QTest::newRow("no scale") << 24 << 0.0 << 0.0 << 0.0;
    QTest::newRow("a scale that is not finite") << 24 << qInf() << 0.0 << 0.0;
    QTest::newRow("no bits") << 0 << 1.0 << 0.0 << 0.0;
}

void TestSignalChecks::converterRanges()
{
    QFETCH(int, bits);
    QFETCH(double, scale);
    QFETCH(double, low);
    QFETCH(double, high);
    const ConverterRange range = converterRange(bits, scale);
    QCOMPARE(range.low, low);
    QCOMPARE(range.high, high);
    QCOMPARE(range.known(), low < high);
    QCOMPARE(range.fullScale(), std::max(std::abs(low), std::abs(high)));
}

void TestSignalChecks::mainsBinsFitTheRate_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<QList<double>>("lines"); // the line bins, in order
    QTest::newRow("100 Hz: none") << 100 << QList<double>{};
    QTest::newRow("110 Hz: 50 Hz only") << 110 << QList<double>{50};
    QTest::newRow("250 Hz") << 250 << QList<double>{50, 100, 60, 120};
    QTest::newRow("366 Hz: 180 Hz band reaches half the rate") << 366
                                                                << QList<double>{50, 100, 150, 60, 120};
    QTest::newRow("1000 Hz") << 1000 << QList<double>{50, 100, 150, 60, 120, 180};
}

void TestSignalChecks::mainsBinsFitTheRate()
{
    QFETCH(int, rate);
    QFETCH(QList<double>, lines);
    QList<double> found;
    const std::vector<MainsBin> bins = mainsBins(rate);
    for (std::size_t i = 0; i < bins.size(); ++i) {
        if (!bins[i].line)
            continue;
        found << bins[i].hz;
        // Each line is followed by its band: 2 and 3 Hz either side.
        QVERIFY(i + 4 < bins.size());
        QCOMPARE(bins[i + 1], (MainsBin{bins[i].hz - 2, bins[i].mains, false}));
        QCOMPARE(bins[i + 4], (MainsBin{bins[i].hz + 3, bins[i].mains, false}));
        QVERIFY(bins[i + 4].hz < rate / 2.0);
    }
    QCOMPARE(found, lines);
}

void TestSignalChecks::goertzelGivesTheMeanSquareOfASine()
{
    // 3 units at 50 Hz over one second at 1000 Hz: A^2 / 2 = 4.5; 1 Hz off the bin: nothing.
    for (double hz : {50.0, 51.0}) {
        const double k = 2.0 * std::cos(2.0 * M_PI * 50.0 / 1000.0);
        double s1 = 0.0;
        double s2 = 0.0;
        for (int n = 0; n < 1000; ++n) {
            const double s0 = sine(3, hz, n / 1000.0) + k * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double meanSquare = goertzelMeanSquare(s1, s2, k, 1000);
        QVERIFY2(std::abs(meanSquare - (hz == 50.0 ? 4.5 : 0.0)) < 1e-6,
                 qPrintable(QString::number(meanSquare)));
    }
    QCOMPARE(goertzelMeanSquare(1.0, 1.0, 1.0, 0), 0.0);
}

// Verdicts change as whole seconds complete, and a second leaves the window windowSeconds
// seconds later.
void TestSignalChecks::windowSlidesByWholeSeconds()
{
    SignalCheckSettings settings;
    settings.windowSeconds = 2;
    SignalChecker checker;
    checker.configure(1, 100, range24, settings);
    QCOMPARE(checker.blockLength(), 100);
    std::vector<float> flat(99, 7.0f);
    checker.append(flat.data(), 99, 1);
    QVERIFY(!checker.checks().at(0).known); // not yet a whole second
    const float one = 7.0f;
    checker.append(&one, 1, 1);
    QVERIFY(checker.checks().at(0).known);
    QCOMPARE(checker.checks().at(0).flags, int(FlatFlag));
    // A second that moves: the window (two seconds) is no longer flat.
    std::vector<float> moving(100);
    for (int n = 0; n < 100; ++n)
        moving[std::size_t(n)] = float(7.0 + sine(10, 5, n / 100.0));
    checker.append(moving.data(), 100, 1);
    QCOMPARE(checker.checks().at(0).flags, 0);
    checker.append(flat.data(), 99, 1);
    checker.append(&one, 1, 1);
    QCOMPARE(checker.checks().at(0).flags, 0); // the moving second is still in the window
    checker.append(flat.data(), 99, 1);
    checker.append(&one, 1, 1);
    QCOMPARE(checker.checks().at(0).flags, int(FlatFlag)); // now it left
}

void TestSignalChecks::clearStartsAfresh()
{
    SignalChecker checker;
    checker.configure(2, 100, range24, {});
    std::vector<float> block(200, 1.0f);
    checker.append(block.data(), 100, 2);
    QVERIFY(checker.checks().at(1).known);
    checker.clear();
    QCOMPARE(checker.checks().size(), 2);
    QVERIFY(!checker.checks().at(0).known && !checker.checks().at(1).known);
    checker.append(block.data(), 50, 2);
    QVERIFY(!checker.checks().at(0).known); // the half second before clear() is gone too
}

void TestSignalChecks::channelsTheBlockLacksReadAsZero()
{
    SignalChecker checker;
    checker.configure(3, 100, range24, {});
    std::vector<double> samples(200);
    for (int n = 0; n < 100; ++n) {
        samples[std::size_t(2 * n)] = sine(10, 5, n / 100.0);
        samples[std::size_t(2 * n + 1)] = sine(10, 5, n / 100.0);
    }
    checker.append(samples.data(), 100, 2);
    QCOMPARE(checker.checks().size(), 3);
    QCOMPARE(checker.checks().at(0).flags, 0);
    QCOMPARE(checker.checks().at(2).flags, int(FlatFlag));
    QCOMPARE(checker.checks().at(2).peakToPeak, 0.0);
}

// The checker takes a block's samples in runs; the verdicts after every whole second are the
// same, to the last bit, as when it takes one sample at a time (which is the order of the
// arithmetic per sample), whatever the blocks' sizes, across seconds, with hum, a DC offset and
// a channel at the converter's limit, and with channels the blocks lack.
void TestSignalChecks::howSamplesAreSplitChangesNothing_data()
{
    QTest::addColumn<int>("blockSize");
    QTest::addColumn<int>("channelsGiven");
    QTest::newRow("packets of 10") << 10 << 8;
    QTest::newRow("odd blocks of 37") << 37 << 8;
    QTest::newRow("blocks longer than a run") << 250 << 8;
    QTest::newRow("blocks across seconds") << 1700 << 8;
    QTest::newRow("blocks that lack channels") << 13 << 5;
}

void TestSignalChecks::howSamplesAreSplitChangesNothing()
{
    QFETCH(int, blockSize);
    QFETCH(int, channelsGiven);
    constexpr int channels = 8;
    constexpr int rate = 1000;
    constexpr int samples = 4 * rate + 321;
    std::mt19937 random(39);
    std::normal_distribution<double> noise(0.0, 3.0);
    std::vector<float> values(std::size_t(samples) * channelsGiven);
    for (int n = 0; n < samples; ++n) {
        const double t = double(n) / rate;
        for (int c = 0; c < channelsGiven; ++c)
            values[std::size_t(n * channelsGiven + c)] =
                c == 3 ? float(range24.high)
                       : float(5000.0 * c + sine(20 + c, 10, t, c) + sine(c % 4, 50, t)
                               + sine(1, 150, t) + noise(random));
    }
    SignalChecker one;
    SignalChecker blocks;
    one.configure(channels, rate, range24, {});
    blocks.configure(channels, rate, range24, {});
    int seconds = 0;
    for (int n = 0; n < samples; n += blockSize) {
        const int count = std::min(blockSize, samples - n);
        for (int k = 0; k < count; ++k)
            one.append(values.data() + std::size_t(n + k) * channelsGiven, 1, channelsGiven);
        blocks.append(values.data() + std::size_t(n) * channelsGiven, count, channelsGiven);
        if ((n + count) / rate > seconds) {
            seconds = (n + count) / rate;
            QVERIFY(one.checks().at(0).known);
            for (int c = 0; c < channels; ++c)
                QVERIFY2(blocks.checks().at(c) == one.checks().at(c),
                         qPrintable(QStringLiteral("channel %1 after %2 s").arg(c).arg(seconds)));
        }
    }
    QCOMPARE(seconds, 4);
}

// Channels are checked side by side in groups where the processor allows, the rest one by one:
// the same signal gives the same verdict, to the last bit, in a group and on its own.
void TestSignalChecks::aChannelsPlaceChangesNothing()
{
    constexpr int channels = 11; // a group of eight, then three on their own
    constexpr int rate = 500;
    SignalChecker checker;
    checker.configure(channels, rate, range16, {});
    std::mt19937 random(41);
    std::normal_distribution<double> noise(0.0, 2.0);
    std::vector<float> sample(channels);
    for (int n = 0; n < 3 * rate; ++n) {
        const double t = double(n) / rate;
        const float shared = float(300.0 + sine(40, 7, t) + sine(25, 50, t) + noise(random));
        for (int c = 0; c < channels; ++c)
            sample[std::size_t(c)] = float(c * 10 + noise(random));
        sample[2] = shared;
        sample[9] = shared;
        checker.append(sample.data(), 1, channels);
    }
    QVERIFY(checker.checks().at(2).known);
    QVERIFY(checker.checks().at(2).mainsRms > 0.0);
    QVERIFY(checker.checks().at(2) == checker.checks().at(9));
    QVERIFY(!(checker.checks().at(2) == checker.checks().at(3)));
}

void TestSignalChecks::settingsMoveTheThresholds_data()
{
    QTest::addColumn<QString>("settings");
    QTest::addColumn<Signal>("signal");
    QTest::addColumn<int>("flags");
    const Signal small = [](double t, int) { return sine(0.4, 10, t); }; // 0.8 peak-to-peak
    // Hum of 1.41 RMS in noise of 3 RMS: 97 % of its band at 1000 Hz.
    auto noise = std::make_shared<std::mt19937>(5);
    auto gauss = std::make_shared<std::normal_distribution<double>>(0.0, 3.0);
    const Signal hum = [=](double t, int) { return sine(2, 50, t) + (*gauss)(*noise); };
    const Signal high = [](double t, int) { return range24.high * 0.995 * std::sin(2 * M_PI * 3 * t); };
    QTest::newRow("0.8 peak-to-peak is flat by default") << "" << small << int(FlatFlag);
    QTest::newRow("not below a floor of 0.5") << "flat=0.5" << small << 0;
    QTest::newRow("hum of 1.4 RMS in noise is mains") << "" << hum << int(MainsFlag);
    QTest::newRow("not with a floor of 2") << "mains-floor=2" << hum << 0;
    QTest::newRow("not when its share must be 0.99") << "mains-share=0.99" << hum << 0;
    QTest::newRow("99.5 % of full scale is not at the limit") << "" << high << 0;
    QTest::newRow("it is with saturated=0.99") << "saturated=0.99" << high << int(SaturatedFlag);
}

void TestSignalChecks::settingsMoveTheThresholds()
{
    QFETCH(QString, settings);
    QFETCH(Signal, signal);
    QFETCH(int, flags);
    SignalCheckSettings read;
    if (!settings.isEmpty())
        QCOMPARE(readSignalCheckSettings(settings, &read), QString());
    QCOMPARE(flagNames(checkOf(signal, 1000, range24, 4, read).flags), flagNames(flags));
}

void TestSignalChecks::words_data()
{
    QTest::addColumn<bool>("known");
    QTest::addColumn<int>("flags");
    QTest::addColumn<QString>("word");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("not known") << false << 0 << "-" << QStringList();
    QTest::newRow("good") << true << 0 << "ok" << QStringList();
    QTest::newRow("saturated before flat")
        << true << int(FlatFlag | SaturatedFlag) << "saturated" << QStringList{"flat", "saturated"};
    QTest::newRow("saturated before mains")
        << true << int(SaturatedFlag | MainsFlag) << "saturated" << QStringList{"saturated", "mains"};
    QTest::newRow("flat before mains") << true << int(FlatFlag | MainsFlag) << "flat"
                                       << QStringList{"flat", "mains"};
    QTest::newRow("mains") << true << int(MainsFlag) << "mains" << QStringList{"mains"};
}

void TestSignalChecks::words()
{
    QFETCH(bool, known);
    QFETCH(int, flags);
    QFETCH(QString, word);
    QFETCH(QStringList, names);
    ChannelCheck check;
    check.known = known;
    check.flags = flags;
    QCOMPARE(checkWord(check), word);
    QCOMPARE(flagNames(flags), names);
    QCOMPARE(countFlagged({check, check, ChannelCheck()}, MainsFlag),
             known && (flags & MainsFlag) ? 2 : 0);
}

QTEST_APPLESS_MAIN(TestSignalChecks)
#include "tst_signalchecks.moc"
