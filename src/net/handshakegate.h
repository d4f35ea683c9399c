#pragma once

#include "net/handshakerules.h"
#include "net/refusallog.h"

#include <QObject>
#include <QSet>

#include <chrono>

class QTcpSocket;

// The first step of every accepted connection: waits for the request's head, decides it with
// the handshake rules, and either passes the socket on to the WebSocket handshake or answers
// with an HTTP refusal and closes it, before any WebSocket, client id or member exists. Owned
// by the transport; lives in the relay thread with it.
class HandshakeGate : public QObject
{
    Q_OBJECT
public:
    explicit HandshakeGate(QObject* parent = nullptr);

    // Time a connection has to send its head, for connections admitted from now on.
    void setHeadTimeout(std::chrono::milliseconds timeout) { m_headTimeout = timeout; }
    // Rules for requests decided from now on; connections already passed stay.
    void setRules(const HandshakeRules& rules) { m_rules = rules; }
    const HandshakeRules& rules() const { return m_rules; }
    // Takes a freshly accepted socket (owned by its server); the gate reads only with peek,
    // so the head stays in the socket for the handshake that follows.
    void admit(QTcpSocket* socket);
    // Sockets whose head has not arrived yet.
    int waitingCount() const { return int(m_waiting.size()); }

Q_SIGNALS:
    void passed(QTcpSocket* socket);
    void logLine(const QString& text);

private:
    void readHead(QTcpSocket* socket);
    void refuse(QTcpSocket* socket, Refusal refusal);

    HandshakeRules m_rules;
    std::chrono::milliseconds m_headTimeout{10000};
    RefusalLog m_refusals;
    QSet<QTcpSocket*> m_waiting;
};
