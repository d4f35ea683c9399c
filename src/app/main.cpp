#include "app/accesssetup.h"
#include "app/quitsignals.h"
#include "app/statusservice.h"
#include "base/appinfo.h"
#include "base/commandline.h"
#include "base/crashevidence.h"
#include "base/linebatcher.h"
#include "base/listcoalescer.h"
#include "base/logmessagehandler.h"
#include "base/startupline.h"
#include "devices/devicestatsregistry.h"
#include "devices/stampmode.h"
#include "lsl/lslapi.h"
#include "lsl/pushthreads.h"
#include "relay/connectionbudget.h"
#include "relay/relaycore.h"
#include "relay/relaylimits.h"
#include "relay/relaytransport.h"
#include "relay/relaythread.h"
#include "ui/addressfilter.h"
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

// The window log is for people: five redraws a second keep it current, and each redraw costs
// the GUI thread the same however many lines arrived, on the relay's core. The view keeps
// fewer than 100 texts, so 500 lines of at most 512 characters per redraw are more than it can
// show, and they bound what a busy relay can hand the window.
constexpr std::chrono::milliseconds windowLogInterval{200};
constexpr int windowLogMaxLines = 500;
constexpr int windowLogMaxLineChars = 512;
// Each new member changes the application list; the window redraws its list and the QR code at
// most ten times a second with the latest one, however fast clients register.
constexpr std::chrono::milliseconds appListInterval{100};

// The relay: its core, transport, window-log batcher and application-list coalescer, living in
// their own thread from start to release.
struct Relay {
    // What one client, or all of them, can make the relay hold.
    const RelayLimits limits;
    RelayThread* thread = new RelayThread;
    RelayCore* core = new RelayCore;
    RelayTransport* transport = new RelayTransport(core, limits);
    LineBatcher* log = new LineBatcher(int(windowLogInterval.count()));
    ListCoalescer* apps = new ListCoalescer(int(appListInterval.count()));

    explicit Relay(const RelayLimits& limits) : limits(limits)
    {
        log->setBounds(windowLogMaxLines, windowLogMaxLineChars);
        core->setLimits(limits);
        core->moveToThread(thread);
        transport->moveToThread(thread);
        log->moveToThread(thread);
        apps->moveToThread(thread);
    }

    // Closes every client with 1001 (going away), releases the transport, the core and the
    // data controllers in the relay thread, then ends the thread.
    ~Relay()
    {
        if (thread->isRunning()) {
            QMetaObject::invokeMethod(
                transport,
                [this]() {
                    delete transport;
                    delete core;
                    delete log;
                    delete apps;
                },
                Qt::BlockingQueuedConnection);
            thread->quit();
            thread->wait();
        } else {
            delete transport;
            delete core;
            delete log;
            delete apps;
        }
        delete thread;
    }
};

// The window shows the relay's log lines and applications, starts the relay and broadcasts
// through it; every hop between the two threads is queued. Log lines cross in batches, in
// the order they were written.
void wireWindow(MainWindow* window, const Relay& relay)
{
    QObject::connect(relay.core, &RelayCore::logLine, relay.log, &LineBatcher::add);
    QObject::connect(relay.transport, &RelayTransport::logLine, relay.log, &LineBatcher::add);
    QObject::connect(relay.log, &LineBatcher::lines, window, &MainWindow::appendLogLines);
    QObject::connect(relay.core, &RelayCore::appListChanged, relay.apps, &ListCoalescer::set);
    QObject::connect(relay.apps, &ListCoalescer::changed, window, &MainWindow::showApps);
    QObject::connect(relay.transport, &RelayTransport::serverStarted, window,
                     &MainWindow::showServerStarted);
    QObject::connect(window, &MainWindow::serverStartRequested, relay.transport,
                     &RelayTransport::restartServer);
    QObject::connect(window, &MainWindow::broadcastRequested, relay.core,
                     &RelayCore::broadcastMessage);
}

// The relay's defaults with what the command line changed.
RelayLimits relayLimits(const HubOptions& options)
{
    RelayLimits limits;
    if (options.maxMessageBytes > 0) {
        limits.maxFrameBytes = options.maxMessageBytes;
        limits.maxMessageBytes = options.maxMessageBytes;
    }
    if (options.maxConnections > 0)
        limits.maxConnections = options.maxConnections;
    if (options.pingIntervalSeconds > 0)
        limits.liveness.interval = std::chrono::seconds(options.pingIntervalSeconds);
    if (options.pingTimeoutSeconds > 0)
        limits.liveness.timeout = std::chrono::seconds(options.pingTimeoutSeconds);
    return limits;
}

