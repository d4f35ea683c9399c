/*
 * Feeds argument lists to parseCommandLine and checks the CommandLine that comes back: Run, with
 * the hub's options filled in and Qt's own options set aside, or Exit, with a text and code 0 for
 * version and help or 2 for refused input. Qt Test calls a slot once for each row of the slot with
 * the same name plus _data; the two meet through column names and types, so they have to change
 * together. The defaults and the check for writable folders are passed in, which keeps results
 * independent of the machine's disk. No row relies on what another one left behind.
 */
#include "base/commandline.h"

#include <QtTest>

namespace {

// Stands first in each argument list, as argv[0] does. The expected refusals and the usage line
// carry the bare name, without /usr/bin/.
const QString program = QStringLiteral("/usr/bin/KZM_BCI_TOOLS");
const QString versionText = QStringLiteral("KZM_BCI_TOOLS 1.0.16");

// Rows that give no --port expect 13145 back. Fields not set here keep the values HubOptions
// starts with; tests that need other known defaults change the returned copy before parsing.
HubOptions defaults()
{
    HubOptions options;
    options.port = 13145;
    return options;
}

// Folders below /readonly refuse writes; every other folder takes them.
bool fakeWritable(const QString& folder)
{
    return !folder.startsWith(QLatin1String("/readonly"));
}

// Builds the whole text of a refusal, as the tests compare it in full: program name, reason, then
// the hint on a line of its own with a closing newline. A change to the hint's wording in the
// parser therefore fails all the refusal rows at once, and is mended here.
QString refusal(const QString& reason)
{
    return QStringLiteral("KZM_BCI_TOOLS: ") + reason
        + QStringLiteral("\nTry 'KZM_BCI_TOOLS --help' for the options.\n");
}

} // namespace

class TestCommandLine : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test finds these slots by name through the meta-object, so a renamed slot needs its _data
    // partner renamed too; otherwise QFETCH finds no column.
    void runOptions_data();
    void runOptions();
    void limitOptions_data();
    void limitOptions();
    void stampOption_data();
    void stampOption();
    void signalCheckOption_data();
    void signalCheckOption();
    void exits_data();
    void exits();
    void helpListsEveryOption();
    void recordingOptions();
    void pingOptions_data();
    void pingOptions();
    void accessOptions_data();
    void accessOptions();
};

