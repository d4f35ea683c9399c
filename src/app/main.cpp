#include "app/accesssetup.h"
#include "app/hub.h"
#include "app/quitsignals.h"
#include "base/appinfo.h"
#include "base/commandline.h"
#include "base/connectionurl.h"
#include "base/crashevidence.h"
#include "base/crashreporting.h"
#include "base/hubfolders.h"
#include "base/linebatcher.h"
#include "base/listcoalescer.h"
#include "base/logmessagehandler.h"
#include "base/processstart.h"
#include "base/startupline.h"
#include "devices/devicestatsregistry.h"
#include "devices/stampmode.h"
#include "lsl/lslapi.h"
#include "lsl/pushthreads.h"
#include "net/addressfilter.h"
#include "net/relaytransport.h"
#include "recording/recordingwriter.h"
#include "relay/relaycore.h"
#include "ui/mainwindow.h"

#ifdef KZM_CRASH_PROBE
#include "app/crashprobe.h"
#endif

#include <QApplication>
#include <QCoreApplication>
#include <QDebug>

#include <chrono>
#include <cstdio>
#include <memory>

namespace {

// The window shows the relay's log lines and applications, starts the relay and broadcasts
// through it; every hop between the two threads is queued. Log lines cross in batches, in
// the order they were written.
void wireWindow(MainWindow* window, Hub& hub)
{
    QObject::connect(hub.core(), &RelayCore::logLine, hub.windowLog(), &LineBatcher::add);
    QObject::connect(hub.transport(), &RelayTransport::logLine, hub.windowLog(),
                     &LineBatcher::add);
    QObject::connect(hub.windowLog(), &LineBatcher::lines, window, &MainWindow::appendLogLines);
    QObject::connect(hub.core(), &RelayCore::appListChanged, hub.appList(), &ListCoalescer::set);
    QObject::connect(hub.appList(), &ListCoalescer::changed, window, &MainWindow::showApps);
    QObject::connect(hub.transport(), &RelayTransport::serverStarted, window,
                     &MainWindow::showServerStarted);
    QObject::connect(window, &MainWindow::serverStartRequested, hub.transport(),
                     &RelayTransport::restartServer);
    QObject::connect(window, &MainWindow::broadcastRequested, hub.core(),
                     &RelayCore::broadcastMessage);
    QObject::connect(window, &MainWindow::pairingTokenChanged, window,
                     [&hub](const PairingToken& token) { hub.setPairingToken(token); });
}

// The command line before any application object exists: the hub's own options are read
// here, Qt's own are left in argv for the application object.
CommandLine readCommandLine(int argc, char* argv[])
{
    const QStringList arguments = commandLineArguments(argc, argv);
    HubOptions defaults;
    defaults.port = AppInfo::serverPort;
    // The help names the relay's own defaults.
    const RelayLimits limits;
    defaults.maxMessageBytes = limits.maxMessageBytes;
    defaults.maxConnections = limits.maxConnections;
    defaults.pingIntervalSeconds = int(
        std::chrono::duration_cast<std::chrono::seconds>(limits.liveness.interval).count());
    defaults.pingTimeoutSeconds = int(
        std::chrono::duration_cast<std::chrono::seconds>(limits.liveness.timeout).count());
    const WriterSettings recording;
    defaults.recordMinFreeMb = int(recording.minFreeBytes >> 20);
    defaults.recordBoundarySeconds = int(
        std::chrono::duration_cast<std::chrono::seconds>(recording.boundaryInterval).count());
    return parseCommandLine(arguments, defaults,
                            QStringLiteral("%1 %2").arg(QLatin1String(AppInfo::productName),
                                                        QLatin1String(AppInfo::version)));
}

// Help and version go to stdout, a refused command line to stderr; returns the exit code.
int printAndExit(const CommandLine& commandLine)
{
    std::FILE* stream = commandLine.exitCode == 0 ? stdout : stderr;
    std::fputs(commandLine.text.toLocal8Bit().constData(), stream);
    std::fflush(stream);
    return commandLine.exitCode;
}

// The process-wide services, in the order each needs the one before: the folders this run
// writes into; the crash evidence the run before left there; crash reporting; this run's
// fatal-signal handlers (which write into the log file); then the log file itself, and its
// first lines: the start line, what runs and where it writes, whether LSL streaming is on.
// Must run before any other thread is started. Returns the log file's path.
QString startProcessServices(const HubOptions& options)
{
    const RunFolders folders = chooseRunFolders(options.logDir);
    rememberPreviousCrash(takePreviousCrash(folders.crashDatabase));
    setupCrashReporting(folders.log.file, folders.crashDatabase);
    armCrashEvidence(folders.log.file, folders.crashDatabase);
    openLogFile(folders.log.file);
    qInstallMessageHandler(logMessageHandler);

    qDebug("start application");
    qDebug().noquote() << startupLine(QLatin1String(AppInfo::productName),
                                      QLatin1String(AppInfo::version), lslApi().libraryVersion,
                                      folders.log.folder, folders.crashDatabase);
    reportLslStatus();
    // The run before crashed: said once, with the path of its log.
    if (previousCrash().fresh)
        qWarning().noquote() << previousCrashText(previousCrash().record);
    return folders.log.file;
}

// Releases the relay before the window: its last log lines are not built, since no window
// would show them.
void unwireWindow(MainWindow* window, Hub& hub)
{
    QObject::disconnect(hub.core(), &RelayCore::logLine, hub.windowLog(), &LineBatcher::add);
    QObject::disconnect(hub.core(), nullptr, window, nullptr);
    QObject::disconnect(hub.transport(), nullptr, window, nullptr);
    QObject::disconnect(hub.windowLog(), nullptr, window, nullptr);
    QObject::disconnect(hub.appList(), nullptr, window, nullptr);
}

// The last steps of either run, once the relay and the window are gone: gives stopped
// bridges' push threads their time, which also releases what waits for deferred deletion, then
// releases the application object. Returns the process's exit code.
int endApplication(QCoreApplication* app, int exitCode)
{
    exitCode = PushThreads::finish(exitCode);
    delete app;
    return exitCode;
}

// The hub with its window, which scans the addresses and starts the relay when it finds a
// usable one. Returns the event loop's exit code once the window is closed.
int runWithWindow(int& argc, char* argv[], const HubOptions& options)
{
    // Fractional scale factors as they are; both settings only work before the application
    // object exists.
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "1");
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);

    auto* app = new QApplication(argc, argv);
    quitOnTerminationSignals(app);

    int exitCode = 0;
    {
        Hub hub(options, true); // the window shows the device figures
        std::unique_ptr<MainWindow> window = std::make_unique<MainWindow>(nullptr, options.port);
        window->setDeviceMonitorSource(hub.devices());
        window->setRecordingBoard(hub.recordings());
        wireWindow(window.get(), hub);
        const AccessSetup access = readAccessSetup(options);
        // The URL shows what the command line asked for, also when its files are unusable
        // and the window says so instead of starting the relay.
        window->setAccess(access.rules.token, !options.tlsCertificate.isEmpty());
        if (!hub.applyAccess(access))
            window->showAccessError(access.error);
        hub.startStatus(access.rules.token);
        if (previousCrash().fresh)
            window->appendLogLines({previousCrashText(previousCrash().record)});
        hub.start();
        window->show();
        window->startServerIfAddressFound();
        exitCode = app->exec();
        unwireWindow(window.get(), hub);
        hub.stop(); // the relay before the window; the device figures after it
    }
    return endApplication(app, exitCode);
}

