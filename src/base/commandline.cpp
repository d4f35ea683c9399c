/*
 * Turns the argument list into a CommandLine: either options to run with, or a text and an exit
 * code to end with. Qt's own options are set aside first, then QCommandLineParser reads the rest,
 * and each value is checked before it replaces the default it started from. The first problem
 * found ends the parsing through refuse, so a caller never gets half-checked options. Checks that
 * compare two options stand after the blocks that read them, which makes the order of those blocks
 * matter.
 */
#include "base/commandline.h"

#include "base/weborigin.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace {

// The options QCoreApplication, QGuiApplication, QApplication and the X11 platform plugin read
// themselves, and whether each takes a value. Qt accepts them with one dash or two; the valued
// ones also as "-name=value". They have to be set aside before parsing, since
// QCommandLineParser would read "-platform" as eight one-letter options.
struct QtOption {
    // Spelled without dashes, as qtOptionOf strips them before it compares.
    const char* name;
    bool takesValue;
};
// An option missing here goes to the hub's parser and is refused as unknown. A wrong takesValue
// would make splitQtArguments swallow the following argument, or leave the value behind as an
// unexpected argument.
const QtOption qtOptions[] = {
    {"platform", true},      {"platformpluginpath", true}, {"platformtheme", true},
    {"plugin", true},        {"qwindowgeometry", true},    {"qwindowicon", true},
    {"qwindowtitle", true},  {"session", true},            {"display", true},
    {"geometry", true},      {"icon", true},               {"title", true},
    {"name", true},          {"visual", true},             {"style", true},
    {"stylesheet", true},    {"qmljsdebugger", true},      {"dialogs", true},
    {"fontengine", true},    {"reverse", false},           {"widgetcount", false},
    {"testability", false},  {"nograb", false},            {"dograb", false},
};

// The Qt option named by argument ("-platform", "--platform", "-style=fusion"), or null.
const QtOption* qtOptionOf(const QString& argument, bool* valueAttached)
{
    // Returns before valueAttached is written, so the caller has to initialise it.
    if (!argument.startsWith(QLatin1Char('-')))
        return nullptr;
    QString name = argument.mid(argument.startsWith(QLatin1String("--")) ? 2 : 1);
    // For "-style=fusion" the name is "style=fusion", equals is 5, and truncating leaves "style"
    // with valueAttached true. For "--platform" there is no equals sign, and the value is expected
    // in the next argument.
    const int equals = name.indexOf(QLatin1Char('='));
    *valueAttached = equals >= 0;
    if (equals >= 0)
        name.truncate(equals);
    for (const QtOption& option : qtOptions) {
        // A flag with a value attached, such as "-reverse=1", does not count as Qt's. It stays
        // with the hub's arguments, where the parser refuses it.
        if (name == QLatin1String(option.name) && (option.takesValue || !*valueAttached))
            return &option;
    }
    return nullptr;
}

// Splits Qt's own options (with their values) from the rest; stops looking at "--".
void splitQtArguments(const QStringList& arguments, QStringList* own, QStringList* qt)
{
    // With "hub -platform offscreen --port 80", own becomes "hub --port 80" and qt becomes
    // "-platform offscreen". The program name goes to own, where the parser expects it first, so
    // qt never contains it.
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        // The "--" itself is kept along with everything after it, so that the parser too sees
        // where the options end.
        if (argument == QLatin1String("--")) {
            *own << arguments.mid(i);
            return;
        }
        bool valueAttached = false;
        // Index 0 is the program name and is never taken for an option, even if it starts with a
        // dash.
        const QtOption* option = i > 0 ? qtOptionOf(argument, &valueAttached) : nullptr;
        if (!option) {
            *own << argument;
            continue;
        }
        *qt << argument;
        // The value is taken whatever it looks like, even with a leading dash, and skipped by the
        // loop. A valued option at the very end is passed on alone, leaving the complaint to Qt.
        if (option->takesValue && !valueAttached && i + 1 < arguments.size())
            *qt << arguments.at(++i);
    }
}