// Rows that must end in Run. The last column holds what has to be left for Qt, in the order it was
// typed and with the dashes it was typed with.
void TestCommandLine::runOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("logDir");
    QTest::addColumn<bool>("headless");
    QTest::addColumn<QStringList>("qtArguments");

    const QStringList none;
    QTest::newRow("nothing: the defaults") << QStringList() << 13145 << QString() << false << none;
    QTest::newRow("--port N") << QStringList{"--port", "8080"} << 8080 << QString() << false
                              << none;
    QTest::newRow("--port=N") << QStringList{"--port=8080"} << 8080 << QString() << false << none;
    QTest::newRow("-port N, one dash as for Qt's options")
        << QStringList{"-port", "8080"} << 8080 << QString() << false << none;
    QTest::newRow("lowest port") << QStringList{"--port", "1"} << 1 << QString() << false << none;
    QTest::newRow("highest port") << QStringList{"--port", "65535"} << 65535 << QString() << false
                                  << none;
    // Read as decimal, with the zero dropped: 08080 gives 8080. Under C's rule for a leading zero
    // it would be octal, where the digit 8 does not exist.
    QTest::newRow("leading zero") << QStringList{"--port", "08080"} << 8080 << QString() << false
                                  << none;
    QTest::newRow("the last --port counts")
        << QStringList{"--port", "1000", "--port", "2000"} << 2000 << QString() << false << none;
    QTest::newRow("--log-dir") << QStringList{"--log-dir", "/var/log/kzm"} << 13145
                               << QStringLiteral("/var/log/kzm") << false << none;
    QTest::newRow("--log-dir=DIR, relative") << QStringList{"--log-dir=logs"} << 13145
                                             << QStringLiteral("logs") << false << none;
    QTest::newRow("--headless") << QStringList{"--headless"} << 13145 << QString() << true << none;
    QTest::newRow("Qt's -platform passes through")
        << QStringList{"-platform", "offscreen"} << 13145 << QString() << false
        << QStringList{"-platform", "offscreen"};
    // Own options on both sides are taken out, and the Qt option keeps its value right behind it.
    QTest::newRow("Qt's --platform between own options")
        << QStringList{"--port", "5", "--platform", "offscreen", "--headless"} << 5 << QString()
        << true << QStringList{"--platform", "offscreen"};
    QTest::newRow("Qt's -name=value and flags")
        << QStringList{"-style=fusion", "-reverse", "--port", "9", "-widgetcount"} << 9
        << QString() << false << QStringList{"-style=fusion", "-reverse", "-widgetcount"};
    // The parser has to know which Qt options take a value: -display and -title do, -nograb does
    // not. Without that, ':1' and 'Lab hub' would be refused as stray arguments.
    QTest::newRow("X11 options")
        << QStringList{"-display", ":1", "--headless", "-title", "Lab hub", "-nograb"} << 13145
        << QString() << true << QStringList{"-display", ":1", "-title", "Lab hub", "-nograb"};
    // Since -qwindowtitle takes a value, the next word belongs to it whatever it looks like. So
    // headless stays false and both words go to Qt.
    QTest::newRow("a Qt option's value that looks like an own option stays Qt's")
        << QStringList{"-qwindowtitle", "--headless"} << 13145 << QString() << false
        << QStringList{"-qwindowtitle", "--headless"};
    QTest::newRow("everything at once")
        << QStringList{"-platform", "offscreen", "--headless", "--port", "13146", "--log-dir",
                       "/tmp/hub log"}
        << 13146 << QStringLiteral("/tmp/hub log") << true
        << QStringList{"-platform", "offscreen"};
}

// Parses one row and compares every column. The action comes first, because the options mean
// something only when the command line was accepted.
void TestCommandLine::runOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, port);
    QFETCH(QString, logDir);
    QFETCH(bool, headless);
    QFETCH(QStringList, qtArguments);

    const CommandLine result =
        parseCommandLine(QStringList{program} + arguments, defaults(), versionText, fakeWritable);
    // If a row is refused by mistake, the parser's own text becomes the failure message and shows
    // the reason.
    QVERIFY2(result.action == CommandLine::Action::Run, qPrintable(result.text));
    // The cast gives both sides the type of the column, int.
    QCOMPARE(int(result.options.port), port);
    QCOMPARE(result.options.logDir, logDir);
    QCOMPARE(result.options.headless, headless);
    QCOMPARE(result.qtArguments, qtArguments);
    QCOMPARE(result.exitCode, 0);
    // An accepted command line has nothing to print, so a leftover text would be an error.
    QCOMPARE(result.text, QString());
}

// An option that a row does not give is expected at 2048 bytes or 16 connections, the defaults
// that limitOptions passes in. Both ends of each range are accepted: 1024 to 268435456 bytes, 1 to
// 65536 connections.
void TestCommandLine::limitOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    // The sizes in the rows carry the suffix ull because Qt Test stops on a value whose type
    // differs from its column's.
    QTest::addColumn<qulonglong>("maxMessageBytes");
    QTest::addColumn<int>("maxConnections");

    QTest::newRow("neither: the given defaults") << QStringList() << 2048ull << 16;
    QTest::newRow("--max-message-size") << QStringList{"--max-message-size", "4096"} << 4096ull
                                        << 16;
    QTest::newRow("--max-message-size=BYTES, smallest")
        << QStringList{"--max-message-size=1024"} << 1024ull << 16;
    // 268435456 is 256 * 1024 * 1024, so 256 MiB is still accepted; one byte more is refused in
    // exits_data.
    QTest::newRow("largest message size")
        << QStringList{"--max-message-size", "268435456"} << 268435456ull << 16;
    QTest::newRow("--max-connections") << QStringList{"--max-connections", "100"} << 2048ull
                                       << 100;
    QTest::newRow("fewest connections") << QStringList{"-max-connections", "1"} << 2048ull << 1;
    QTest::newRow("most connections") << QStringList{"--max-connections=65536"} << 2048ull
                                      << 65536;
    // The two options are tracked apart, whatever stands between them: connections go from 5 to 7,
    // the size from 5000 to 0008000, which is read as decimal 8000.
    QTest::newRow("both, the last of each counts, among others")
        << QStringList{"--max-connections", "5", "--max-message-size", "5000", "--headless",
                       "--max-connections", "7", "-platform", "offscreen",
                       "--max-message-size", "0008000"}
        << 8000ull << 7;
}