// The command line before any application object exists: the hub's own options are read
// here, Qt's own are left in argv for the application object.
CommandLine readCommandLine(int argc, char* argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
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

// Installs the log handler and writes the first lines: the start line (which sets up the log
// folder and crash reporting), what runs and where it writes, whether LSL streaming is on.
// Must run before any other thread is started.
void startLog(const HubOptions& options)
{
    setLogFolder(options.logDir);
    qInstallMessageHandler(logMessageHandler);
    qDebug("start application");
    qDebug().noquote() << startupLine(QLatin1String(AppInfo::productName),
                                      QLatin1String(AppInfo::version), lslApi().libraryVersion,
                                      currentLogFolder(), currentCrashDatabaseFolder());
    reportLslStatus();
    // The run before crashed: said once, with the path of its log.
    if (previousCrash().fresh)
        qWarning().noquote() << previousCrashText(previousCrash().record);
}

// The relay's start without a window, queued into its thread: it listens on every interface
// at port; address (the first usable one, or empty) is only recorded. Nobody would see a
// failed listen, so the hub then says so on stderr and ends with exit code 1, which a service
// manager takes for a failure.
void startRelay(const Relay& relay, const QString& address, int port)
{
    RelayTransport* transport = relay.transport;
    QCoreApplication* app = QCoreApplication::instance();
    QMetaObject::invokeMethod(
        transport,
        [transport, app, address, port]() {
            transport->restartServer(address, port);
            if (transport->isRunning())
                return;
            QMetaObject::invokeMethod(
                app,
                [port]() {
                    std::fprintf(stderr,
                                 "%s: cannot listen on port %d; the log file says why.\n",
                                 AppInfo::productName, port);
                    QCoreApplication::exit(1);
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

// Gives the relay its access rules before its thread starts, and says in the log file what
// protects it (never the token itself). False when a file named for it cannot be used; the
// error has then been logged.
bool applyAccess(const Relay& relay, const AccessSetup& access)
{
    if (!access.error.isEmpty()) {
        qWarning().noquote() << "relay not started:" << access.error;
        return false;
    }
    relay.transport->setHandshakeRules(access.rules);
    relay.transport->setTls(access.tls);
    qInfo().noquote() << "pairing token:"
                      << (access.rules.token.isSet()
                              ? (access.tokenGenerated ? "on, new" : "on, from its file")
                              : "off")
                      << "| TLS:" << (access.tlsOn() ? "on" : "off")
                      << "| origins allowed besides this computer's:"
                      << (access.rules.allowedOrigins.isEmpty()
                              ? QStringLiteral("none")
                              : access.rules.allowedOrigins.join(QStringLiteral(" ")));
    return true;
}

// Releases the relay before the window: its last log lines are not built, since no window
// would show them.
void unwireWindow(MainWindow* window, const Relay& relay)
{
    QObject::disconnect(relay.core, &RelayCore::logLine, relay.log, &LineBatcher::add);
    QObject::disconnect(relay.core, nullptr, window, nullptr);
    QObject::disconnect(relay.transport, nullptr, window, nullptr);
    QObject::disconnect(relay.log, nullptr, window, nullptr);
    QObject::disconnect(relay.apps, nullptr, window, nullptr);
}

// The status pages' port: the one asked for, else the hub's port + 1 (- 1 at the top).
quint16 statusPortOf(const HubOptions& options)
{
    if (options.statusPort > 0)
        return options.statusPort;
    return options.port < 65535 ? quint16(options.port + 1) : quint16(options.port - 1);
}

// The HTTP status server, unless the command line turned it off; its connections count
// toward the relay's bound on connections. Started before the relay thread runs.
std::unique_ptr<StatusService> startStatus(const HubOptions& options, const Relay& relay,
                                           DeviceStatsRegistry* devices,
                                           const PairingToken& token)
{
    if (options.noStatus)
        return nullptr;
    auto budget = std::make_shared<ConnectionBudget>(relay.limits.maxConnections);
    relay.transport->setConnectionBudget(budget);
    // The pairing token guards the status pages too; without one every request gets through.
    auto service = std::make_unique<StatusService>(devices, &relay.core->counters(), budget,
                                                   token.text());
    const quint16 port = statusPortOf(options);
    if (!service->start(port))
        std::fprintf(stderr, "%s: no status pages: cannot listen on port %d; the log file "
                             "says why.\n",
                     AppInfo::productName, int(port));
    return service;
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
        // The device monitor's figures: fed by the relay, read by the window; outlives both.
        DeviceStatsRegistry devices;
        devices.setCheckSettings(options.signalChecks);
        std::unique_ptr<MainWindow> window; // released after the relay
        Relay relay(relayLimits(options));
        relay.core->setDeviceStatsRegistry(&devices);
        window = std::make_unique<MainWindow>(nullptr, options.port);
        window->setDeviceMonitorSource(&devices);
        wireWindow(window.get(), relay);
        const AccessSetup access = readAccessSetup(options);
        // The URL shows what the command line asked for, also when its files are unusable
        // and the window says so instead of starting the relay.
        window->setAccess(access.rules.token, !options.tlsCertificate.isEmpty());
        if (!applyAccess(relay, access))
            window->showAccessError(access.error);
        QObject::connect(window.get(), &MainWindow::pairingTokenChanged, relay.transport,
                         &RelayTransport::setPairingToken);
        const std::unique_ptr<StatusService> status =
            startStatus(options, relay, &devices, access.rules.token);
        if (status)
            QObject::connect(window.get(), &MainWindow::pairingTokenChanged, window.get(),
                             [service = status.get()](const PairingToken& token) {
                                 service->setToken(token.text());
                             });
        if (previousCrash().fresh)
            window->appendLogLines({previousCrashText(previousCrash().record)});
        relay.thread->start();
        window->show();
        window->startServerIfAddressFound();
        exitCode = app->exec();
        unwireWindow(window.get(), relay);
    }
    return endApplication(app, exitCode);
}

// Nobody else knows a new token: the one who started the hub without a window reads it here,
// in the URL a client connects with (for the first usable address). It goes to no log.
void printConnectionUrl(const AccessSetup& access, const QString& address, int port)
{
    std::printf("Connection URL: %s://%s:%d?app=NewApp&token=%s\n",
                access.tlsOn() ? "wss" : "ws",
                qPrintable(address.isEmpty() ? QStringLiteral("127.0.0.1") : address), port,
                access.rules.token.text().constData());
    std::fflush(stdout);
}

// The hub without a window (for a box without a screen, or a service): the same address scan
// and log lines, and the relay starts at once. Runs until SIGINT or SIGTERM, or until the
// relay cannot listen.
int runHeadless(int& argc, char* argv[], const HubOptions& options)
{
    auto* app = new QCoreApplication(argc, argv);
    quitOnTerminationSignals(app);

    int exitCode = 0;
    {
        const QStringList addresses = scanUsableAddresses();
        // The status pages read the device figures; without them nothing would, and the relay
        // counts nothing.
        DeviceStatsRegistry devices;
        devices.setCheckSettings(options.signalChecks);
        Relay relay(relayLimits(options));
        const AccessSetup access = readAccessSetup(options);
        if (applyAccess(relay, access)) {
            if (!options.noStatus)
                relay.core->setDeviceStatsRegistry(&devices);
            const std::unique_ptr<StatusService> status =
                startStatus(options, relay, &devices, access.rules.token);
            if (access.tokenGenerated)
                printConnectionUrl(access, addresses.value(0), options.port);
            relay.thread->start();
            startRelay(relay, addresses.value(0), options.port);
#ifdef KZM_CRASH_PROBE
            crashOnRequest(relay.core);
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
    if (commandLine.action == CommandLine::Action::Exit)
        return printAndExit(commandLine);
    // Threads other than this one run Qt's own poll loop instead of GLib's: GLib wakes its
    // loop through a file descriptor whenever a socket's write watch is switched on or off,
    // which the relay thread does around every write to a client. Set before any thread
    // starts.
    qputenv("QT_NO_THREADED_GLIB", "1");
    qRegisterMetaType<PairingToken>(); // crosses from the window to the relay thread
    startLog(commandLine.options);
    const HubOptions& options = commandLine.options;
    setDefaultStampMode(options.nominalTimestamps ? StampMode::Nominal : StampMode::DeviceClock);
    return options.headless ? runHeadless(argc, argv, options)
                            : runWithWindow(argc, argv, options);
}
