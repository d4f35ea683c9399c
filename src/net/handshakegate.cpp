#include "net/handshakegate.h"

#include <QDebug>
#include <QNetworkInterface>
#include <QTcpSocket>
#include <QTimer>

#include <chrono>

namespace {

using namespace std::chrono_literals;

// How long a refused peer may take to read the refusal before its connection is cut.
constexpr auto refusalGrace = 2s;

// The hub's own IP addresses, as the rules compare them.
QStringList ownHosts()
{
    QStringList hosts;
    for (const QHostAddress& address : QNetworkInterface::allAddresses())
        hosts << address.toString();
    return hosts;
}

// The peer as people read it: an IPv4 peer of the dual-stack listener as IPv4.
QString peerText(const QHostAddress& address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : address.toString();
}

} // namespace

HandshakeGate::HandshakeGate(QObject* parent) : QObject(parent) {}

void HandshakeGate::admit(QTcpSocket* socket)
{
    m_waiting.insert(socket);
    connect(socket, &QObject::destroyed, this,
            [this, socket]() { m_waiting.remove(socket); });
    connect(socket, &QTcpSocket::readyRead, this, [this, socket]() { readHead(socket); });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // A failed TLS handshake (a plain request to the wss:// port) leaves the connection open;
    // any error ends it here rather than at the time bound.
    connect(socket, &QAbstractSocket::errorOccurred, socket, &QTcpSocket::abort,
            Qt::QueuedConnection);
    auto* timer = new QTimer(socket);
    timer->setObjectName(QStringLiteral("headTimer"));
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, socket, &QTcpSocket::abort);
    timer->start(m_headTimeout);
    if (socket->bytesAvailable() > 0)
        readHead(socket);
}

void HandshakeGate::readHead(QTcpSocket* socket)
{
    const QByteArray data = socket->peek(maxRequestHeadBytes + 1);
    const int end = requestHeadEnd(data);
    if (end < 0 && data.size() <= maxRequestHeadBytes)
        return; // the rest of the head is still on its way
    disconnect(socket, nullptr, this, nullptr);
    m_waiting.remove(socket);
    delete socket->findChild<QTimer*>(QStringLiteral("headTimer"), Qt::FindDirectChildrenOnly);
    const QByteArray headBytes = end < 0 ? data : data.left(end);
    const RequestHead head = parseRequestHead(headBytes);
    HandshakeRules rules = m_rules;
    if (head.valid && !head.values("origin").isEmpty())
        rules.ownHosts = ownHosts();
    const HandshakeVerdict verdict = decideHandshake(head, end < 0 ? data.size() : end, rules);
    if (!verdict.accepted()) {
        refuse(socket, verdict.refusal);
        return;
    }
    // The socket goes on to the WebSocket handshake; it deletes itself when it disconnects
    // there, as it does here.
    disconnect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    disconnect(socket, &QAbstractSocket::errorOccurred, socket, &QTcpSocket::abort);
    Q_EMIT passed(socket);
}

// Answers and closes; the socket deletes itself when its connection has ended, at the latest
// after the grace time. The token is never part of the line: only the peer and the reason.
void HandshakeGate::refuse(QTcpSocket* socket, Refusal refusal)
{
    const QString peer = peerText(socket->peerAddress());
    int suppressed = 0;
    if (m_refusals.shouldLog(peer, RefusalLog::Clock::now(), &suppressed)) {
        QString line = QStringLiteral("Connection refused from %1: %2")
                           .arg(peer, refusalText(refusal));
        if (suppressed > 0)
            line += QStringLiteral(" (and %1 more from there in the last minute)")
                        .arg(suppressed);
        qWarning().noquote() << line;
        Q_EMIT logLine(line);
    }
    socket->write(refusalResponse(refusal));
    socket->disconnectFromHost();
    if (socket->state() != QAbstractSocket::UnconnectedState) {
        QTimer::singleShot(refusalGrace, socket, &QTcpSocket::abort);
    } else {
        socket->deleteLater();
    }
}
