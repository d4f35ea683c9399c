#pragma once

#include <QSslConfiguration>
#include <QTcpServer>

// The relay's listening socket: a TCP server whose accepted connections are plain TCP
// sockets, or, with a TLS configuration, TLS sockets that start their server handshake at
// once. Owned by the transport; lives in the relay thread.
class RelayListener : public QTcpServer
{
    Q_OBJECT
public:
    // tls without a local certificate: plain TCP.
    explicit RelayListener(const QSslConfiguration& tls, QObject* parent = nullptr);

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    QSslConfiguration m_tls;
    bool m_secure = false;
};