void TestCommandLine::limitOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(qulonglong, maxMessageBytes);
    QFETCH(int, maxConnections);

    // These differ from the numbers the rows type, so a result of 2048 or 16 can only come from
    // the defaults passed in.
    HubOptions given = defaults();
    given.maxMessageBytes = 2048;
    given.maxConnections = 16;
    const CommandLine result =
        parseCommandLine(QStringList{program} + arguments, given, versionText, fakeWritable);
    QVERIFY2(result.action == CommandLine::Action::Run, qPrintable(result.text));
    QCOMPARE(qulonglong(result.options.maxMessageBytes), maxMessageBytes);
    QCOMPARE(result.options.maxConnections, maxConnections);
    // No row here sets the port, so it must come through untouched.
    QCOMPARE(int(result.options.port), 13145);
}

// The option is a plain switch that turns nominal stamping on. The givenDefault column is the
// value before parsing, nominal the one after it.
void TestCommandLine::stampOption_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("givenDefault");
    QTest::addColumn<bool>("nominal");

    QTest::newRow("absent: the device's clock") << QStringList() << false << false;
    QTest::newRow("--nominal-timestamps") << QStringList{"--nominal-timestamps"} << false << true;
    QTest::newRow("one dash, among others")
        << QStringList{"--headless", "-nominal-timestamps", "--port", "99"} << false << true;
    // With the switch absent the parser must leave the field alone. Were it to store "not given"
    // as false, this row would lose its true.
    QTest::newRow("absent, given default kept") << QStringList() << true << true;
}

void TestCommandLine::stampOption()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, givenDefault);
    QFETCH(bool, nominal);

    HubOptions given = defaults();
    given.nominalTimestamps = givenDefault;
    const CommandLine result =
        parseCommandLine(QStringList{program} + arguments, given, versionText, fakeWritable);
    QVERIFY2(result.action == CommandLine::Action::Run, qPrintable(result.text));
    QCOMPARE(result.options.nominalTimestamps, nominal);
}

// An empty settings column marks a row that must be refused; only then is the text column
// compared. A row that is accepted needs its settings written out in full, including the
// thresholds it leaves alone.
void TestCommandLine::signalCheckOption_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("settings"); // as signalCheckSettingsText gives them; empty: refused
    QTest::addColumn<QString>("text");
    QTest::newRow("absent: the defaults")
        << QStringList() << "window=4,flat=1,saturated=0.999,mains-share=0.5,mains-floor=1" << "";
    // A threshold that is not named keeps its default: window goes from 4 to 8 and mains-floor
    // from 1 to 5, while the other three stay as in the row above.
    QTest::newRow("some thresholds") << QStringList{"--signal-checks", "window=8,mains-floor=5"}
                                     << "window=8,flat=1,saturated=0.999,mains-share=0.5,mains-floor=5"
                                     << "";
    // The value has an equals sign of its own. The first one ends the option's name, so the value
    // is 'window=0', and the refusal names the threshold as well as the option.
    QTest::newRow("a bad one is named")
        << QStringList{"--signal-checks=window=0"} << ""
        << refusal("--signal-checks: window needs whole seconds from 1 to 60, not '0'.");
}

