/*
 * Checks, by exact comparison, the strings that the device text functions make from states, rates,
 * delays, losses, stream lists and channel verdicts. Apart from checks(), tests come in pairs: the
 * _data slot fills a table, and Qt Test then runs the slot of the same name once per row. The rows
 * hold the rules for missing values, rounding and units, so a change of wording or decimals has to
 * be made here too. The tests share no state and can run in any order.
 */
#include "devices/devicetext.h"

#include <QtTest>

// Table columns keep their values as meta types, so the project's own types are declared to Qt
// before addColumn() uses them.
Q_DECLARE_METATYPE(DeviceState)
Q_DECLARE_METATYPE(QVector<StreamStatus>)

class TestDeviceText : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void state_data();
    void state();
    void rate_data();
    void rate();
    void clock_data();
    void clock();
    void lag_data();
    void lag();
    void loss_data();
    void loss();
    void age_data();
    void age();
    void streams_data();
    void streams();
    void streamKinds_data();
    void streamKinds();
    void levels_data();
    void levels();
    void checks();
};

void TestDeviceText::state_data()
{
    QTest::addColumn<DeviceState>("state");
    QTest::addColumn<QString>("expected");
    QTest::newRow("waiting") << DeviceState::WaitingForDescription << "waiting for description";
    QTest::newRow("streaming") << DeviceState::Streaming << "streaming";
    QTest::newRow("stopped") << DeviceState::Stopped << "stopped";
    QTest::newRow("gone") << DeviceState::Gone << "gone";
}

void TestDeviceText::state()
{
    QFETCH(DeviceState, state);
    // QTEST fetches the column named here itself, which is why "expected" has no QFETCH. The
    // column's type has to match the type of the first argument.
    QTEST(deviceStateText(state), "expected");
}

void TestDeviceText::rate_data()
{
    QTest::addColumn<int>("nominal");
    QTest::addColumn<double>("measured");
    QTest::addColumn<QString>("expected");
    QTest::newRow("measured") << 250 << 249.84 << "250 / 249.8";
    // A negative measurement means there is none and gives a dash. Zero is a real measurement, so
    // the silent device below reads 0.0.
    QTest::newRow("not measured yet") << 1000 << -1.0 << "1000 / -";
    QTest::newRow("silent device") << 500 << 0.0 << "500 / 0.0";
    QTest::newRow("not described") << 0 << -1.0 << "0 / -";
}

void TestDeviceText::rate()
{
    QFETCH(int, nominal);
    QFETCH(double, measured);
    QTEST(rateText(nominal, measured), "expected");
}

void TestDeviceText::clock_data()
{
    QTest::addColumn<double>("rateHz");
    QTest::addColumn<double>("ppm");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("expected");
    // The rate is rounded to three decimals and the deviation to whole ppm: 250.5123 and 2049.2
    // give 250.512 and +2049. The sign is written even for zero.
    QTest::newRow("fast") << 250.5123 << 2049.2 << true << "250.512 (+2049 ppm)";
    QTest::newRow("slow") << 511.9 << -195.3 << true << "511.900 (-195 ppm)";
    QTest::newRow("exact") << 1000.0 << 0.0 << true << "1000.000 (+0 ppm)";
    // An estimate that is not valid hides both numbers. The rate then decides the word: 250.7
    // reads as settling, while 0.0 means there is nothing to settle and gives a dash.
    QTest::newRow("settling") << 250.7 << 2800.0 << false << "settling";
    QTest::newRow("no estimate") << 0.0 << 0.0 << false << "-";
}

void TestDeviceText::clock()
{
    QFETCH(double, rateHz);
    QFETCH(double, ppm);
    QFETCH(bool, valid);
    QTEST(clockText(rateHz, ppm, valid), "expected");
}

void TestDeviceText::lag_data()
{
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QString>("expected");
    QTest::newRow("not known") << -1.0 << "-";
    QTest::newRow("on time") << 0.0 << "0.00 s";
    QTest::newRow("a bursty link's delay") << 0.0449 << "0.04 s";
    // Two decimals, rounded to the nearest: 2.4496 goes up to 2.45, while 0.0449 above goes down
    // to 0.04.
    QTest::newRow("an app's backlog") << 2.4496 << "2.45 s";
    QTest::newRow("minutes stay seconds") << 125.0 << "125.00 s";
}

void TestDeviceText::lag()
{
    QFETCH(double, seconds);
    QTEST(lagText(seconds), "expected");
}

void TestDeviceText::loss_data()
{
    QTest::addColumn<qint64>("count");
    QTest::addColumn<double>("percent");
    QTest::addColumn<QString>("expected");
    // A count of zero stands alone, without a percentage.
    QTest::newRow("nothing lost") << qint64(0) << 0.0 << "0";
    QTest::newRow("some lost") << qint64(10) << 0.5 << "10 (0.50 %)";
    QTest::newRow("rounded to two places") << qint64(1) << 100.0 / 3 << "1 (33.33 %)";
    QTest::newRow("everything") << qint64(40) << 100.0 << "40 (100.00 %)";
}

void TestDeviceText::loss()
{
    QFETCH(qint64, count);
    QFETCH(double, percent);
    QTEST(lossText(count, percent), "expected");
}

void TestDeviceText::age_data()
{
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("expected");
    QTest::newRow("never") << qint64(-1) << "-";
    QTest::newRow("just now") << qint64(0) << "0.0 s";
    QTest::newRow("tenths") << qint64(1540) << "1.5 s";
    QTest::newRow("just under ten seconds") << qint64(9940) << "9.9 s";
    // The format changes at 10000 ms: below it one decimal is shown, from there on none.
    QTest::newRow("ten seconds and more in whole seconds") << qint64(10000) << "10 s";
    // Whole seconds are cut off, not rounded: 125999 ms stays 125 s, where rounding would give 126
    // s.
    QTest::newRow("minutes stay seconds") << qint64(125999) << "125 s";
}