// The option's names and value as the help shows them: "-h, --help", "--port <N>".
QString optionSynopsis(const QCommandLineOption& option)
{
    QStringList names;
    // One-letter names get one dash and longer names two, although the parser accepts either for
    // the long ones.
    for (const QString& name : option.names())
        names << (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
    QString synopsis = names.join(QStringLiteral(", "));
    if (!option.valueName().isEmpty())
        synopsis += QStringLiteral(" <%1>").arg(option.valueName());
    return synopsis;
}

QString helpText(const QString& program, const QList<QCommandLineOption>& options)
{
    // Descriptions start in one column, two blanks after the longest synopsis.
    int width = 0;
    // The first pass only measures. The second builds each synopsis again and pads it to that
    // width, so "--port <N>" is filled up with blanks to the length of the longest one.
    for (const QCommandLineOption& option : options)
        width = qMax(width, optionSynopsis(option).size());
    QString text = QStringLiteral("Usage: %1 [options]\n"
                                  "Relays BCI device apps over WebSocket and publishes their "
                                  "data as LSL streams.\n\nOptions:\n")
                       .arg(program);
    // Both texts go into one arg call, which fills the two places in a single pass. In two chained
    // calls, a percent sign and digit inside the synopsis could be taken for a place.
    for (const QCommandLineOption& option : options)
        text += QStringLiteral("  %1  %2\n")
                    .arg(optionSynopsis(option).leftJustified(width), option.description());
    text += QStringLiteral("\nQt's own options, such as -platform offscreen, are passed on to "
                           "Qt.\n");
    return text;
}

// The options of the result stay as CommandLine initialises them; a caller that sees Action::Exit
// needs only the text and the exit code.
CommandLine exitWith(int exitCode, const QString& text)
{
    CommandLine result;
    result.action = CommandLine::Action::Exit;
    result.exitCode = exitCode;
    result.text = text;
    return result;
}

// Exit code 2 sets a refused command line apart from the 0 of help and version. The reason often
// quotes what the user typed, so it is filled in by the same arg call as the program name and is
// not searched for places itself.
CommandLine refuse(const QString& program, const QString& reason)
{
    return exitWith(2, QStringLiteral("%1: %2\nTry '%1 --help' for the options.\n")
                           .arg(program, reason));
}

// Reads text as a whole number from low to high: decimal digits only, no sign, no blanks.
bool readBoundedNumber(const QString& text, quint64 low, quint64 high, quint64* number)
{
    // The pattern settles the form before the conversion, so "+80", " 80" and "0x50" are refused
    // whatever toULongLong would make of them. An empty text fails too, as at least one digit is
    // required.
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    if (!digits.match(text).hasMatch())
        return false;
    bool ok = false;
    *number = text.toULongLong(&ok);
    // A number beyond 64 bits, such as twenty nines, clears ok and is refused like one out of
    // range. By then number has been overwritten, so it may be used only after a true result.
    return ok && *number >= low && *number <= high;
}

} // namespace

