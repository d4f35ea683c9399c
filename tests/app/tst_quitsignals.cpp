#include "app/quitsignals.h"
#include "quitrequest.h"

#include <QCoreApplication>
#include <QTimer>
#include <QtTest>

// A request to stop from outside (SIGINT/SIGTERM, Ctrl+C/Ctrl+Break) ends the event loop the
// way closing the window does: exec() returns 0 and the application says it is about to quit,
// which is what releases the relay with its clients told 1001.
class TestQuitSignals : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void requestEndsTheEventLoop_data();
    void requestEndsTheEventLoop();
};

void TestQuitSignals::requestEndsTheEventLoop_data()
{
    QTest::addColumn<int>("request");
    QTest::newRow("interrupt (SIGINT, Ctrl+C)") << int(QuitRequest::Interrupt);
    QTest::newRow("terminate (SIGTERM, Ctrl+Break)") << int(QuitRequest::Terminate);
}

void TestQuitSignals::requestEndsTheEventLoop()
{
    QFETCH(int, request);

    QCoreApplication* app = QCoreApplication::instance();
    quitOnTerminationSignals(app);
    int aboutToQuit = 0;
    const QMetaObject::Connection counting =
        connect(app, &QCoreApplication::aboutToQuit, this, [&aboutToQuit] { ++aboutToQuit; });
    bool sent = false;
    QTimer::singleShot(0, this, [&sent, request] {
        sent = sendQuitRequest(QuitRequest(request));
        if (!sent)
            QCoreApplication::exit(8);
    });
    // Only a request that went astray reaches this: the loop then ends with a code of its own.
    QTimer watchdog;
    watchdog.setSingleShot(true);
    connect(&watchdog, &QTimer::timeout, app, [] { QCoreApplication::exit(7); });
    watchdog.start(60000);

    const int exitCode = app->exec();
    disconnect(counting);
    if (!sent && runningUnderWine())
        QSKIP("Wine 8 delivers no console event that a process generates for itself; the hub's "
              "Ctrl+C is tested end to end there, by SIGINT to the Wine process");
    QVERIFY(sent);
    QCOMPARE(exitCode, 0);
    QCOMPARE(aboutToQuit, 1);
}

QTEST_GUILESS_MAIN(TestQuitSignals)
#include "tst_quitsignals.moc"