void TestCommandLine::signalCheckOption()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, settings);
    QFETCH(QString, text);
    const CommandLine result =
        parseCommandLine(QStringList{program} + arguments, defaults(), versionText, fakeWritable);
    // A refused row has no settings worth comparing, hence the early return after code and text.
    if (settings.isEmpty()) {
        QCOMPARE(result.exitCode, 2);
        QCOMPARE(result.text, text);
        return;
    }
    QVERIFY2(result.action == CommandLine::Action::Run, qPrintable(result.text));
    // Compared as text, so one string covers all the thresholds and a failure shows them side by
    // side.
    QCOMPARE(signalCheckSettingsText(result.options.signalChecks), settings);
}

// Rows that must end in Exit. Code 0 goes with the version text, code 2 with a refusal; refusal()
// adds the program name and the hint, so the rows hold just the reason.
void TestCommandLine::exits_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("text");

    const QString version = versionText + QLatin1Char('\n');
    QTest::newRow("--version") << QStringList{"--version"} << 0 << version;
    QTest::newRow("-v") << QStringList{"-v"} << 0 << version;
    QTest::newRow("--version among Qt and own options")
        << QStringList{"-platform", "offscreen", "--port", "7", "--version"} << 0 << version;
    // Port 0 alone is refused with code 2, as a row below shows. Asking for the version wins over
    // that, even when the bad value comes first.
    QTest::newRow("--version with a bad port still shows the version")
        << QStringList{"--port", "0", "--version"} << 0 << version;

    QTest::newRow("status port on the hub's port")
        << QStringList{"--port", "8080", "--status-port", "8080"} << 2
        << refusal("--status-port must differ from the hub's port (8080).");
    // The comparison uses the port that will be in force, not just a typed one: without --port it
    // is 13145, and the refusal names that number.
    QTest::newRow("status port on the default port") << QStringList{"--status-port", "13145"}
                                                     << 2
                                                     << refusal("--status-port must differ from "
                                                                "the hub's port (13145).");
    QTest::newRow("port 0") << QStringList{"--port", "0"} << 2
                            << refusal("--port needs a number from 1 to 65535, not '0'.");
    QTest::newRow("port 65536") << QStringList{"--port=65536"} << 2
                                << refusal("--port needs a number from 1 to 65535, not '65536'.");
    // This is 2^32 + 1. Cut to 32 bits it would become 1, a valid port, so the range check must
    // come before any narrowing.
    QTest::newRow("port far too big")
        << QStringList{"--port", "4294967297"} << 2
        << refusal("--port needs a number from 1 to 65535, not '4294967297'.");
    QTest::newRow("port not a number") << QStringList{"--port", "http"} << 2
                                       << refusal("--port needs a number from 1 to 65535, not "
                                                  "'http'.");
    // The word after --port is its value even with a dash in front, so the refusal speaks of the
    // range and not of an unknown option '-5'.
    QTest::newRow("negative port") << QStringList{"--port", "-5"} << 2
                                   << refusal("--port needs a number from 1 to 65535, not '-5'.");
    // Digits alone are accepted. A conversion such as strtol would read '+80', and ' 80' in the
    // next row, as 80.
    QTest::newRow("port with a sign") << QStringList{"--port", "+80"} << 2
                                      << refusal("--port needs a number from 1 to 65535, not "
                                                 "'+80'.");
    QTest::newRow("port with blanks") << QStringList{"--port", " 80"} << 2
                                      << refusal("--port needs a number from 1 to 65535, not "
                                                 "' 80'.");
    QTest::newRow("port with a tail") << QStringList{"--port", "80x"} << 2
                                      << refusal("--port needs a number from 1 to 65535, not "
                                                 "'80x'.");
    QTest::newRow("port without value") << QStringList{"--port"} << 2
                                        << refusal("Missing value after '--port'.");
    QTest::newRow("log dir without value") << QStringList{"--log-dir"} << 2
                                           << refusal("Missing value after '--log-dir'.");
    // An empty value is not a missing one: the argument is there, so the refusal differs from the
    // row above.
    QTest::newRow("empty log dir") << QStringList{"--log-dir", ""} << 2
                                   << refusal("--log-dir needs a folder.");
    // fakeWritable turns down everything that starts with /readonly, so this refusal needs no real
    // folder without write access.
    QTest::newRow("log dir that refuses writes")
        << QStringList{"--log-dir", "/readonly/logs"} << 2
        << refusal("cannot write into the --log-dir folder '/readonly/logs'.");
    // The unknown option is reported before the '80' left behind it, and without its dashes.
    QTest::newRow("unknown option") << QStringList{"--prot", "80"} << 2
                                    << refusal("Unknown option 'prot'.");
    QTest::newRow("stray argument") << QStringList{"--headless", "now"} << 2
                                    << refusal("Unexpected argument 'now'.");
    // After a bare -- nothing is read as an option. '--port' is the first word left over, so it is
    // named with its dashes, and '5' goes unmentioned.
    QTest::newRow("own options after -- are arguments")
        << QStringList{"--", "--port", "5"} << 2 << refusal("Unexpected argument '--port'.");
    // -reverse is passed on to Qt only as a bare flag. With '=yes' it is judged as an own option,
    // and the refusal leaves the value out.
    QTest::newRow("a Qt flag with a value is no Qt option")
        << QStringList{"-reverse=yes"} << 2 << refusal("Unknown option 'reverse'.");
    // One dash still starts one long name: the refusal names 'prot' as a whole rather than taking
    // -p, -r, -o and -t as four short options.
    QTest::newRow("a mistyped option with one dash")
        << QStringList{"-prot", "80"} << 2 << refusal("Unknown option 'prot'.");
    // The %1 takes the typed value, so the refusal must quote it exactly as given, even when it is
    // empty.
    const QString badSize =
        QStringLiteral("--max-message-size needs a number of bytes from 1024 to 268435456, not "
                       "'%1'.");
    // Covers one below and one above the range, a suffix, an exponent, an empty value, and 2^64 +
    // 1, which does not fit 64 bits. The value is part of the row's name, so a failure tells which
    // one it was.
    for (const char* value : {"1023", "268435457", "0", "-4096", "4k", "1e6", "",
                              "18446744073709551617"})
        QTest::newRow(qPrintable(QStringLiteral("message size '%1'").arg(value)))
            << QStringList{"--max-message-size", value} << 2 << refusal(badSize.arg(value));
    QTest::newRow("message size without value")
        << QStringList{"--max-message-size"} << 2
        << refusal("Missing value after '--max-message-size'.");
    const QString badCount =
        QStringLiteral("--max-connections needs a number from 1 to 65536, not '%1'.");
    // Narrowing would make valid counts of two of these: 65537 becomes 1 in 16 bits, and
    // 4294967297 becomes 1 in 32 bits.
    for (const char* value : {"0", "65537", "-1", "+5", " 5", "many", "4294967297"})
        QTest::newRow(qPrintable(QStringLiteral("connections '%1'").arg(value)))
            << QStringList{"--max-connections", value} << 2 << refusal(badCount.arg(value));
    QTest::newRow("connections without value")
        << QStringList{"--max-connections"} << 2
        << refusal("Missing value after '--max-connections'.");
    // Unlike -reverse=yes above, the option is known here, so the refusal is about the value.
    QTest::newRow("--headless takes no value") << QStringList{"--headless=yes"} << 2
                                               << refusal("Unexpected value after '--headless'.");
    // A result of 0 means the remote control is off, as recordingOptions checks, but 0 cannot be
    // typed to say so.
    QTest::newRow("remote control on port 0")
        << QStringList{"--rcs-port", "0"} << 2
        << refusal("--rcs-port needs a port from 1 to 65535, not '0'.");
    // The port is valid, so the refusal is about the address. It must be a numeric IP address; a
    // host name is not accepted in its place.
    QTest::newRow("remote control on a host name")
        << QStringList{"--rcs-port", "22345", "--rcs-address", "lab-pc"} << 2
        << refusal("--rcs-address needs an IP address, not 'lab-pc'.");
    // Stricter than --log-dir, which takes the relative folder 'logs' in runOptions_data.
    QTest::newRow("a relative root for the remote control")
        << QStringList{"--rcs-root", "data"} << 2
        << refusal("--rcs-root needs an absolute folder, not 'data'.");
    // A predicate of blanks counts as empty.
    QTest::newRow("an empty predicate") << QStringList{"--record-streams", " "} << 2
                                        << refusal("--record-streams needs a predicate.");
}

