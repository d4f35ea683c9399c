/*
 * Turns the platform's network interfaces into a list of IPv4 address texts. scanUsableAddresses
 * walks the interfaces, describes each valid one as a plain InterfaceDescription and lets
 * usableAddresses filter that value, so the filter itself never queries the platform. No state is
 * kept between calls; each scan asks for the interfaces afresh.
 */
#include "net/addressfilter.h"

#include <QDebug>

InterfaceDescription describeInterface(const QNetworkInterface& interface)
{
    InterfaceDescription description;
    description.valid = interface.isValid();
    description.hardwareAddress = interface.hardwareAddress();
    description.running = interface.flags().testFlag(QNetworkInterface::IsRunning);
    description.loopbackType = interface.type() == QNetworkInterface::Loopback;
    for (const QNetworkAddressEntry& entry : interface.addressEntries())
        description.addresses.append(entry.ip());
    return description;
}

QStringList usableAddresses(const InterfaceDescription& interface)
{
    // Hardware prefixes of VMware and similar virtual adapters; compared case-sensitively.
    static const char* const skippedHardware[] = {"00:50:56", "00:24:0B", "6A:56:CF"};

    QStringList found;
    if (!interface.valid)
        return found;
    for (const char* prefix : skippedHardware) {
        if (interface.hardwareAddress.startsWith(QLatin1String(prefix), Qt::CaseSensitive))
            return found;
    }
    if (!interface.running || interface.loopbackType)
        return found;
    for (const QHostAddress& address : interface.addresses) {
        if (address.protocol() != QAbstractSocket::IPv4Protocol)
            continue;
        if (address == QHostAddress(QHostAddress::LocalHost))
            continue;
        const QString text = address.toString();
        if (text.startsWith(QLatin1String("172.")))
            continue;
        found.append(text);
    }
    return found;
}

QStringList scanUsableAddresses()
{
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    qDebug() << interfaces;
    QStringList found;
    for (const QNetworkInterface& interface : interfaces) {
        if (!interface.isValid())
            continue;
        qDebug() << interface;
        for (const QString& address : usableAddresses(describeInterface(interface))) {
            found.append(address);
            qDebug() << "found inf: " << interface;
        }
    }
    return found;
}
