#include "status/statusserver.h"

#include "status/tracequery.h"

#include <QDebug>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace {

const QByteArray textType("text/plain; charset=utf-8");

QByteArray plainAnswer(int status, const QList<QByteArray>& extraHeaders = {},
                       bool headOnly = false)
{
    return httpResponse(status, textType, httpReason(status) + '\n', extraHeaders, headOnly);
}

// Half-closes the connection: the client reads the end of the answer, the server can still
// read what the client sends.
void shutdownSending(QTcpSocket* socket)
{
    const qintptr descriptor = socket->socketDescriptor();
    if (descriptor < 0)
        return;
#ifdef Q_OS_WIN
    ::shutdown(SOCKET(descriptor), SD_SEND);
#else
    ::shutdown(int(descriptor), SHUT_WR);
#endif
}

} // namespace

StatusServer::StatusServer(Source source, std::shared_ptr<ConnectionBudget> budget,
                           QObject* parent)
    : QObject(parent), m_source(std::move(source)), m_budget(std::move(budget))
{
}

void StatusServer::setTraceSources(TraceSource trace, HistorySource history)
{
    m_trace = std::move(trace);
    m_history = std::move(history);
}

StatusServer::~StatusServer()
{
    close();
}

bool StatusServer::listen(quint16 port)
{
    close();
    m_listener = new QTcpServer(this);
    connect(m_listener, &QTcpServer::newConnection, this, &StatusServer::onNewConnection);
    if (m_listener->listen(QHostAddress::Any, port))
        return true;
    qWarning().noquote() << "status server cannot listen on port" << port << ":"
                         << m_listener->errorString();
    delete m_listener;
    m_listener = nullptr;
    return false;
}

quint16 StatusServer::serverPort() const
{
    return m_listener ? m_listener->serverPort() : 0;
}

void StatusServer::close()
{
    delete m_listener;
    m_listener = nullptr;
    const QList<QTcpSocket*> sockets = m_connections.keys();
    for (QTcpSocket* socket : sockets) {
        disconnect(socket, nullptr, this, nullptr);
        socket->abort();
        onDisconnected(socket);
    }
}

void StatusServer::onNewConnection()
{
    while (QTcpSocket* socket = m_listener->nextPendingConnection()) {
        socket->setParent(this);
        // What a request may hold in memory here is its head; the rest waits in the kernel.
        socket->setReadBufferSize(maxHeadBytes);
        Connection& connection = m_connections[socket];
        connection.deadline = new QTimer(socket);
        connection.deadline->setSingleShot(true);
        connect(connection.deadline, &QTimer::timeout, this,
                [this, socket]() { onDeadline(socket); });
        connect(socket, &QTcpSocket::disconnected, this,
                [this, socket]() { onDisconnected(socket); });
        connection.holdsPlace = m_budget->tryAcquire();
        if (!connection.holdsPlace) {
            answer(socket, plainAnswer(503));
            continue;
        }
        connect(socket, &QTcpSocket::readyRead, this, [this, socket]() { onReadyRead(socket); });
        connection.deadline->start(m_readTimeout);
        onReadyRead(socket); // bytes may have come with the connection
    }
}

void StatusServer::onReadyRead(QTcpSocket* socket)
{
    const auto found = m_connections.find(socket);
    if (found == m_connections.end() || found->answered)
        return;
    found->received += socket->read(maxHeadBytes - found->received.size() + 1);
    const HttpRequestHead head = readHttpRequestHead(found->received, maxHeadBytes);
    switch (head.verdict) {
    case HttpHeadVerdict::NeedMore:
        return;
    case HttpHeadVerdict::TooLarge:
        answer(socket, plainAnswer(431));
        return;
    case HttpHeadVerdict::Bad:
        answer(socket, plainAnswer(400));
        return;
    case HttpHeadVerdict::Complete:
        answer(socket, respond(head));
        return;
    }
}