// --record-streams and --rcs-root add to a list each time they are given, unlike --port, where the
// last one counts. The lists keep the typed order, and the slash at the end of '/data/lab/' is
// dropped.
void TestCommandLine::recordingOptions()
{
    const CommandLine result = parseCommandLine(
        {program, "--record-streams", "type='Markers'", "--record-streams",
         "name='Gaze' and hostname='stim-pc'", "--rcs-port", "22345", "--rcs-address", "0.0.0.0",
         "--rcs-root", "/data/lab/", "--rcs-root", "/srv/x"},
        defaults(), versionText, fakeWritable);
    QVERIFY(result.action == CommandLine::Action::Run);
    QCOMPARE(result.options.recordStreams,
             QStringList({"type='Markers'", "name='Gaze' and hostname='stim-pc'"}));
    QCOMPARE(result.options.rcsPort, quint16(22345));
    QCOMPARE(result.options.rcsAddress, QStringLiteral("0.0.0.0"));
    QCOMPARE(result.options.rcsRoots, QStringList({"/data/lab", "/srv/x"}));
    const CommandLine none = parseCommandLine({program}, defaults(), versionText, fakeWritable);
    QCOMPARE(none.options.rcsPort, quint16(0)); // off unless asked for
}

// Compares action, code and text only; an Exit result's options are not looked at.
void TestCommandLine::exits()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, text);

    const CommandLine result =
        parseCommandLine(QStringList{program} + arguments, defaults(), versionText, fakeWritable);
    QVERIFY(result.action == CommandLine::Action::Exit);
    QCOMPARE(result.exitCode, exitCode);
    QCOMPARE(result.text, text);
}

