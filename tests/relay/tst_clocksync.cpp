/*
 * Checks the arithmetic and the texts of clock synchronisation between an app and the hub, then
 * the reading of event commands that may carry a time on the hub's clock. The tests call plain
 * functions with fixed times, so no real clock or relay takes part. An app can use the measured
 * offset to map its own time to the hub's, and the event rows show what happens to a time that was
 * not mapped: it falls outside the accepted window.
 */
#include "relay/clocksync.h"
#include "relay/eventrequest.h"

#include <QtTest>

#include <limits>

class TestClockSync : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void offsetAndRoundTrip_data();
    void offsetAndRoundTrip();
    void readsTimes_data();
    void readsTimes();
    void replyValue();
    void checksEvents_data();
    void checksEvents();
};

// t1 and t4 are read on the app's clock, t2 and t3 on the hub's. The expected offset is ((t2 - t1)
// + (t3 - t4)) / 2 and the round trip (t4 - t1) - (t3 - t2). In the first row that is (100.005 +
// 99.995) / 2 = 100 and 0.011 - 0.001 = 0.010. In the second it is (100.002 + 99.988) / 2 =
// 99.995, which is 5 ms off because the two ways differ by 10 ms.
void TestClockSync::offsetAndRoundTrip_data()
{
    QTest::addColumn<double>("t1");
    QTest::addColumn<double>("t2");
    QTest::addColumn<double>("t3");
    QTest::addColumn<double>("t4");
    QTest::addColumn<double>("offset");
    QTest::addColumn<double>("roundTrip");

    // Hub clock = app clock + 100 s; 5 ms each way, 1 ms inside the hub.
    QTest::newRow("symmetric") << 10.000 << 110.005 << 110.006 << 10.011 << 100.0 << 0.010;
    // The same clocks, 2 ms there and 12 ms back: the offset is off by half the difference.
    QTest::newRow("slow way back") << 10.000 << 110.002 << 110.003 << 10.015 << 99.995 << 0.014;
    // Hub behind the app.
    QTest::newRow("hub behind") << 500.0 << 20.001 << 20.001 << 500.002 << -480.0 << 0.002;
    // No time on the wire at all.
    QTest::newRow("instant") << 1.0 << 3.0 << 3.0 << 1.0 << 2.0 << 0.0;
    // A hub that takes long to answer: its own time does not count as round trip.
    QTest::newRow("slow hub") << 0.0 << 7.001 << 7.501 << 0.502 << 7.0 << 0.002;
}

void TestClockSync::offsetAndRoundTrip()
{
    QFETCH(double, t1);
    QFETCH(double, t2);
    QFETCH(double, t3);
    QFETCH(double, t4);
    QFETCH(double, offset);
    QFETCH(double, roundTrip);
    const ClockExchange exchange{t1, t2, t3, t4};
    // Times such as 110.005 have no exact binary form, so the results are compared within a
    // nanosecond, and the message prints nine decimals to make a miss visible.
    QVERIFY2(qAbs(clockOffset(exchange) - offset) < 1e-9,
             qPrintable(QString::number(clockOffset(exchange), 'f', 9)));
    QVERIFY2(qAbs(clockRoundTrip(exchange) - roundTrip) < 1e-9,
             qPrintable(QString::number(clockRoundTrip(exchange), 'f', 9)));
}

void TestClockSync::readsTimes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<double>("value");

    QTest::newRow("decimal") << "12.5" << true << 12.5;
    QTest::newRow("integer") << "3" << true << 3.0;
    QTest::newRow("negative") << "-3.25" << true << -3.25;
    QTest::newRow("exponent") << "1.5e3" << true << 1500.0;
    // Blanks around a number are ignored, but a text of blanks alone is refused below.
    QTest::newRow("blanks around") << " 7.5 " << true << 7.5;
    QTest::newRow("large LSL clock") << "123456.789012" << true << 123456.789012;
    QTest::newRow("empty") << "" << false << 0.0;
    QTest::newRow("blank") << "  " << false << 0.0;
    QTest::newRow("word") << "now" << false << 0.0;
    QTest::newRow("number then text") << "12s" << false << 0.0;
    // A comma is refused both as decimal sign and as group separator, so 1,000 can be read neither
    // as one nor as a thousand.
    QTest::newRow("decimal comma") << "1,5" << false << 0.0;
    QTest::newRow("group separator") << "1,000" << false << 0.0;
    QTest::newRow("infinity") << "inf" << false << 0.0;
    QTest::newRow("minus infinity") << "-inf" << false << 0.0;
    QTest::newRow("not a number") << "nan" << false << 0.0;
    // The number is well formed but beyond the largest double, about 1.8e308.
    QTest::newRow("overflow") << "1e999" << false << 0.0;
}

void TestClockSync::readsTimes()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(double, value);
    const std::optional<double> read = readClockTime(text);
    QCOMPARE(read.has_value(), ok);
    // A refused text leaves the optional empty, and reading through it would be undefined.
    if (ok)
        QCOMPARE(*read, value);
}

