#pragma once

#include "base/connectionbudget.h"
#include "status/httprequest.h"
#include "status/statusreport.h"
#include "status/tracereport.h"

#include <QByteArray>
#include <QHash>
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>

class QTcpServer;
class QTcpSocket;
class QTimer;

// The hub's HTTP status server: "/" (a page), "/status" (JSON), "/metrics" (Prometheus),
// "/trace" (a device's live trace for the page) and "/history" (the devices' last hour) on a
// port of its own, one request per connection. Each connection takes a place in the
// connection budget it shares with the WebSocket transport; a request head that is too large
// or does not arrive within the read timeout is answered and closed. Built by main and moved
// into a thread of its own, where all of its calls run, so requests never wait on (or hold
// up) the relay thread.
class StatusServer : public QObject
{
    Q_OBJECT
public:
    // Collects the figures of one answer; called in this server's thread for each request.
    using Source = std::function<HubStatus()>;
    // A device's trace columns (see DeviceMonitorSource::trace) and every device's last hour;
    // called in this server's thread. Without them /trace and /history answer 404.
    using TraceSource = std::function<TraceView(quint64 id, qint64 fromColumn, int maxColumns)>;
    using HistorySource = std::function<QVector<DeviceHistoryRecord>(qint64 nowMs)>;

    static constexpr int maxHeadBytes = 8192;
    static constexpr std::chrono::milliseconds defaultReadTimeout{5000};
    // How long an answer may take to leave before its connection is cut.
    static constexpr std::chrono::milliseconds writeTimeout{10000};
    static constexpr int pageRefreshSeconds = 2;

    StatusServer(Source source, std::shared_ptr<ConnectionBudget> budget,
                 QObject* parent = nullptr);
    ~StatusServer() override;

    // Requests must carry token ("Authorization: Bearer <token>" or "?token=<token>"); an
    // empty token (the default) lets every request through.
    void setToken(const QByteArray& token) { m_token = token; }
    void setTraceSources(TraceSource trace, HistorySource history);
    // Time a client has from connecting to the end of its request head.
    void setReadTimeout(std::chrono::milliseconds timeout) { m_readTimeout = timeout; }

    // Listens on every interface at port (0: any free one); false, with the reason in the log
    // file, when it cannot.
    bool listen(quint16 port);
    // The port listened on; 0 while not listening.
    quint16 serverPort() const;
    // Closes the listener and every connection.
    void close();

private:
    struct Connection {
        QByteArray received;
        QTimer* deadline = nullptr;
        bool answered = false;
        bool holdsPlace = false; // false for a connection refused at the budget's bound
    };

    void onNewConnection();
    void onReadyRead(QTcpSocket* socket);
    void answer(QTcpSocket* socket, const QByteArray& response);
    void onDeadline(QTcpSocket* socket);
    void onDisconnected(QTcpSocket* socket);
    QByteArray respond(const HttpRequestHead& head);

    QByteArray respondTrace(const HttpRequestHead& head, bool headOnly);
    QByteArray respondHistory(const HttpRequestHead& head, bool headOnly);

    Source m_source;
    TraceSource m_trace;
    HistorySource m_history;
    std::shared_ptr<ConnectionBudget> m_budget;
    QByteArray m_token;
    std::chrono::milliseconds m_readTimeout = defaultReadTimeout;
    QTcpServer* m_listener = nullptr;
    QHash<QTcpSocket*, Connection> m_connections; // sockets owned
};
