#include "base/commandline.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QRegularExpression>

namespace {

// The options QCoreApplication, QGuiApplication, QApplication and the X11 platform plugin read
// themselves, and whether each takes a value. Qt accepts them with one dash or two; the valued
// ones also as "-name=value". They have to be set aside before parsing, since
// QCommandLineParser would read "-platform" as eight one-letter options.
struct QtOption {
    const char* name;
    bool takesValue;
};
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
    if (!argument.startsWith(QLatin1Char('-')))
        return nullptr;
    QString name = argument.mid(argument.startsWith(QLatin1String("--")) ? 2 : 1);
    const int equals = name.indexOf(QLatin1Char('='));
    *valueAttached = equals >= 0;
    if (equals >= 0)
        name.truncate(equals);
    for (const QtOption& option : qtOptions) {
        if (name == QLatin1String(option.name) && (option.takesValue || !*valueAttached))
            return &option;
    }
    return nullptr;
}

// Splits Qt's own options (with their values) from the rest; stops looking at "--".
void splitQtArguments(const QStringList& arguments, QStringList* own, QStringList* qt)
{
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        if (argument == QLatin1String("--")) {
            *own << arguments.mid(i);
            return;
        }
        bool valueAttached = false;
        const QtOption* option = i > 0 ? qtOptionOf(argument, &valueAttached) : nullptr;
        if (!option) {
            *own << argument;
            continue;
        }
        *qt << argument;
        if (option->takesValue && !valueAttached && i + 1 < arguments.size())
            *qt << arguments.at(++i);
    }
}

QString helpText(const QString& program, const QList<QCommandLineOption>& options)
{
    QString text = QStringLiteral("Usage: %1 [options]\n"
                                  "Relays BCI device apps over WebSocket and publishes their "
                                  "data as LSL streams.\n\nOptions:\n")
                       .arg(program);
    for (const QCommandLineOption& option : options) {
        QStringList names;
        for (const QString& name : option.names())
            names << (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
        QString left = names.join(QStringLiteral(", "));
        if (!option.valueName().isEmpty())
            left += QStringLiteral(" <%1>").arg(option.valueName());
        text += QStringLiteral("  %1  %2\n").arg(left.leftJustified(20), option.description());
    }
    text += QStringLiteral("\nQt's own options, such as -platform offscreen, are passed on to "
                           "Qt.\n");
    return text;
}

CommandLine exitWith(int exitCode, const QString& text)
{
    CommandLine result;
    result.action = CommandLine::Action::Exit;
    result.exitCode = exitCode;
    result.text = text;
    return result;
}

CommandLine refuse(const QString& program, const QString& reason)
{
    return exitWith(2, QStringLiteral("%1: %2\nTry '%1 --help' for the options.\n")
                           .arg(program, reason));
}

} // namespace

CommandLine parseCommandLine(const QStringList& arguments, const HubOptions& defaults,
                             const QString& versionText, const WritableFolderProbe& writable)
{
    const QString program = arguments.isEmpty() ? QString()
                                                : QFileInfo(arguments.first()).fileName();
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version and exit."));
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
    const QList<QCommandLineOption> options{help, version, port, logDir, headless};

    QStringList own;
    QStringList qt;
    splitQtArguments(arguments, &own, &qt);

    QCommandLineParser parser;
    // One dash or two, as for Qt's options: "-port 80" is --port, and a mistyped "-prot" is
    // named as one unknown option rather than as four unknown letters.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOptions(options);
    if (!parser.parse(own))
        return refuse(program, parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        return refuse(program, QStringLiteral("Unexpected argument '%1'.")
                                   .arg(parser.positionalArguments().first()));
    if (parser.isSet(help))
        return exitWith(0, helpText(program, options));
    if (parser.isSet(version))
        return exitWith(0, versionText + QLatin1Char('\n'));

    CommandLine result;
    result.options = defaults;
    result.qtArguments = qt;
    if (parser.isSet(port)) {
        // The last --port counts, as usual for repeated options.
        const QString text = parser.value(port);
        static const QRegularExpression digits(QStringLiteral("^[0-9]{1,5}$"));
        const uint number = digits.match(text).hasMatch() ? text.toUInt() : 0;
        if (number < 1 || number > 65535)
            return refuse(program, QStringLiteral("--port needs a number from 1 to 65535, "
                                                  "not '%1'.")
                                       .arg(text));
        result.options.port = quint16(number);
    }
    if (parser.isSet(logDir)) {
        const QString folder = parser.value(logDir);
        if (folder.isEmpty())
            return refuse(program, QStringLiteral("--log-dir needs a folder."));
        if (!writable(folder))
            return refuse(program,
                          QStringLiteral("cannot write into the --log-dir folder '%1'.")
                              .arg(folder));
        result.options.logDir = folder;
    }
    result.options.headless = defaults.headless || parser.isSet(headless);
    return result;
}