QByteArray StatusServer::respond(const HttpRequestHead& head)
{
    const HttpRoute route = routeStatusRequest(head, m_token);
    const bool headOnly = head.method == "HEAD";
    switch (route.status) {
    case 200:
        break;
    case 401:
        return plainAnswer(401, {"WWW-Authenticate: Bearer realm=\"hub status\""}, headOnly);
    case 405:
        return plainAnswer(405, {"Allow: GET, HEAD"});
    default:
        return plainAnswer(route.status, {}, headOnly);
    }
    if (route.resource == StatusResource::Trace)
        return respondTrace(head, headOnly);
    if (route.resource == StatusResource::History)
        return respondHistory(head, headOnly);
    const HubStatus status = m_source();
    switch (route.resource) {
    case StatusResource::Page:
        return httpResponse(200, "text/html; charset=utf-8",
                            statusPage(status, pageRefreshSeconds), {}, headOnly);
    case StatusResource::Status:
        return httpResponse(200, "application/json", statusJson(status), {}, headOnly);
    case StatusResource::Metrics:
        return httpResponse(200, "text/plain; version=0.0.4; charset=utf-8",
                            statusMetrics(status), {}, headOnly);
    case StatusResource::Trace:
    case StatusResource::History:
    case StatusResource::None:
        break;
    }
    return plainAnswer(404, {}, headOnly);
}

// The page asks for the columns it lacks: a device, its drawing width and the first column it
// has not got. A query that does not read well gets 400 with its reason; an unknown device (or
// one without a trace) 404.
QByteArray StatusServer::respondTrace(const HttpRequestHead& head, bool headOnly)
{
    const TraceQuery query = readTraceQuery(head.query);
    if (!query.error.isEmpty())
        return httpResponse(400, textType, query.error + '\n', {}, headOnly);
    if (!m_trace)
        return plainAnswer(404, {}, headOnly);
    const TraceRequest& request = query.request;
    const TraceSource& source = m_trace;
    const QByteArray answer =
        traceAnswer(request, [&source, &request](qint64 fromColumn, int maxColumns) {
            return source(request.device, fromColumn, maxColumns);
        });
    if (answer.isEmpty())
        return plainAnswer(404, {}, headOnly);
    return httpResponse(200, "application/octet-stream", answer, {}, headOnly);
}

QByteArray StatusServer::respondHistory(const HttpRequestHead& head, bool headOnly)
{
    const QByteArray error = checkHistoryQuery(head.query);
    if (!error.isEmpty())
        return httpResponse(400, textType, error + '\n', {}, headOnly);
    if (!m_history)
        return plainAnswer(404, {}, headOnly);
    const qint64 now = monitorClockMs();
    return httpResponse(200, "application/json", historyJson(m_history(now), now), {}, headOnly);
}

// The answer is the connection's last word. Once it has left, the sending side is shut and
// whatever the client still sends is read and dropped until it closes: closing with unread
// bytes would reset the connection, and the client could lose the answer (a request refused
// before it was read, a head past the size bound). A client that neither reads nor closes is
// cut after writeTimeout.
void StatusServer::answer(QTcpSocket* socket, const QByteArray& response)
{
    Connection& connection = m_connections[socket];
    connection.answered = true;
    connection.received.clear();
    connection.deadline->start(writeTimeout);
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
    connect(socket, &QTcpSocket::readyRead, socket, [socket]() { socket->readAll(); });
    connect(socket, &QTcpSocket::bytesWritten, socket, [socket]() {
        if (socket->bytesToWrite() == 0)
            shutdownSending(socket);
    });
    socket->readAll();
    socket->write(response);
}

void StatusServer::onDeadline(QTcpSocket* socket)
{
    const auto found = m_connections.find(socket);
    if (found == m_connections.end())
        return;
    if (!found->answered) {
        answer(socket, plainAnswer(408)); // too slow: its head did not come in time
        return;
    }
    socket->abort(); // its answer did not leave in time
}

void StatusServer::onDisconnected(QTcpSocket* socket)
{
    const auto found = m_connections.find(socket);
    if (found == m_connections.end())
        return;
    if (found->holdsPlace)
        m_budget->release();
    m_connections.erase(found);
    socket->deleteLater(); // it may be inside its own signal
}