// Checks the help text line by line, for both the long and the short form.
void TestCommandLine::helpListsEveryOption()
{
    // Numbers that differ from the usual ones, the port being 4000 rather than 13145, show that
    // the help prints the defaults handed in and not fixed text.
    HubOptions otherDefaults = defaults();
    otherDefaults.port = 4000;
    otherDefaults.maxMessageBytes = 3000;
    otherDefaults.maxConnections = 20;
    otherDefaults.pingIntervalSeconds = 7;
    otherDefaults.pingTimeoutSeconds = 30;
    otherDefaults.recordMinFreeMb = 64;
    otherDefaults.recordBoundarySeconds = 5;
    // The bad '--port 0' in front shows that help, like --version, wins over a refusal.
    for (const QString& option : {QStringLiteral("--help"), QStringLiteral("-h")}) {
        const CommandLine result = parseCommandLine({program, QStringLiteral("--port"),
                                                     QStringLiteral("0"), option},
                                                    otherDefaults, versionText, fakeWritable);
        QVERIFY(result.action == CommandLine::Action::Exit);
        QCOMPARE(result.exitCode, 0);
        const QStringList lines = result.text.split(QLatin1Char('\n'));
        QCOMPARE(lines.first(), QStringLiteral("Usage: KZM_BCI_TOOLS [options]"));
        // Each entry must equal a complete line of the help, not just a part of it, so wording,
        // column spacing and the default in brackets all count. The missing line itself is the
        // failure message.
        for (const char* line :
             {"  -h, --help                  Show this help and exit.",
              "  -v, --version               Show the version and exit.",
              "  --port <N>                  Listen for clients on port N, 1 to 65535 (default "
              "4000).",
              "  --log-dir <DIR>             Write the log file into folder DIR instead of the "
              "usual place.",
              "  --headless                  Run without a window: relay, devices and LSL streams "
              "only.",
              "  --max-message-size <BYTES>  Close a client whose frame or message is larger "
              "than BYTES, 1024 to 268435456 (default 3000).",
              "  --max-connections <N>       Serve at most N clients at once, 1 to 65536 "
              "(default 20).",
              "  --nominal-timestamps        Stamp samples at the nominal rate from the first "
              "packet's arrival, as earlier versions did, instead of following the device's "
              "own clock.",
              "  --ping-interval <SECONDS>   Ping a client that was quiet for SECONDS, 1 to 3600 "
              "(default 7).",
              "  --ping-timeout <SECONDS>    Drop a client that answered nothing for SECONDS, 2 "
              "to 86400 (default 30).",
              "  --record-dir <DIR>          Write recordings below folder DIR (default: the "
              "user's data folder's recordings).",
              "  --no-recording              Refuse record_start: members cannot record.",
              "  --record-min-free <MB>      Start no recording, and end one, while the disk has "
              "less than MB mebibytes free, 1 to 1048576 (default 64).",
              "  --record-boundary <N>       Put a boundary into a recording, and flush it to the "
              "disk, every N seconds, 1 to 10 (default 5).",
              "  --rcs-port <N>              Accept LabRecorder's remote-control lines on TCP "
              "port N, 1 to 65535 (LabRecorder's is 22345); no login: anyone who reaches the "
              "port can start and stop recording.",
              "Qt's own options, such as -platform offscreen, are passed on to Qt."})
            QVERIFY2(lines.contains(QLatin1String(line)), line);
    }
}

