#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The URL a client connects with, as the window's URL and QR code show it: "ws://" (or
// "wss://" with TLS), the address, ":", the port, "?app=" and the application id, then
// "&token=" and the pairing token when there is one.
QString connectionUrl(bool tls, const QString& address, const QString& port,
                      const QString& appId, const QByteArray& token);

// Where a hub without a window is, as it says on stdout at start.
struct HeadlessPlaces {
    bool tls = false;
    QString address; // the first usable address; empty: none found
    int port = 0;
    // The token goes into the URL only when it is new (`tokenGenerated`): nobody else knows it.
    // One from a file is named by its file instead, so that stdout, which a service manager
    // keeps as the service's log, never holds a secret that outlives the run.
    bool tokenOn = false;
    bool tokenGenerated = false;
    QByteArray token;
    QString tokenFile;
    int statusPort = 0; // 0: no status pages
    QString logFile;
};

// One line each, so that a service's log shows them too:
// "Connection URL: ws://10.0.0.5:13145?app=NewApp" (the QR code's URL for "NewApp"),
// "Status page: http://10.0.0.5:13146/" ("none" when it is off) and
// "Log file: /var/log/kzm-bci-tools/log_....txt". Without an address, 127.0.0.1.
QStringList headlessStartLines(const HeadlessPlaces& places);