// Whoever started the hub without a window (or the service log that keeps its stdout) reads
// where it is: the URL a client connects with (for the first usable address), the status
// page and the log file. A new token is in the URL, since nobody else knows it; it goes to no
// log file.
void printWhereItIs(const AccessSetup& access, const HubOptions& options, const QString& address,
                    quint16 statusPort, const QString& logFile)
{
    HeadlessPlaces places;
    places.tls = access.tlsOn();
    places.address = address;
    places.port = options.port;
    places.tokenOn = access.rules.token.isSet();
    places.tokenGenerated = access.tokenGenerated;
    if (access.tokenGenerated)
        places.token = access.rules.token.text();
    places.tokenFile = options.tokenFile;
    places.statusPort = statusPort;
    places.logFile = logFile;
    for (const QString& line : headlessStartLines(places))
        std::printf("%s\n", line.toLocal8Bit().constData());
    std::fflush(stdout);
}

// The hub without a window (for a box without a screen, or a service): the same address scan
// and log lines, and the relay starts at once. Runs until SIGINT or SIGTERM (on Windows Ctrl+C,
// Ctrl+Break or the console closing), or until the relay cannot listen.
int runHeadless(int& argc, char* argv[], const HubOptions& options, const QString& logFile)
{
    auto* app = new QCoreApplication(argc, argv);
    quitOnTerminationSignals(app);

    int exitCode = 0;
    {
        const QStringList addresses = scanUsableAddresses();
        // The status pages read the device figures; without them nothing would, and the relay
        // counts nothing.
        Hub hub(options, !options.noStatus);
        const AccessSetup access = readAccessSetup(options);
        if (hub.applyAccess(access)) {
            const quint16 statusPort = hub.startStatus(access.rules.token);
            printWhereItIs(access, options, addresses.value(0), statusPort, logFile);
            hub.start();
            hub.listenAt(addresses.value(0), options.port);
#ifdef KZM_CRASH_PROBE
            crashOnRequest(hub.core());
#endif
            exitCode = app->exec();
        } else {
            // A service manager sees the exit code; whoever started it sees the reason.
            std::fprintf(stderr, "%s: %s\n", AppInfo::productName,
                         access.error.toLocal8Bit().constData());
            exitCode = 2;
        }
    }
    return endApplication(app, exitCode);
}

} // namespace

int main(int argc, char* argv[])
{
    const CommandLine commandLine = readCommandLine(argc, argv);
    // Without a window, the texts go to the console the hub was started from, which also stops it.
    if (commandLine.action == CommandLine::Action::Exit)
        useStartingConsole(ConsoleUse::Output);
    else if (commandLine.options.headless)
        useStartingConsole(ConsoleUse::OutputAndControl);
    if (commandLine.action == CommandLine::Action::Exit)
        return printAndExit(commandLine);
    // Threads other than this one run Qt's own poll loop instead of GLib's: GLib wakes its
    // loop through a file descriptor whenever a socket's write watch is switched on or off,
    // which the relay thread does around every write to a client. Set before any thread
    // starts.
    qputenv("QT_NO_THREADED_GLIB", "1");
    qRegisterMetaType<PairingToken>(); // crosses from the window to the relay thread
    const HubOptions& options = commandLine.options;
    const QString logFile = startProcessServices(options);
    setDefaultStampMode(options.nominalTimestamps ? StampMode::Nominal : StampMode::DeviceClock);
    return options.headless ? runHeadless(argc, argv, options, logFile)
                            : runWithWindow(argc, argv, options);
}
