/*
 * Accepts TCP connections and passes the text lines they send to a RemoteControl, one at a time
 * per connection. accept gives each admitted socket an id, readLines cuts the next line from its
 * buffer and hands it on with that id, and answered writes the reply and queues the next
 * readLines. The waiting flag holds later lines back until the answer comes. closed drops the id,
 * after which a late answer for it finds no connection and is ignored.
 */
#include "net/rcsserver.h"

#include "recording/remotecontrol.h"

#include <QDebug>
#include <QTcpServer>
#include <QTcpSocket>

RcsServer::RcsServer(RemoteControl* control, QObject* parent)
    : QObject(parent), m_control(control), m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &RcsServer::accept);
    connect(m_control, &RemoteControl::answered, this, &RcsServer::answered);
}

RcsServer::~RcsServer()
{
    // Disconnected first, because abort can emit disconnected, and closed would then erase from
    // the map during this loop.
    for (Connection& connection : m_connections) {
        disconnect(connection.socket, nullptr, this, nullptr);
        connection.socket->abort();
        delete connection.socket;
    }
}

bool RcsServer::listen(const QHostAddress& address, quint16 port)
{
    if (!m_server->listen(address, port)) {
        qWarning().noquote() << QStringLiteral("remote control: cannot listen on %1 port %2: %3")
                                    .arg(address.toString())
                                    .arg(port)
                                    .arg(m_server->errorString());
        return false;
    }
    qInfo().noquote()
        << QStringLiteral("remote control: LabRecorder's lines on %1 port %2, no login: %3")
               .arg(address.toString())
               .arg(m_server->serverPort())
               .arg(address.isLoopback()
                        ? QStringLiteral("only programs on this computer can reach it")
                        : QStringLiteral("anyone who reaches this address can start and stop "
                                         "recordings"));
    return true;
}

quint16 RcsServer::port() const
{
    return m_server->serverPort();
}

void RcsServer::accept()
{
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        // A connection over the limit gets no id and no entry; disconnectFromHost still sends the
        // queued error text before closing.
        if (m_connections.size() >= maxConnections) {
            socket->write("error: too many connections\n");
            socket->disconnectFromHost();
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            continue;
        }
        const quint64 id = m_nextId++;
        socket->setParent(this);
        m_connections.insert(id, Connection{socket, QByteArray(), false});
        connect(socket, &QTcpSocket::readyRead, this, [this, id] { readLines(id); });
        connect(socket, &QTcpSocket::disconnected, this, [this, id] { closed(id); });
    }
}

void RcsServer::readLines(quint64 id)
{
    auto found = m_connections.find(id);
    if (found == m_connections.end())
        return;
    Connection& connection = *found;
    connection.input += connection.socket->readAll();
    // Lines sent ahead wait here while one is answered: a few lines' worth at most.
    if (connection.input.size() > 4 * maxLineBytes) {
        connection.socket->write("error: too much sent ahead of the answers\n");
        connection.socket->disconnectFromHost();
        connection.input.clear();
        return;
    }
    // Bytes that arrive meanwhile stay in input; answered calls back here to take them up.
    if (connection.waiting)
        return;
    const int end = connection.input.indexOf('\n');
    if (end < 0) {
        if (connection.input.size() > maxLineBytes) {
            connection.socket->write("error: line too long\n");
            connection.socket->disconnectFromHost();
        }
        return;
    }
    // The newline is not counted, so a line of exactly maxLineBytes still passes.
    if (end > maxLineBytes) {
        connection.socket->write("error: line too long\n");
        connection.socket->disconnectFromHost();
        return;
    }
    const QString line = QString::fromUtf8(connection.input.left(end));
    // The line is removed and waiting set before the call, so an answer emitted inside handleLine
    // finds the state complete. The connection reference is not used afterwards, as the entry may
    // be gone by then.
    connection.input.remove(0, end + 1);
    connection.waiting = true;
    m_control->handleLine(id, line);
}

void RcsServer::answered(quint64 id, const QByteArray& text)
{
    auto found = m_connections.find(id);
    if (found == m_connections.end())
        return;
    found->waiting = false;
    // An empty answer sends nothing but still releases the next line.
    if (!text.isEmpty())
        found->socket->write(text);
    // The next line, if one is there already, once this call has returned.
    QMetaObject::invokeMethod(this, [this, id] { readLines(id); }, Qt::QueuedConnection);
}

void RcsServer::closed(quint64 id)
{
    const auto found = m_connections.find(id);
    if (found == m_connections.end())
        return;
    QTcpSocket* socket = found->socket;
    // The socket pointer is copied out before the entry goes. deleteLater is used because this
    // runs inside the socket's own signal.
    m_connections.erase(found);
    m_control->connectionClosed(id);
    socket->deleteLater();
}
