#pragma once

#include <QByteArray>
#include <QThread>

#include <memory>

class ConnectionBudget;
class DeviceStatsRegistry;
class RecordingBoard;
class StatusServer;
struct RelayCounters;

// The status server in a thread of its own, from its start to its release: built by main
// after the relay, released before it. Its answers read the device registry and the recording
// board (under their short locks), the relay's counters and the connection budget (atomics),
// never the relay thread.
class StatusService
{
public:
    // registry and recordings may be null (none shown); all must outlive this object.
    StatusService(DeviceStatsRegistry* registry, const RelayCounters* counters,
                  const RecordingBoard* recordings, std::shared_ptr<ConnectionBudget> budget,
                  const QByteArray& token);
    ~StatusService();

    // Listens on every interface at port; says in the log file where it listens or why it
    // cannot. The hub runs on without status pages when it cannot.
    bool start(quint16 port);
    // Requests need this token from now on (the window's new token); empty: no check.
    void setToken(const QByteArray& token);

private:
    QThread m_thread;
    StatusServer* m_server; // lives in m_thread
};