// Rows about who may connect, and how. Without any of these options each field must stay false or
// empty.
void TestCommandLine::accessOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("token");
    QTest::addColumn<QString>("tokenFile");
    QTest::addColumn<QStringList>("origins");
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<QString>("key");

    const QStringList none;
    QTest::newRow("nothing: open as before") << QStringList() << false << QString() << none
                                             << QString() << QString();
    QTest::newRow("--token") << QStringList{"--token"} << true << QString() << none << QString()
                             << QString();
    // Naming a file does not set the token switch: tokenFile is filled and token stays false.
    QTest::newRow("--token-file") << QStringList{"--token-file", "/etc/hub/token"} << false
                                  << "/etc/hub/token" << none << QString() << QString();
    // Scheme and host become lower case, and 443 is dropped as the default port of https. The
    // first and third origins are then the same and are kept once, in first place; 'null' passes
    // as it is.
    QTest::newRow("origins normalised, repeated once")
        << QStringList{"--allow-origin", "HTTPS://Lab.Example.org:443", "--allow-origin",
                       "null", "--allow-origin", "https://lab.example.org"}
        << false << QString() << QStringList{"https://lab.example.org", "null"} << QString()
        << QString();
    QTest::newRow("TLS") << QStringList{"--tls-cert", "hub.crt", "--tls-key", "hub.key"} << false
                         << QString() << none << "hub.crt" << "hub.key";
}

void TestCommandLine::accessOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, token);
    QFETCH(QString, tokenFile);
    QFETCH(QStringList, origins);
    QFETCH(QString, certificate);
    QFETCH(QString, key);

    const CommandLine result =
        parseCommandLine(QStringList{program} + arguments, defaults(), versionText, fakeWritable);
    QVERIFY(result.action == CommandLine::Action::Run);
    QCOMPARE(result.options.token, token);
    QCOMPARE(result.options.tokenFile, tokenFile);
    QCOMPARE(result.options.allowedOrigins, origins);
    QCOMPARE(result.options.tlsCertificate, certificate);
    QCOMPARE(result.options.tlsKey, key);
}

