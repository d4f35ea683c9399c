#include "app/hub.h"

#include "app/accesssetup.h"
#include "app/statusservice.h"
#include "base/appinfo.h"
#include "base/connectionbudget.h"
#include "base/hubfolders.h"
#include "base/linebatcher.h"
#include "base/listcoalescer.h"
#include "base/pairingtoken.h"
#include "devices/devicestatsregistry.h"
#include "net/rcsserver.h"
#include "net/relaythread.h"
#include "net/relaytransport.h"
#include "recording/recorder.h"
#include "recording/recordingboard.h"
#include "recording/remotecontrol.h"
#include "relay/relaycore.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QDebug>

#include <chrono>
#include <cstdio>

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

// The status pages' port: the one asked for, else the hub's port + 1 (- 1 at the top).
quint16 statusPortOf(const HubOptions& options)
{
    if (options.statusPort > 0)
        return options.statusPort;
    return options.port < 65535 ? quint16(options.port + 1) : quint16(options.port - 1);
}

// The recorder's folder, bounds and switch from the command line.
RecorderSettings recorderSettings(const HubOptions& options)
{
    RecorderSettings settings;
    settings.root = options.recordDir.isEmpty()
        ? appDataFolder(QString::fromLatin1(AppInfo::productName)) + QStringLiteral("/recordings")
        : options.recordDir;
    settings.enabled = !options.noRecording;
    if (options.recordMinFreeMb > 0)
        settings.writer.minFreeBytes = std::int64_t(options.recordMinFreeMb) << 20;
    if (options.recordBoundarySeconds > 0)
        settings.writer.boundaryInterval = std::chrono::seconds(options.recordBoundarySeconds);
    settings.defaultStreams = options.recordStreams;
    return settings;
}

} // namespace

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

// The relay: its core, transport, window-log batcher and application-list coalescer, living in
// their own thread from start to release.
struct Hub::Relay {
    // What one client, or all of them, can make the relay hold.
    const RelayLimits limits;
    RelayThread* thread = new RelayThread;
    RelayCore* core = new RelayCore;
    RelayTransport* transport = new RelayTransport(core, limits);
    LineBatcher* log = new LineBatcher(int(windowLogInterval.count()));
    ListCoalescer* apps = new ListCoalescer(int(appListInterval.count()));
    // The remote control, when the command line asks for it.
    RemoteControl* remote = nullptr;
    RcsServer* rcs = nullptr;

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
                transport, [this]() { release(); }, Qt::BlockingQueuedConnection);
            thread->quit();
            thread->wait();
        } else {
            release();
        }
        delete thread;
    }

    void release()
    {
        delete rcs;
        delete remote;
        // Recordings end while their members are still connected to hear it.
        core->recorder()->finishAll();
        delete transport;
        delete core;
        delete log;
        delete apps;
    }
};

Hub::Hub(const HubOptions& options, bool countDevices)
    : m_options(options),
      m_devices(std::make_unique<DeviceStatsRegistry>()),
      m_recordings(std::make_unique<RecordingBoard>()),
      m_relay(std::make_unique<Relay>(relayLimits(options)))
{
    m_devices->setCheckSettings(options.signalChecks);
    if (countDevices)
        m_relay->core->setDeviceStatsRegistry(m_devices.get());
    // Said once in the log file: where recordings go, or that they are off.
    const RecorderSettings recording = recorderSettings(options);
    m_relay->core->setRecorderSettings(recording);
    m_relay->core->setRecordingBoard(m_recordings.get());
    if (recording.enabled)
        qInfo().noquote() << "recordings:" << recording.root;
    else
        qInfo().noquote() << "recordings: off";
    if (!recording.defaultStreams.isEmpty())
        qInfo().noquote() << "recordings take the network streams:"
                          << recording.defaultStreams.join(QStringLiteral(" | "));
    if (options.rcsPort > 0) {
        RemoteRoots roots;
        roots.recordings = recording.root;
        roots.extra = options.rcsRoots;
        m_relay->remote = new RemoteControl(m_relay->core->recorder(), roots);
        m_relay->rcs = new RcsServer(m_relay->remote);
        m_relay->remote->moveToThread(m_relay->thread);
        m_relay->rcs->moveToThread(m_relay->thread);
    }
}

Hub::~Hub()
{
    stop();
}

void Hub::stop()
{
    m_status.reset();
    m_relay.reset();
}

bool Hub::applyAccess(const AccessSetup& access)
{
    if (!access.error.isEmpty()) {
        qWarning().noquote() << "relay not started:" << access.error;
        return false;
    }
    m_relay->transport->setHandshakeRules(access.rules);
    m_relay->transport->setTls(access.tls);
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

quint16 Hub::startStatus(const PairingToken& token)
{
    if (m_options.noStatus)
        return 0;
    auto budget = std::make_shared<ConnectionBudget>(m_relay->limits.maxConnections);
    m_relay->transport->setConnectionBudget(budget);
    // The pairing token guards the status pages too; without one every request gets through.
    m_status = std::make_unique<StatusService>(m_devices.get(), &m_relay->core->counters(),
                                               m_recordings.get(), budget, token.text());
    const quint16 port = statusPortOf(m_options);
    if (m_status->start(port))
        return port;
    std::fprintf(stderr, "%s: no status pages: cannot listen on port %d; the log file "
                         "says why.\n",
                 AppInfo::productName, int(port));
    return 0;
}

void Hub::setPairingToken(const PairingToken& token)
{
    RelayTransport* transport = m_relay->transport;
    QMetaObject::invokeMethod(
        transport, [transport, token]() { transport->setPairingToken(token); },
        Qt::QueuedConnection);
    if (m_status)
        m_status->setToken(token.text());
}

void Hub::start()
{
    m_relay->thread->start();
    if (!m_relay->rcs)
        return;
    RcsServer* rcs = m_relay->rcs;
    const QHostAddress address = m_options.rcsAddress.isEmpty()
        ? QHostAddress(QHostAddress::LocalHost)
        : QHostAddress(m_options.rcsAddress);
    const quint16 port = m_options.rcsPort;
    QMetaObject::invokeMethod(
        rcs,
        [rcs, address, port]() {
            if (!rcs->listen(address, port))
                std::fprintf(stderr, "%s: no remote control: cannot listen on port %d; the log "
                                     "file says why.\n",
                             AppInfo::productName, int(port));
        },
        Qt::QueuedConnection);
}

void Hub::listenAt(const QString& address, int port)
{
    RelayTransport* transport = m_relay->transport;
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

RelayCore* Hub::core() const
{
    return m_relay->core;
}

RelayTransport* Hub::transport() const
{
    return m_relay->transport;
}

LineBatcher* Hub::windowLog() const
{
    return m_relay->log;
}

ListCoalescer* Hub::appList() const
{
    return m_relay->apps;
}

DeviceStatsRegistry* Hub::devices() const
{
    return m_devices.get();
}

RecordingBoard* Hub::recordings() const
{
    return m_recordings.get();
}
