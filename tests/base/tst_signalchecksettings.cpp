/*
 * Checks the one-line text form of the signal check settings in both directions. Reading returns
 * an error text, empty on success, and fills the settings passed by pointer; writing gives all
 * five keys in a fixed order. The table compares through the written form, so a fault in either
 * direction can fail a row.
 */
#include "base/signalchecksettings.h"

#include <QtTest>

class TestSignalCheckSettings : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void read_data();
    void read();
    void textReadsBack();
};

void TestSignalCheckSettings::read_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("error"); // empty: reads well
    QTest::addColumn<QString>("settings"); // what it reads as, when it does

    // Keys the text leaves out keep their defaults, here flat, saturated and both mains values.
    QTest::newRow("one key") << "window=8" << ""
                             << "window=8,flat=1,saturated=0.999,mains-share=0.5,mains-floor=1";
    QTest::newRow("all keys, blanks around")
        << "window=2, flat=0.25 ,saturated=0.99,mains-share=0.7,mains-floor=3" << ""
        << "window=2,flat=0.25,saturated=0.99,mains-share=0.7,mains-floor=3";
    QTest::newRow("the last of a repeated key counts")
        << "flat=2,flat=3" << "" << "window=4,flat=3,saturated=0.999,mains-share=0.5,mains-floor=1";
    QTest::newRow("unknown key") << "hum=1" << "unknown check setting 'hum' (window, flat, "
                                               "saturated, mains-share, mains-floor)"
                                 << "";
    QTest::newRow("no value") << "flat" << "'flat' is no key=number" << "";
    // nan and, below, 1e3 are spellings that common number parsers accept; here a number is plain
    // digits with an optional fraction, without sign or exponent.
    QTest::newRow("not a number") << "flat=nan" << "'flat=nan' is no key=number" << "";
    QTest::newRow("negative") << "mains-floor=-1" << "'mains-floor=-1' is no key=number" << "";
    QTest::newRow("an exponent") << "flat=1e3" << "'flat=1e3' is no key=number" << "";
    QTest::newRow("empty part") << "flat=1," << "'' is no key=number" << "";
    // 2.5 passes as a number and fails only at the window's own rule, hence the different message;
    // 0 and 61 below lie just outside its range.
    QTest::newRow("window of a fraction")
        << "window=2.5" << "window needs whole seconds from 1 to 60, not '2.5'" << "";
    QTest::newRow("window of 0") << "window=0" << "window needs whole seconds from 1 to 60, not '0'"
                                 << "";
    QTest::newRow("window of 61")
        << "window=61" << "window needs whole seconds from 1 to 60, not '61'" << "";
    QTest::newRow("saturated below a half")
        << "saturated=0.4" << "saturated needs a share from 0.5 to 1, not '0.4'" << "";
    QTest::newRow("mains share above 1")
        << "mains-share=1.5" << "mains-share needs a share from 0 to 1, not '1.5'" << "";
}

void TestSignalCheckSettings::read()
{
    QFETCH(QString, text);
    QFETCH(QString, error);
    QFETCH(QString, settings);
    // Starts at the defaults, which is what a refused text must leave behind.
    SignalCheckSettings read;
    QCOMPARE(readSignalCheckSettings(text, &read), error);
    if (error.isEmpty())
        QCOMPARE(signalCheckSettingsText(read), settings);
    else
        QVERIFY(read == SignalCheckSettings()); // a refused text changes nothing
}

void TestSignalCheckSettings::textReadsBack()
{
    // The three values set differ from their defaults of 4, 1 and 1, so a key lost on the way out
    // or back would show.
    SignalCheckSettings settings;
    settings.windowSeconds = 9;
    settings.flatBelow = 0.125;
    settings.mainsFloor = 4;
    SignalCheckSettings read;
    QCOMPARE(readSignalCheckSettings(signalCheckSettingsText(settings), &read), QString());
    QVERIFY(read == settings);
}

QTEST_APPLESS_MAIN(TestSignalCheckSettings)
#include "tst_signalchecksettings.moc"