// t1 is passed as text and so cannot lose digits on its way back. The hub's times are doubles
// rounded to six decimals: 5021.2500016 becomes 5021.250002.
void TestClockSync::replyValue()
{
    // t1 comes back exactly as sent, whatever its precision; the hub's times in microseconds.
    QCOMPARE(clockSyncReplyValue(QStringLiteral("1718.123456789"), 5021.25, 5021.2500016),
             QStringLiteral("1718.123456789/5021.250000/5021.250002"));
    // 1e-7 s is below half a microsecond and rounds to zero, while -2 gains no decimals.
    QCOMPARE(clockSyncReplyValue(QStringLiteral("-2"), 0.0, 1e-7),
             QStringLiteral("-2/0.000000/0.000000"));
    QCOMPARE(clockTimeText(86400.5), QStringLiteral("86400.500000"));
}

void TestClockSync::checksEvents_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("failure"); // empty: accepted
    QTest::addColumn<QString>("value");
    QTest::addColumn<double>("stamp");

    // Every row arrives at 1000.0 s on the hub's clock.
    const QString kilobyte(1024, QLatin1Char('x'));
    // 341 three-byte characters and one more: 1026 bytes in UTF-8, though only 342 characters.
    const QString wide = QString(342, QChar(0x20AC));

    // Nothing between the two slashes means no time was given, and the arrival time becomes the
    // stamp.
    QTest::newRow("no time: arrival") << "event//stimulus shown" << "" << "stimulus shown"
                                      << 1000.0;
    QTest::newRow("time given") << "event/999.25/button" << "" << "button" << 999.25;
    // Only the first two slashes separate parts; later ones belong to the value.
    QTest::newRow("slashes in value") << "event/1000/trial/3/start" << "" << "trial/3/start"
                                      << 1000.0;
    // Exactly 1024 bytes are still accepted, and one more is refused below.
    QTest::newRow("value at the bound") << "event//" + kilobyte << "" << kilobyte << 1000.0;
    // The window includes its ends: 1000 - 60 = 940 passes, as does 1001 in the next row.
    QTest::newRow("60 s ago") << "event/940/late" << "" << "late" << 940.0;
    QTest::newRow("1 s ahead") << "event/1001/early" << "" << "early" << 1001.0;
    // A single blank counts as a value and is kept; only an empty value is refused.
    QTest::newRow("blank value") << "event// " << "" << " " << 1000.0;

    QTest::newRow("no value part") << "event/1000"
                                   << "invalid event: expected event/<time>/<value>" << "" << 0.0;
    // Splitting at the slash gives two parts, event and an empty one, so the form is wrong. With a
    // second slash, as in event//, there are three parts and the complaint is about the empty
    // value instead.
    QTest::newRow("bare") << "event/" << "invalid event: expected event/<time>/<value>" << ""
                          << 0.0;
    QTest::newRow("empty value") << "event/1000/" << "invalid event: empty value" << "" << 0.0;
    QTest::newRow("empty value, no time") << "event//" << "invalid event: empty value" << ""
                                          << 0.0;
    QTest::newRow("value over the bound")
        << "event//" + kilobyte + "y" << "invalid event: value longer than 1024 bytes" << ""
        << 0.0;
    QTest::newRow("wide characters over the bound")
        << "event//" + wide << "invalid event: value longer than 1024 bytes" << "" << 0.0;
    QTest::newRow("time a word") << "event/soon/x" << "invalid event: time is not a number"
                                 << "" << 0.0;
    // A blank time is not the same as none: it is refused, not replaced by the arrival time.
    QTest::newRow("time blank") << "event/ /x" << "invalid event: time is not a number" << ""
                                << 0.0;
    QTest::newRow("time infinite") << "event/inf/x" << "invalid event: time is not a number"
                                   << "" << 0.0;
    QTest::newRow("time NaN") << "event/nan/x" << "invalid event: time is not a number" << ""
                              << 0.0;
    // 1000 - 939.9 = 60.1 s, just past the limit.
    QTest::newRow("past the window") << "event/939.9/x"
                                     << "invalid event: time more than 60 s in the past" << ""
                                     << 0.0;
    QTest::newRow("ahead of the window") << "event/1001.1/x"
                                         << "invalid event: time more than 1 s in the future"
                                         << "" << 0.0;
    // A time given in milliseconds lands far ahead of the hub's clock, so the window catches the
    // wrong unit.
    QTest::newRow("milliseconds sent") << "event/1000000/x"
                                       << "invalid event: time more than 1 s in the future"
                                       << "" << 0.0;
    // The app's own clock, not mapped: far from the hub's.
    QTest::newRow("app clock") << "event/3.5/x" << "invalid event: time more than 60 s in the past"
                               << "" << 0.0;
}

void TestClockSync::checksEvents()
{
    QFETCH(QString, command);
    QFETCH(QString, failure);
    // The reader gets the command already split, with the word event as its first part, and the
    // arrival time as a plain argument.
    const EventRequest request = readEventRequest(command.split(QLatin1Char('/')), 1000.0);
    QCOMPARE(request.failure, failure);
    QCOMPARE(request.ok, failure.isEmpty());
    // Refused rows hold only fillers in the value and stamp columns, so these are compared for
    // accepted events alone.
    if (request.ok) {
        QTEST(request.value, "value");
        QTEST(request.stamp, "stamp");
    }
}

QTEST_APPLESS_MAIN(TestClockSync)
#include "tst_clocksync.moc"
