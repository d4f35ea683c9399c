/*
 * Keeps one Peer per watched client and judges them together on a shared timer. Between ticks a
 * peer's heardSince flag is set by hear, by pongs and by writes that show a backlog moving; tick
 * adds what the kernel's figures show, passes the flag to judgeLiveness and clears it for the next
 * interval. watch starts the timer, and forget stops it once no peer is left.
 */
#include "net/clientliveness.h"

#include "net/tcpprogress.h"

#include <QTcpSocket>
#include <QVector>
#include <QWebSocket>

#include <utility>

ClientLiveness::Peer::Peer(ClientLiveness* owner, ClientId client, QWebSocket* socket)
    : QObject(socket), owner(owner), client(client), socket(socket), lastHeard(now())
{
    // The accepted TCP socket is the WebSocket's child.
    if (const auto* tcp = socket->findChild<QTcpSocket*>())
        descriptor = tcp->socketDescriptor();
    connect(socket, &QWebSocket::pong, this, [this] { heardSince = true; });
    // The flag tested is the one the previous write left behind. Bytes going out after an empty
    // queue prove nothing about the client, so they do not count.
    connect(socket, &QWebSocket::bytesWritten, this, [this] {
        if (backlogged)
            heardSince = true;
        backlogged = this->socket->bytesToWrite() > 0;
    });
}

// A forgotten peer has a null owner, so its later destruction cannot remove a newer entry under
// the same client id.
ClientLiveness::Peer::~Peer()
{
    if (owner)
        owner->m_peers.remove(client);
}

ClientLiveness::ClientLiveness(QObject* parent) : QObject(parent), m_timer(this)
{
    m_timer.setInterval(m_times.interval);
    connect(&m_timer, &QTimer::timeout, this, &ClientLiveness::tick);
}

void ClientLiveness::setTimes(const LivenessTimes& times)
{
    m_times = times;
    m_timer.setInterval(times.interval);
}

std::chrono::milliseconds ClientLiveness::now()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
}

ClientLiveness::Peer* ClientLiveness::watch(ClientId client, QWebSocket* socket)
{
    auto* peer = new Peer(this, client, socket);
    m_peers.insert(client, peer);
    // Resetting m_lastCheck here keeps an idle spell without clients out of the first tick's
    // sinceLastCheck.
    if (!m_timer.isActive()) {
        m_lastCheck = now();
        m_timer.start();
    }
    return peer;
}

void ClientLiveness::forget(ClientId client)
{
    if (Peer* peer = m_peers.take(client)) {
        peer->owner = nullptr;
        disconnect(peer->socket, nullptr, peer, nullptr);
    }
    if (m_peers.isEmpty())
        m_timer.stop();
}

void ClientLiveness::forgetAll()
{
    // A copy of the keys, since forget removes entries from the hash being emptied.
    const QList<ClientId> clients = m_peers.keys();
    for (ClientId client : clients)
        forget(client);
}

void ClientLiveness::tick()
{
    const std::chrono::milliseconds at = now();
    // With m_lastCheck at 1000 ms and at = 6000 ms this gives 5000 ms and stores 6000 for the next
    // tick.
    const std::chrono::milliseconds sinceLastCheck = at - std::exchange(m_lastCheck, at);
    QVector<std::pair<ClientId, std::chrono::milliseconds>> gone;
    for (Peer* peer : std::as_const(m_peers)) {
        if (const std::optional<TcpProgress> kernel = readTcpProgress(peer->descriptor)) {
            if (readWhileQueued(peer->kernel, *kernel))
                peer->heardSince = true;
            peer->kernel = *kernel;
        }
        // Input the relay has not read yet is the relay's delay, not the client's silence.
        if (unreadBytes(peer->descriptor) > 0)
            peer->heardSince = true;
        const LivenessVerdict verdict =
            judgeLiveness(at, peer->lastHeard, peer->heardSince, sinceLastCheck, m_times);
        peer->heardSince = false;
        peer->lastHeard = verdict.lastHeard;
        if (verdict.action == LivenessAction::Ping)
            peer->socket->ping();
        else if (verdict.action == LivenessAction::Drop)
            gone.append({peer->client, at - peer->lastHeard});
    }
    // Reported after the walk: the transport closes the socket and forgets the client.
    for (const auto& [client, silentFor] : gone) {
        // Forgotten before the signal, so a slot that calls forget again finds nothing to do.
        forget(client);
        Q_EMIT silent(client, silentFor);
    }
}