void TestDeviceText::age()
{
    QFETCH(qint64, ms);
    QTEST(ageText(ms), "expected");
}

void TestDeviceText::streams_data()
{
    QTest::addColumn<QVector<StreamStatus>>("streams");
    QTest::addColumn<QString>("expected");
    QTest::newRow("none yet") << QVector<StreamStatus>{} << QString();
    QTest::newRow("one with a consumer")
        << QVector<StreamStatus>{{"RQ8_EEG", true}} << "[consumer] RQ8_EEG";
    // Lines are joined by a line break with none after the last, and they keep the order of the
    // list.
    QTest::newRow("in order, each with its own flag")
        << QVector<StreamStatus>{{"RQ8_EEG", false}, {"RQ8_Markers", true}}
        << "[none] RQ8_EEG\n[consumer] RQ8_Markers";
}

void TestDeviceText::streams()
{
    QFETCH(QVector<StreamStatus>, streams);
    QTEST(streamsText(streams), "expected");
}

void TestDeviceText::streamKinds_data()
{
    QTest::addColumn<QVector<StreamStatus>>("streams");
    QTest::addColumn<QString>("expected");
    // The ending built from the three names passed in streamKinds(), "-RQ_1-N1-S1", is cut off, so
    // "MARK-EEG-RQ_1-N1-S1" leaves "MARK-EEG".
    QTest::newRow("the device's own streams")
        << QVector<StreamStatus>{{"EEG-RQ_1-N1-S1", true}, {"MARK-EEG-RQ_1-N1-S1", false}}
        << "[consumer] EEG\n[none] MARK-EEG";
    QTest::newRow("another device's name stays whole")
        << QVector<StreamStatus>{{"EEG-RQ_1-N1-S2", false}} << "[none] EEG-RQ_1-N1-S2";
    // Cutting the ending here would leave an empty name, so the whole name is kept.
    QTest::newRow("nothing but the ending stays whole")
        << QVector<StreamStatus>{{"-RQ_1-N1-S1", false}} << "[none] -RQ_1-N1-S1";
    QTest::newRow("no streams") << QVector<StreamStatus>{} << "";
}

void TestDeviceText::streamKinds()
{
    QFETCH(QVector<StreamStatus>, streams);
    QTEST(streamKindsText(streams, "RQ_1", "N1", "S1"), "expected");
}

void TestDeviceText::levels_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("unit");
    QTest::addColumn<QString>("expected");
    // The decimals shrink as the value grows: 5.004 gives 5.00, 35.36 gives 35.4 and 167772 has
    // none. The plain "uV" is shown with a real micro sign; other units pass unchanged.
    QTest::newRow("below 10: two decimals") << 5.004 << "uV" << "5.00 \u00b5V";
    QTest::newRow("below 1000: one") << 35.36 << "uV" << "35.4 \u00b5V";
    QTest::newRow("above: none") << 167772.0 << "uV" << "167772 \u00b5V";
    QTest::newRow("another unit stays") << 2.5 << "mV" << "2.50 mV";
    // Without a unit the space before it goes as well.
    QTest::newRow("no unit") << 2.5 << "" << "2.50";
}

void TestDeviceText::levels()
{
    QFETCH(double, value);
    QFETCH(QString, unit);
    QTEST(levelText(value, unit), "expected");
}

void TestDeviceText::checks()
{
    ChannelCheck ok;
    ok.known = true;
    ok.rms = 35.36;
    ok.peakToPeak = 100;
    ok.mainsHz = 50;
    ok.mainsShare = 0.02;
    ok.mainsRms = 0.1;
    ok.saturatedShare = 0;
    // The other verdicts are copies of this one, so they differ from it only in the fields set
    // below.
    ChannelCheck flat = ok;
    flat.flags = FlatFlag;
    ChannelCheck clipping = ok;
    // Two flags at once, to show that the texts name just the first in rank: saturated comes
    // before mains.
    clipping.flags = SaturatedFlag | MainsFlag;
    clipping.saturatedShare = 0.125;
    QCOMPARE(checksText({}), QStringLiteral("-"));
    // A default ChannelCheck is not known, and a list of nothing else reads like an empty list.
    QCOMPARE(checksText({ChannelCheck()}), QStringLiteral("-"));
    // Each channel is counted once, under its leading word. The five give 2 ok, 1 saturated and 2
    // flat, and the mains flag of the clipping channel adds no entry.
    QCOMPARE(checksText({ok, flat, ok, clipping, flat}),
             QStringLiteral("2 ok, 1 saturated, 2 flat"));
    // Shares are fractions shown as percentages: 0.02 becomes 2 % and 0.125 becomes 12.5 %. The
    // second label is empty, so the channel's position, counted from 1, takes its place.
    QCOMPARE(checksDetailText({"Fp1", ""}, {clipping, ChannelCheck()}, "uV"),
             QStringLiteral("Fp1: saturated; 35.4 \u00b5V RMS, 100.0 \u00b5V peak-to-peak, 50 Hz hum "
                            "0.10 \u00b5V (2 % of its band), 12.5 % at the converter's limits\n"
                            "2: -"));
}

// No application object is created, as these tests only call plain text functions.
QTEST_APPLESS_MAIN(TestDeviceText)
#include "tst_devicetext.moc"
