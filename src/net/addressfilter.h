#pragma once

#include <QHostAddress>
#include <QList>
#include <QNetworkInterface>
#include <QString>
#include <QStringList>

// What the address scan needs to know of one network interface.
struct InterfaceDescription {
    bool valid = false;
    QString hardwareAddress; // colon-separated upper-case hex pairs, as the platform gives it
    bool running = false;
    bool loopbackType = false; // the interface's type, not its loopback flag
    QList<QHostAddress> addresses;
};

InterfaceDescription describeInterface(const QNetworkInterface& interface);

// The dotted-decimal IPv4 addresses of one interface that a client on the network can use,
// in the interface's order. Virtual machine adapters (by hardware prefix), interfaces that are
// not running or are loopback, 127.0.0.1 and every "172." address are left out.
QStringList usableAddresses(const InterfaceDescription& interface);

// The usable addresses of every interface the platform lists now, in its order. Writes the
// interface list, each valid interface, and "found inf: " with its interface per usable address
// to the log file, so a log shows which addresses clients could use.
QStringList scanUsableAddresses();
