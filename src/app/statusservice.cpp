/*
 * Collects the hub's figures into a HubStatus and serves them from a separate thread. statusSource
 * builds the function that gathers one fresh HubStatus per call from the counters, the connection
 * budget, the devices and the recordings. The constructor hands that function to the StatusServer,
 * adds the trace sources and moves the server to m_thread. After that the server is reached only
 * by calls posted to its thread: start and the destructor wait for theirs, setToken does not.
 */
#include "app/statusservice.h"

#include "base/appinfo.h"
#include "base/crashevidence.h"
#include "base/processfigures.h"
#include "devices/devicestatsregistry.h"
#include "base/connectionbudget.h"
#include "recording/recordingboard.h"
#include "relay/relaycounters.h"
#include "status/statusserver.h"

#include <QDateTime>
#include <QDebug>
#include <QElapsedTimer>
#include <QJsonObject>

namespace {

// The last crash this data folder recorded, for /status and the page; empty when none.
QJsonObject lastCrashJson(const PreviousCrash& crash)
{
    if (!crash.record.valid)
        return {};
    return {{QStringLiteral("time"), crash.record.time},
            {QStringLiteral("signal"), crash.record.signal},
            {QStringLiteral("signal_name"), crash.record.signalName},
            {QStringLiteral("reason"), crash.record.reason},
            {QStringLiteral("thread"), crash.record.threadName},
            {QStringLiteral("log_file"), crash.record.logFile},
            {QStringLiteral("previous_run"), crash.fresh}};
}

// The open recordings and the totals of all of them.
void addRecordings(const RecordingBoard& board, HubStatus& status)
{
    for (const RecordingFigures& recording : board.recordings())
        status.recordings.append(RecordingStatus{recording.appId, recording.file,
                                                 recording.elapsedMs, recording.bytes,
                                                 recording.streams});
    status.recordingBytesWritten = board.bytesWritten();
    status.recordingSamplesWritten = board.samplesWritten();
}

// The returned function shares ownership of the budget but holds plain pointers to the rest, so
// those objects must live as long as it can be called.
StatusServer::Source statusSource(DeviceStatsRegistry* registry,
                                  const RelayCounters* counters,
                                  const RecordingBoard* recordings,
                                  std::shared_ptr<ConnectionBudget> budget)
{
    // Uptime is read from an elapsed timer, since a difference of two wall-clock times would jump
    // when the system's clock is set. The start time is taken once, so every answer reports the
    // same one.
    QElapsedTimer sinceStart;
    sinceStart.start();
    const qint64 startTimeMs = QDateTime::currentMSecsSinceEpoch();
    return [registry, counters, recordings, budget, sinceStart, startTimeMs]() {
        HubStatus status;
        status.product = QLatin1String(AppInfo::productName);
        status.version = QLatin1String(AppInfo::version);
        status.uptimeMs = sinceStart.elapsed();
        status.startTimeMs = startTimeMs;
        const ProcessFigures process = currentProcessFigures();
        status.cpuSeconds = process.cpuSeconds;
        status.residentBytes = process.residentBytes;
        status.lastCrash = lastCrashJson(previousCrash());
        // Relaxed loads are enough because each counter is reported by itself. The figures of one
        // answer may therefore stem from slightly different moments.
        status.clients = counters->clients.load(std::memory_order_relaxed);
        status.applications = counters->applications.load(std::memory_order_relaxed);
        status.groupsWithMembers = counters->groupsWithMembers.load(std::memory_order_relaxed);
        status.members = counters->members.load(std::memory_order_relaxed);
        status.messagesReceived = counters->messagesReceived.load(std::memory_order_relaxed);
        status.connectionsOpen = budget->openConnections();
        status.connectionsMax = budget->maxConnections();
        status.connectionsRefused = budget->refusedConnections();
        if (registry)
            status.devices = registry->devices();
        if (recordings)
            addRecordings(*recordings, status);
        return status;
    };
}

} // namespace

StatusService::StatusService(DeviceStatsRegistry* registry, const RelayCounters* counters,
                             const RecordingBoard* recordings,
                             std::shared_ptr<ConnectionBudget> budget, const QByteArray& token)
    : m_server(new StatusServer(statusSource(registry, counters, recordings, budget), budget))
{
    m_thread.setObjectName(QStringLiteral("status"));
    m_server->setToken(token);
    if (registry) {
        // The token and these sources are set by direct calls, which is possible only while the
        // server still belongs to the constructing thread.
        m_server->setTraceSources(
            [registry](quint64 id, qint64 fromColumn, int maxColumns) {
                return registry->trace(id, fromColumn, maxColumns);
            },
            [registry](qint64 nowMs) {
                const QVector<DeviceSnapshot> devices = registry->devicesAt(nowMs);
                const auto histories = registry->histories(nowMs);
                QVector<DeviceHistoryRecord> records;
                for (const DeviceSnapshot& device : devices) {
                    DeviceHistoryRecord record{device.id, device.appId, device.model,
                                               device.serial, {}};
                    // Matched by id; a device without a history is still listed, with no points.
                    for (const auto& history : histories) {
                        if (history.first == device.id)
                            record.points = history.second;
                    }
                    records.append(record);
                }
                return records;
            });
    }
    m_server->moveToThread(&m_thread);
    // Status pages yield the processor to everything else of the hub: a flood of requests
    // cannot take time from relaying or streaming (an idle-class thread where the system has
    // one, as Linux does).
    m_thread.start(QThread::IdlePriority);
}

StatusService::~StatusService()
{
    // The server is deleted in the thread it lives in, and the blocking call needs that thread's
    // event loop, so it must come before quit. With quit first, the call could wait forever. The
    // final wait is needed because a QThread must not be destroyed while it runs.
    StatusServer* server = m_server;
    QMetaObject::invokeMethod(
        server, [server]() { delete server; }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

void StatusService::setToken(const QByteArray& token)
{
    StatusServer* server = m_server;
    // Queued when called from another thread, so the lambda holds its own copy of the token.
    QMetaObject::invokeMethod(server, [server, token]() { server->setToken(token); });
}

bool StatusService::start(quint16 port)
{
    bool listening = false;
    StatusServer* server = m_server;
    // Blocking keeps the reference to listening valid and gives the caller the result. Called from
    // the status thread itself, this would deadlock.
    QMetaObject::invokeMethod(
        server, [server, port, &listening]() { listening = server->listen(port); },
        Qt::BlockingQueuedConnection);
    if (listening)
        qDebug().noquote() << "status pages on port" << port << "(/, /status, /metrics)";
    return listening;
}
