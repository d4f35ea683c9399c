#pragma once

#include <QMutex>
#include <QString>
#include <QThread>

class WebSocketServer;

// The relay server thread: its event loop hosts the listening socket, every client socket and
// all protocol handling. One is created per server start by WebSocketServer (GUI thread), which
// owns it; the object moves itself into its own thread.
class WebSocketThread : public QThread
{
    Q_OBJECT
public:
    WebSocketThread(const QString& address, quint16 port, WebSocketServer* server);
    ~WebSocketThread() override;

    // Guards listener set-up and tear-down in run(); WebSocketServer::isRunning reads the
    // listener under it.
    QMutex& mutex() { return m_mutex; }

Q_SIGNALS:
    void sendMessage(const QString& appId, const QString& text);

public Q_SLOTS:
    void on_sendMessage(const QString& appId, const QString& text);

protected:
    void run() override;

private:
    QString m_address; // shown in the window; binding always uses every interface
    quint16 m_port;
    QMutex m_mutex;
    WebSocketServer* m_server; // not owned
};
