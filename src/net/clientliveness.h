#pragma once

#include "relay/clientid.h"
#include "relay/liveness.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>

class QWebSocket;

// Watches every connected client with one timer for all of them: at each interval's end a
// client that said nothing during the interval is pinged, and one silent for the timeout is
// reported on `silent` (judgeLiveness is the rule). Owned by the transport; lives in the relay
// thread with the sockets it watches.
class ClientLiveness : public QObject
{
    Q_OBJECT
public:
    // What the watch keeps of one client. A child of its socket, so it is valid whenever the
    // socket can emit; the transport marks it heard for every frame the client sends.
    class Peer : public QObject
    {
    public:
        Peer(ClientLiveness* owner, ClientId client, QWebSocket* socket);
        ~Peer() override;
        void hear() { heardSince = true; }

    private:
        friend class ClientLiveness;
        QPointer<ClientLiveness> owner; // null once forgotten
        const ClientId client;
        QWebSocket* const socket;
        std::chrono::milliseconds lastHeard;
        bool heardSince = false;
        // The kernel would not take all of the client's queue at the last write: the next write
        // only goes through when the client has read (acknowledged) some of it.
        bool backlogged = false;
        // The connection's descriptor (-1 when unknown) and the kernel's figures at the last
        // interval's end: a backlog the kernel holds is read without any write of ours.
        qintptr descriptor = -1;
        TcpProgress kernel;
    };

    explicit ClientLiveness(QObject* parent = nullptr);

    void setTimes(const LivenessTimes& times);
    const LivenessTimes& times() const { return m_times; }

    // Starts watching client on socket, as heard from now; the returned peer lives as long as
    // the socket.
    Peer* watch(ClientId client, QWebSocket* socket);
    // Stops watching the client (it left or is being closed); nothing happens if not watched.
    void forget(ClientId client);
    void forgetAll();

    // The monotonic clock the rule is judged on.
    static std::chrono::milliseconds now();

Q_SIGNALS:
    // The client has been silent for silentFor (at least the timeout) and is no longer watched.
    void silent(ClientId client, std::chrono::milliseconds silentFor);

private:
    void tick();

    LivenessTimes m_times;
    std::chrono::milliseconds m_lastCheck{0}; // the last interval's end, or the timer's start
    QTimer m_timer; // a child, so it moves with this object; runs while a client is watched
    QHash<ClientId, Peer*> m_peers;
};