// Mistakes in the form of the line are reported first, then help and version are answered, and
// only then are values checked. So "--help --port 0" shows the help, while "--help --prot" is
// refused for the unknown name.
CommandLine parseCommandLine(const QStringList& arguments, const HubOptions& defaults,
                             const QString& versionText, const WritableFolderProbe& writable)
{
    // Only the file name is shown in messages, without its folder; an empty argument list gives an
    // empty name.
    const QString program = arguments.isEmpty() ? QString()
                                                : QFileInfo(arguments.first()).fileName();
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version and exit."));
    // The defaults in the descriptions come from the caller's HubOptions, so the help follows
    // them. The ranges are written out by hand, here and in the outOfRange calls below, and have
    // to be changed in both places.
    const QCommandLineOption port(
        QStringLiteral("port"),
        QStringLiteral("Listen for clients on port N, 1 to 65535 (default %1).")
            .arg(defaults.port),
        QStringLiteral("N"));
    const QCommandLineOption logDir(
        QStringLiteral("log-dir"),
        QStringLiteral("Write the log file into folder DIR instead of the usual place."),
        QStringLiteral("DIR"));
    const QCommandLineOption headless(
        QStringLiteral("headless"),
        QStringLiteral("Run without a window: relay, devices and LSL streams only."));
    const QCommandLineOption maxMessageSize(
        QStringLiteral("max-message-size"),
        QStringLiteral("Close a client whose frame or message is larger than BYTES, 1024 to "
                       "268435456 (default %1).")
            .arg(defaults.maxMessageBytes),
        QStringLiteral("BYTES"));
    const QCommandLineOption maxConnections(
        QStringLiteral("max-connections"),
        QStringLiteral("Serve at most N clients at once, 1 to 65536 (default %1).")
            .arg(defaults.maxConnections),
        QStringLiteral("N"));
    const QCommandLineOption nominalTimestamps(
        QStringLiteral("nominal-timestamps"),
        QStringLiteral("Stamp samples at the nominal rate from the first packet's arrival, as "
                       "earlier versions did, instead of following the device's own clock."));
    // Liveness of clients.
    const QCommandLineOption pingInterval(
        QStringLiteral("ping-interval"),
        QStringLiteral("Ping a client that was quiet for SECONDS, 1 to 3600 (default %1).")
            .arg(defaults.pingIntervalSeconds),
        QStringLiteral("SECONDS"));
    const QCommandLineOption pingTimeout(
        QStringLiteral("ping-timeout"),
        QStringLiteral("Drop a client that answered nothing for SECONDS, 2 to 86400 "
                       "(default %1).")
            .arg(defaults.pingTimeoutSeconds),
        QStringLiteral("SECONDS"));
    const QCommandLineOption token(
        QStringLiteral("token"),
        QStringLiteral("Admit only clients whose URL carries the pairing token; a new random "
                       "token at each start, shown in the URL and QR code."));
    const QCommandLineOption tokenFile(
        QStringLiteral("token-file"),
        QStringLiteral("As --token, with the token read from FILE (22 to 256 letters, digits "
                       "and - . _ ~)."),
        QStringLiteral("FILE"));
    const QCommandLineOption allowOrigin(
        QStringLiteral("allow-origin"),
        QStringLiteral("Also admit browser pages from ORIGIN, such as https://lab.example.org "
                       "or null; repeatable. Pages from this computer are always admitted."),
        QStringLiteral("ORIGIN"));
    const QCommandLineOption tlsCert(
        QStringLiteral("tls-cert"),
        QStringLiteral("Serve wss:// with the PEM certificate (chain) in FILE; needs --tls-key."),
        QStringLiteral("FILE"));
    const QCommandLineOption tlsKey(
        QStringLiteral("tls-key"),
        QStringLiteral("The PEM private key of --tls-cert, without a pass phrase."),
        QStringLiteral("FILE"));
    // The HTTP status pages.
    const QCommandLineOption statusPort(
        QStringLiteral("status-port"),
        QStringLiteral("Serve the status page, /status and /metrics over HTTP on port N, 1 to "
                       "65535 (default: the hub's port + 1)."),
        QStringLiteral("N"));
    const QCommandLineOption noStatus(QStringLiteral("no-status"),
                                      QStringLiteral("Serve no HTTP status pages at all."));
    // Recordings of groups' streams.
    const QCommandLineOption recordDir(
        QStringLiteral("record-dir"),
        QStringLiteral("Write recordings below folder DIR (default: the user's data folder's "
                       "recordings)."),
        QStringLiteral("DIR"));
    const QCommandLineOption noRecording(
        QStringLiteral("no-recording"),
        QStringLiteral("Refuse record_start: members cannot record."));
    const QCommandLineOption recordMinFree(
        QStringLiteral("record-min-free"),
        QStringLiteral("Start no recording, and end one, while the disk has less than MB "
                       "mebibytes free, 1 to 1048576 (default %1).")
            .arg(defaults.recordMinFreeMb),
        QStringLiteral("MB"));
    const QCommandLineOption recordBoundary(
        QStringLiteral("record-boundary"),
        QStringLiteral("Put a boundary into a recording, and flush it to the disk, every N "
                       "seconds, 1 to 10 (default %1).")
            .arg(defaults.recordBoundarySeconds),
        QStringLiteral("N"));
    const QCommandLineOption recordStreams(
        QStringLiteral("record-streams"),
        QStringLiteral("Record the LSL streams PRED selects (liblsl's XPath form, e.g. "
                       "type='Markers') in every recording whose start names none; may be "
                       "repeated."),
        QStringLiteral("PRED"));
    const QCommandLineOption rcsPort(
        QStringLiteral("rcs-port"),
        QStringLiteral("Accept LabRecorder's remote-control lines on TCP port N, 1 to 65535 "
                       "(LabRecorder's is 22345); no login: anyone who reaches the port can "
                       "start and stop recording."),
        QStringLiteral("N"));
    const QCommandLineOption rcsAddress(
        QStringLiteral("rcs-address"),
        QStringLiteral("Listen for the remote control on ADDR instead of loopback only."),
        QStringLiteral("ADDR"));
    const QCommandLineOption rcsRoot(
        QStringLiteral("rcs-root"),
        QStringLiteral("Let the remote control's {root:} name folders below DIR too, besides "
                       "the recordings folder; may be repeated."),
        QStringLiteral("DIR"));
    const QCommandLineOption signalChecks(
        QStringLiteral("signal-checks"),
        QStringLiteral("Thresholds of the channels' signal checks as key=value,...: window "
                       "(seconds, 1 to 60), flat (peak-to-peak at or below), saturated (share "
                       "of the converter's limit), mains-share, mains-floor (default %1).")
            .arg(signalCheckSettingsText(defaults.signalChecks)),
        QStringLiteral("LIST"));
    // The parser knows just the options in this list, and the help prints them in this order. An
    // option that is declared above but left out here would be refused as unknown.
    const QList<QCommandLineOption> options{
        help,        version,       port,          logDir,         headless,
        maxMessageSize, maxConnections, nominalTimestamps, pingInterval, pingTimeout,
        token,       tokenFile,     allowOrigin,   tlsCert,        tlsKey,
        statusPort,  noStatus,      recordDir,     noRecording,    recordMinFree,
        recordBoundary, recordStreams, rcsPort, rcsAddress, rcsRoot, signalChecks};

    QStringList own;
    QStringList qt;
    splitQtArguments(arguments, &own, &qt);

    QCommandLineParser parser;
    // One dash or two, as for Qt's options: "-port 80" is --port, and a mistyped "-prot" is
    // named as one unknown option rather than as four unknown letters.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOptions(options);
    // parse reports a failure through its result, unlike process, which would print the message
    // and end the program itself. That leaves the text and the exit code to the caller.
    if (!parser.parse(own))
        return refuse(program, parser.errorText());
    // The hub takes no positional arguments, so a bare "80" with --port forgotten is named here
    // instead of being ignored. Whatever follows "--" is positional as well and ends here.
    if (!parser.positionalArguments().isEmpty())
        return refuse(program, QStringLiteral("Unexpected argument '%1'.")
                                   .arg(parser.positionalArguments().first()));
    if (parser.isSet(help))
        return exitWith(0, helpText(program, options));
    if (parser.isSet(version))
        return exitWith(0, versionText + QLatin1Char('\n'));

    // Every option starts from its default, and the blocks below overwrite only what the line
    // sets. An early return through refuse drops this object as a whole.
    CommandLine result;
    result.options = defaults;
    result.qtArguments = qt;
    // For each option, the last value on the line counts, as usual for repeated options. A
    // number out of its range is refused with the option's name and the range.
    quint64 number = 0;
    // Returns an empty text when the value is good and leaves it in number, which the caller must
    // read before the next call overwrites it. Otherwise it returns the refusal: "--port 0" gives
    // "--port needs a number from 1 to 65535, not '0'." The user's text is filled in last, so that
    // a percent sign in it cannot catch a later value.
    const auto outOfRange = [&](const QCommandLineOption& option, quint64 low, quint64 high,
                                const QString& what) {
        const QString text = parser.value(option);
        if (readBoundedNumber(text, low, high, &number))
            return QString();
        return QStringLiteral("--%1 needs %2 from %3 to %4, not '%5'.")
            .arg(option.names().first(), what)
            .arg(low)
            .arg(high)
            .arg(text);
    };
    const QString aNumber = QStringLiteral("a number");
    if (parser.isSet(port)) {
        const QString refusal = outOfRange(port, 1, 65535, aNumber);
        if (!refusal.isEmpty())
            return refuse(program, refusal);
        // The range check has already limited the number to 65535, so the narrowing loses nothing.
        // The other casts below rely on their ranges in the same way.
        result.options.port = quint16(number);
    }
    if (parser.isSet(maxMessageSize)) {
        const QString refusal =
            outOfRange(maxMessageSize, 1024, 268435456, QStringLiteral("a number of bytes"));
        if (!refusal.isEmpty())
            return refuse(program, refusal);
        result.options.maxMessageBytes = number;
    }
    if (parser.isSet(maxConnections)) {
        const QString refusal = outOfRange(maxConnections, 1, 65536, aNumber);
        if (!refusal.isEmpty())
            return refuse(program, refusal);
        result.options.maxConnections = int(number);
    }
    // Liveness of clients: the timeout must leave room for at least one ping's answer.
    const QString seconds = QStringLiteral("a number of seconds");
    if (parser.isSet(pingInterval)) {
        const QString refusal = outOfRange(pingInterval, 1, 3600, seconds);
        if (!refusal.isEmpty())
            return refuse(program, refusal);
        result.options.pingIntervalSeconds = int(number);
    }
    if (parser.isSet(pingTimeout)) {
        const QString refusal = outOfRange(pingTimeout, 2, 86400, seconds);
        if (!refusal.isEmpty())
            return refuse(program, refusal);
        result.options.pingTimeoutSeconds = int(number);
    }
    // Compares the final values, so setting just one option can clash with the other's default.
    // With an interval of 30, a timeout of 30 is refused and 31 is accepted. A zero skips the
    // check, and it can come only from the defaults, since the options' ranges start at 1 and 2.
    if (result.options.pingIntervalSeconds > 0 && result.options.pingTimeoutSeconds > 0
        && result.options.pingTimeoutSeconds <= result.options.pingIntervalSeconds)
        return refuse(program,
                      QStringLiteral("--ping-timeout (%1 s) must be longer than --ping-interval "
                                     "(%2 s).")
                          .arg(result.options.pingTimeoutSeconds)
                          .arg(result.options.pingIntervalSeconds));
    if (parser.isSet(statusPort)) {
        const QString refusal = outOfRange(statusPort, 1, 65535, aNumber);
        if (!refusal.isEmpty())
            return refuse(program, refusal);
        result.options.statusPort = quint16(number);
        // One port cannot serve both: the status server would take it and the relay could
        // not listen.
        const quint16 hubPort = result.options.port;
        // The --port block has already run, so "--status-port 8000 --port 8000" is caught in
        // either order on the line. The check applies only when --status-port is given.
        if (result.options.statusPort == hubPort)
            return refuse(program, QStringLiteral("--status-port must differ from the hub's "
                                                  "port (%1).")
                                       .arg(hubPort));
    }
    // A flag can only switch something on: there is no option to undo a default that is already
    // true. The same holds for headless, nominalTimestamps and noRecording.
    result.options.noStatus = defaults.noStatus || parser.isSet(noStatus);
    if (parser.isSet(signalChecks)) {
        // Follows the convention of outOfRange: an empty text means success, and anything else is
        // the reason to refuse.
        const QString refusal =
            readSignalCheckSettings(parser.value(signalChecks), &result.options.signalChecks);
        if (!refusal.isEmpty())
            return refuse(program, QStringLiteral("--signal-checks: %1.").arg(refusal));
    }
    if (parser.isSet(logDir)) {
        const QString folder = parser.value(logDir);
        if (folder.isEmpty())
            return refuse(program, QStringLiteral("--log-dir needs a folder."));
        // The probe is supplied by the caller, so the test of the folder is not tied to this
        // function. An empty name has been refused before, so the probe never gets one.
        if (!writable(folder))
            return refuse(program,
                          QStringLiteral("cannot write into the --log-dir folder '%1'.")
                              .arg(folder));
        result.options.logDir = folder;
    }
    result.options.headless = defaults.headless || parser.isSet(headless);
    result.options.nominalTimestamps =
        defaults.nominalTimestamps || parser.isSet(nominalTimestamps);

    // Access: the files are read when the hub starts, so that a window can show what is wrong.
    if (parser.isSet(token) && parser.isSet(tokenFile))
        return refuse(program, QStringLiteral("--token and --token-file exclude each other."));
    result.options.token = parser.isSet(token);
    if (parser.isSet(tokenFile)) {
        result.options.tokenFile = parser.value(tokenFile);
        if (result.options.tokenFile.isEmpty())
            return refuse(program, QStringLiteral("--token-file needs a file."));
    }
    // Unlike the single-valued options, every occurrence counts here. Origins are compared in
    // their normal form, so two spellings with the same normal form are stored once, and one
    // already among the defaults is not added again. An empty normal form marks a text that is no
    // origin.
    for (const QString& origin : parser.values(allowOrigin)) {
        const QString normal = normaliseOrigin(origin);
        if (normal.isEmpty())
            return refuse(program, QStringLiteral("--allow-origin needs an origin such as "
                                                  "https://lab.example.org or null, not '%1'.")
                                       .arg(origin));
        if (!result.options.allowedOrigins.contains(normal))
            result.options.allowedOrigins << normal;
    }
    if (parser.isSet(recordDir)) {
        result.options.recordDir = parser.value(recordDir);
        if (result.options.recordDir.isEmpty())
            return refuse(program, QStringLiteral("--record-dir needs a folder."));
    }
    result.options.noRecording = defaults.noRecording || parser.isSet(noRecording);
    if (parser.isSet(recordMinFree)) {
        const QString refusal =
            outOfRange(recordMinFree, 1, 1048576, QStringLiteral("a number of mebibytes"));
        if (!refusal.isEmpty())
            return refuse(program, refusal);
        result.options.recordMinFreeMb = int(number);
    }
    if (parser.isSet(recordBoundary)) {
        const QString refusal = outOfRange(recordBoundary, 1, 10, seconds);
        if (!refusal.isEmpty())
            return refuse(program, refusal);
        result.options.recordBoundarySeconds = int(number);
    }
    // Trimming serves only the test for blanks; the predicate is stored as typed. Predicates are
    // added to those of the defaults, and repeated ones are kept.
    for (const QString& predicate : parser.values(recordStreams)) {
        if (predicate.trimmed().isEmpty())
            return refuse(program, QStringLiteral("--record-streams needs a predicate."));
        result.options.recordStreams << predicate;
    }
    if (parser.isSet(rcsPort)) {
        const QString refusal = outOfRange(rcsPort, 1, 65535, QStringLiteral("a port"));
        if (!refusal.isEmpty())
            return refuse(program, refusal);
        result.options.rcsPort = quint16(number);
    }
    if (parser.isSet(rcsAddress)) {
        result.options.rcsAddress = parser.value(rcsAddress);
        static const QRegularExpression ipv4(
            QStringLiteral("^(25[0-5]|2[0-4]\\d|1?\\d?\\d)(\\.(25[0-5]|2[0-4]\\d|1?\\d?\\d)){3}$"));
        // Looks at the characters only: hexadecimal digits, colons and dots, with at least one
        // colon. "::1" passes; a host name such as "localhost" has no colon and is refused, and so
        // is an address with a zone such as "fe80::1%eth0".
        static const QRegularExpression ipv6(QStringLiteral("^[0-9A-Fa-f:.]*:[0-9A-Fa-f:.]*$"));
        const QString& address = result.options.rcsAddress;
        if (!ipv4.match(address).hasMatch() && !ipv6.match(address).hasMatch())
            return refuse(program, QStringLiteral("--rcs-address needs an IP address, not '%1'.")
                                       .arg(result.options.rcsAddress));
    }
    for (const QString& root : parser.values(rcsRoot)) {
        // A relative folder would depend on the directory the hub was started from. Absolute ones
        // are stored in cleaned form, so "/data/../lab/" becomes "/lab".
        if (!QDir::isAbsolutePath(root))
            return refuse(program, QStringLiteral("--rcs-root needs an absolute folder, not '%1'.")
                                       .arg(root));
        result.options.rcsRoots << QDir::cleanPath(root);
    }
    // The two results differ exactly when one option is given without the other. Past this line,
    // testing tlsCert alone is enough to know that both are there.
    if (parser.isSet(tlsCert) != parser.isSet(tlsKey))
        return refuse(program, QStringLiteral("--tls-cert and --tls-key go together."));
    if (parser.isSet(tlsCert)) {
        result.options.tlsCertificate = parser.value(tlsCert);
        result.options.tlsKey = parser.value(tlsKey);
        // Only the names are checked here. A file that is absent or cannot be read does not show
        // up in this function.
        if (result.options.tlsCertificate.isEmpty() || result.options.tlsKey.isEmpty())
            return refuse(program, QStringLiteral("--tls-cert and --tls-key need files."));
    }
    // Reached only when nothing was refused; action still has the value CommandLine gives it, as
    // only exitWith sets it.
    return result;
}
