/*
 * Checks which addresses of a network interface usableAddresses() keeps, and in what order.
 * Interfaces are described by hand as InterfaceDescription values, so the result does not depend
 * on the machine running the test. The helper up() builds one that is valid and running, and the
 * last three rows each change one flag to show that it empties the list.
 */
#include "net/addressfilter.h"

#include <QtTest>

Q_DECLARE_METATYPE(InterfaceDescription)

class TestAddressFilter : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void usable_data();
    void usable();
};

namespace {

// Leaves loopbackType at its default. The texts must be literal addresses, since QHostAddress does
// not resolve host names.
InterfaceDescription up(const QString& hardware, const QStringList& addresses)
{
    InterfaceDescription interface;
    interface.valid = true;
    interface.hardwareAddress = hardware;
    interface.running = true;
    for (const QString& address : addresses)
        interface.addresses.append(QHostAddress(address));
    return interface;
}

} // namespace

void TestAddressFilter::usable_data()
{
    QTest::addColumn<InterfaceDescription>("interface");
    QTest::addColumn<QStringList>("expected");

    // Begins with none of the refused hardware prefixes, so in rows using it the addresses or the
    // flags decide.
    const QString ethernet = QStringLiteral("02:FC:00:00:00:01");
    QTest::newRow("ordinary") << up(ethernet, {"192.168.1.20"}) << QStringList{"192.168.1.20"};
    QTest::newRow("two addresses in order")
        << up(ethernet, {"10.0.0.5", "192.168.1.20"}) << QStringList{"10.0.0.5", "192.168.1.20"};
    QTest::newRow("172 prefix dropped, other kept")
        << up(ethernet, {"172.31.0.2", "10.0.0.5"}) << QStringList{"10.0.0.5"};
    QTest::newRow("every 172. address, not only the private range")
        << up(ethernet, {"172.200.1.1"}) << QStringList{};
    QTest::newRow("IPv6 skipped") << up(ethernet, {"fe80::1", "fd00::2", "192.0.2.2"})
                                  << QStringList{"192.0.2.2"};
    QTest::newRow("127.0.0.1 skipped on a non-loopback interface")
        << up(ethernet, {"127.0.0.1", "192.0.2.2"}) << QStringList{"192.0.2.2"};
    QTest::newRow("VMware prefix skips all addresses")
        << up(QStringLiteral("00:50:56:C0:00:08"), {"192.168.1.20"}) << QStringList{};
    QTest::newRow("prefix 00:24:0B") << up(QStringLiteral("00:24:0B:12:34:56"), {"10.1.1.1"})
                                     << QStringList{};
    QTest::newRow("prefix 6A:56:CF") << up(QStringLiteral("6A:56:CF:00:00:01"), {"10.1.1.1"})
                                     << QStringList{};
    // One small b is enough to miss the prefix, so hardware addresses have to arrive in capitals
    // for the filter to catch them.
    QTest::newRow("prefix compared case-sensitively")
        << up(QStringLiteral("00:24:0b:12:34:56"), {"10.1.1.1"}) << QStringList{"10.1.1.1"};

    InterfaceDescription notRunning = up(ethernet, {"192.168.1.20"});
    notRunning.running = false;
    QTest::newRow("up but not running") << notRunning << QStringList{};

    InterfaceDescription loopback = up(QString(), {"127.0.0.1", "10.9.9.9"});
    loopback.loopbackType = true;
    QTest::newRow("loopback type") << loopback << QStringList{};

    InterfaceDescription invalid = up(ethernet, {"192.168.1.20"});
    invalid.valid = false;
    QTest::newRow("invalid interface") << invalid << QStringList{};
}

void TestAddressFilter::usable()
{
    QFETCH(InterfaceDescription, interface);
    QFETCH(QStringList, expected);
    QCOMPARE(usableAddresses(interface), expected);
}

QTEST_GUILESS_MAIN(TestAddressFilter)
#include "tst_addressfilter.moc"
