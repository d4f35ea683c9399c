/*
 * Compares the lines headlessStartLines builds for a start without a window: connection URL,
 * status page and log file, in that order. Each row varies encryption, address, token and status
 * port; the slot turns them into a HeadlessPlaces and compares the whole list, so order and number
 * of lines count too.
 */
#include "base/connectionurl.h"

#include <QtTest>

class TestConnectionUrl : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void headlessLines_data();
    void headlessLines();
};

void TestConnectionUrl::headlessLines_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("token"); // 0 none, 1 new, 2 from its file
    QTest::addColumn<int>("statusPort");
    QTest::addColumn<QStringList>("lines");

    const QString log = QStringLiteral("Log file: /var/log/hub/log_1.txt");
    QTest::newRow("no token") << false << "10.0.0.5" << 0 << 13146
                              << QStringList{"Connection URL: ws://10.0.0.5:13145?app=NewApp",
                                             "Status page: http://10.0.0.5:13146/", log};
    // Only the connection URL spells the token out; the status line just says that one is needed.
    QTest::newRow("a new token: the only place it is said")
        << false << "10.0.0.5" << 1 << 13146
        << QStringList{"Connection URL: ws://10.0.0.5:13145?app=NewApp&token=abcdefghijklmnopqrstuvwx",
                       "Status page: http://10.0.0.5:13146/?token=<the pairing token>", log};
    // Encryption changes ws to wss in the connection URL, while the status page stays on http.
    QTest::newRow("a token from its file is named, not shown")
        << true << "10.0.0.5" << 2 << 13146
        << QStringList{"Connection URL: wss://10.0.0.5:13145?app=NewApp&token=<the token in /etc/hub/token>",
                       "Status page: http://10.0.0.5:13146/?token=<the pairing token>", log};
    QTest::newRow("no address, no status pages")
        << false << "" << 0 << 0
        << QStringList{"Connection URL: ws://127.0.0.1:13145?app=NewApp", "Status page: none", log};
}

void TestConnectionUrl::headlessLines()
{
    QFETCH(bool, tls);
    QFETCH(QString, address);
    QFETCH(int, token);
    QFETCH(int, statusPort);
    QFETCH(QStringList, lines);

    HeadlessPlaces places;
    places.tls = tls;
    places.address = address;
    places.port = 13145;
    // Token 2 makes tokenOn true and tokenGenerated false, the case in which the file is named.
    places.tokenOn = token != 0;
    places.tokenGenerated = token == 1;
    // The caller hands over the token only when it is new; a token from its file must not
    // show even if it is handed over.
    places.token = token == 0 ? QByteArray() : QByteArray("abcdefghijklmnopqrstuvwx");
    places.tokenFile = QStringLiteral("/etc/hub/token");
    places.statusPort = statusPort;
    places.logFile = QStringLiteral("/var/log/hub/log_1.txt");
    QCOMPARE(headlessStartLines(places), lines);
}

QTEST_MAIN(TestConnectionUrl)
#include "tst_connectionurl.moc"
