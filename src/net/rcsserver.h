#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QObject>

class QTcpServer;
class QTcpSocket;
class RemoteControl;

// The remote control's TCP side: LabRecorder's lines, one command a line, over plain TCP with
// no login (its scripts know none), so it listens on loopback unless told otherwise. Reads a
// connection's lines one at a time: the next is read once the previous one is answered, so
// answers come in the order of the lines. Bounds what a client can make it hold: a line of at
// most 4 KiB (past it the connection is closed) and 8 connections at once. Lives in the relay
// thread, beside the recorder the remote control drives.
class RcsServer : public QObject
{
    Q_OBJECT
public:
    static constexpr int maxLineBytes = 4096;
    static constexpr int maxConnections = 8;

    explicit RcsServer(RemoteControl* control, QObject* parent = nullptr);
    ~RcsServer() override;

    // Listens on address:port; false (and a log line saying why) when it cannot.
    bool listen(const QHostAddress& address, quint16 port);
    quint16 port() const;

private:
    struct Connection {
        QTcpSocket* socket = nullptr;
        QByteArray input;
        bool waiting = false; // a line is with the remote control
    };

    void accept();
    void readLines(quint64 id);
    void answered(quint64 id, const QByteArray& text);
    void closed(quint64 id);

    RemoteControl* m_control; // not owned
    QTcpServer* m_server;
    QHash<quint64, Connection> m_connections;
    quint64 m_nextId = 1;
};