// Supplies a main with a QCoreApplication, so the tests need no display. The platform options in
// the rows are just strings to the parser and start nothing.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"

void TestCommandLine::pingOptions_data()
{
    // Refused rows put 0 for interval and timeout; pingOptions returns before it would compare
    // them.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("interval");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<QString>("text"); // on a refusal

    // Given defaults: every 5 s, gone after 20 s.
    QTest::newRow("neither: the given defaults") << QStringList() << 0 << 5 << 20 << QString();
    QTest::newRow("short, as the tests use")
        << QStringList{"--ping-interval", "1", "--ping-timeout", "3"} << 0 << 1 << 3 << QString();
    QTest::newRow("=SECONDS") << QStringList{"--ping-interval=2", "--ping-timeout=60"} << 0 << 2
                              << 60 << QString();
    QTest::newRow("longest") << QStringList{"--ping-interval", "3600", "--ping-timeout", "86400"}
                             << 0 << 3600 << 86400 << QString();
    // 6 is just longer than the default interval of 5, so one option alone can be enough.
    QTest::newRow("only the timeout, longer than the default interval")
        << QStringList{"--ping-timeout", "6"} << 0 << 5 << 6 << QString();
    // Equal is refused too: the timeout must be strictly longer, so 10 against 10 fails though
    // each is within its own range.
    QTest::newRow("timeout not longer than the interval")
        << QStringList{"--ping-interval", "10", "--ping-timeout", "10"} << 2 << 0 << 0
        << refusal("--ping-timeout (10 s) must be longer than --ping-interval (10 s).");
    // The rule holds for the values in force, typed or not: 30 is compared with the default
    // timeout of 20, and the refusal names both.
    QTest::newRow("interval past the default timeout")
        << QStringList{"--ping-interval", "30"} << 2 << 0 << 0
        << refusal("--ping-timeout (20 s) must be longer than --ping-interval (30 s).");
    QTest::newRow("interval 0") << QStringList{"--ping-interval", "0"} << 2 << 0 << 0
                                << refusal("--ping-interval needs a number of seconds from 1 to "
                                           "3600, not '0'.");
    QTest::newRow("fractional interval")
        << QStringList{"--ping-interval", "0.5"} << 2 << 0 << 0
        << refusal("--ping-interval needs a number of seconds from 1 to 3600, not '0.5'.");
    // The range of the timeout starts at 2 because the shortest interval is 1 and the timeout must
    // exceed it.
    QTest::newRow("timeout 1") << QStringList{"--ping-timeout", "1"} << 2 << 0 << 0
                               << refusal("--ping-timeout needs a number of seconds from 2 to "
                                          "86400, not '1'.");
    QTest::newRow("timeout too long")
        << QStringList{"--ping-timeout", "86401"} << 2 << 0 << 0
        << refusal("--ping-timeout needs a number of seconds from 2 to 86400, not '86401'.");
    QTest::newRow("timeout without value")
        << QStringList{"--ping-timeout"} << 2 << 0 << 0
        << refusal("Missing value after '--ping-timeout'.");
}

// Handles accepted and refused rows alike: code and text are compared for both, the two times only
// after code 0.
void TestCommandLine::pingOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(int, interval);
    QFETCH(int, timeout);
    QFETCH(QString, text);

    HubOptions given = defaults();
    // The expectations in the rows rest on these two numbers, for example the 20 s in the refusal
    // of interval 30.
    given.pingIntervalSeconds = 5;
    given.pingTimeoutSeconds = 20;
    const CommandLine result =
        parseCommandLine(QStringList{program} + arguments, given, versionText, fakeWritable);
    QCOMPARE(result.exitCode, exitCode);
    QCOMPARE(result.text, text);
    if (exitCode != 0)
        return;
    QVERIFY(result.action == CommandLine::Action::Run);
    QCOMPARE(result.options.pingIntervalSeconds, interval);
    QCOMPARE(result.options.pingTimeoutSeconds, timeout);
}
