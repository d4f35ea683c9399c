/*
 * Drives a MainWindow as a user and the program around it would, then checks what it shows and
 * which signals it sends. Widgets are found by object name, so those names are part of what is
 * tested. Input comes through calls such as showApps() and setAccess() or through mouse clicks;
 * results are read from the URL text, the QR code picture, the status labels, the log and signal
 * spies. No server runs here: the tests check only the requests for one. Each test gets a new
 * window, and the URL checks need a machine with at least one usable network address.
 */
#include "../base/manualpacetimer.h"
#include "fakemonitorsource.h"
#include "relay/relaycore.h"
#include "ui/devicemonitorview.h"
#include "ui/devicetablemodel.h"
#include "ui/mainwindow.h"
#include "zbardecode.h"

#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListView>
#include <QMenuBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTableView>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTextBrowser>
#include <QToolBar>
#include <QtTest>


class TestMainWindow : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void form_data();
    void form();
    void startAsksForTheFirstAddressAndShowsTheOutcome();
    void portFromTheCommandLine_data();
    void portFromTheCommandLine();
    void rollingLogClearsAtTheHundredthText();
    void clearLogKeepsTheCount();
    void testButtonBroadcastsToEveryAppForNewApp();
    void relayLinesFromItsThreadReachTheLog();
    void qrCodeShowsTheUrl();
    void appListFollowsTheNewestApplication();
    void clicksChooseAddressAndApplication();
    void noCurrentAddressLeavesTheAddressEmpty();
    void urlTooLongForAQrCode();
    void markupInAnIdStaysText();
    void titleShowsNameAndVersion();
    void monitorFollowsDevicesComingAndGoing();
    void accessOffLeavesTheUrlAsItWas();
    void tokenAndTlsShowInTheUrlAndStatus();
    void newTokenReplacesTheTokenInTheUrl();
    void accessErrorKeepsTheServerStopped();

private:
    int loggedTexts() const;
    QString shownUrl() const;
    QStringList appRows() const;
    QString urlFor(const QString& appId) const;
    void verifyQrCodeReads(const QString& url) const;
    void log(int count);

    MainWindow* window = nullptr;
    // Number of the next log text, so that the texts of one test all differ; init() sets it back
    // to 0.
    int next = 0;
};

void TestMainWindow::init()
{
    window = new MainWindow();
    next = 0;
}

void TestMainWindow::cleanup()
{
    delete window;
    // Objects released with deleteLater() wait for an event loop. Delivering their deletions here,
    // for all receivers, keeps them from lingering into the next test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    window = nullptr;
}

// Counts the test's own texts in the log, whatever else its lines contain. The optional x also
// matches the texts sent through the relay core, such as "entry-x4".
int TestMainWindow::loggedTexts() const
{
    const QString text = window->findChild<QTextBrowser*>(QStringLiteral("log_view"))->toPlainText();
    return text.count(QRegularExpression(QStringLiteral("entry-x?\\d+")));
}

// Numbering goes on across calls: after log(99) the next log(1) writes "entry-99".
void TestMainWindow::log(int count)
{
    for (int i = 0; i < count; ++i)
        window->appendLogLine(QStringLiteral("entry-%1").arg(next++));
}

// One row per widget of the form. Geometry is relative to the central widget, and kind is the
// exact class name, so a subclass would not pass.
void TestMainWindow::form_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("kind");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<int>("pointSize"); // -1: the default font
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("text");

    const int none = -1;
    // No text is expected here, because this label shows the QR code as a picture.
    QTest::newRow("label") << "label" << QByteArray("QLabel") << QRect(10, 120, 220, 220) << none
                           << true << QString();
    QTest::newRow("url_label") << "url_label" << QByteArray("QTextBrowser")
                               << QRect(10, 10, 491, 101) << 18 << true << QString();
    QTest::newRow("ip_list") << "ip_list" << QByteArray("QListView") << QRect(240, 160, 251, 61)
                             << none << true << QString();
    QTest::newRow("label_2") << "label_2" << QByteArray("QLabel") << QRect(240, 120, 71, 21) << 14
                             << true << "Port:";
    QTest::newRow("start_server") << "start_server" << QByteArray("QPushButton")
                                  << QRect(240, 320, 41, 28) << none << false << "Start";
    QTest::newRow("server_status") << "server_status" << QByteArray("QLabel")
                                   << QRect(290, 320, 191, 31) << 10 << true << "Server stop";
    // Disabled like the start button above: neither the port nor the start is open to the user in
    // a new window.
    QTest::newRow("port") << "port" << QByteArray("QSpinBox") << QRect(330, 120, 141, 25) << 16
                          << false << "13145";
    QTest::newRow("log_view") << "log_view" << QByteArray("QTextBrowser")
                              << QRect(510, 0, 461, 311) << 10 << true << QString();
    QTest::newRow("clear_log") << "clear_log" << QByteArray("QPushButton")
                               << QRect(510, 320, 91, 28) << none << true << "Clear Log";
    QTest::newRow("test") << "test" << QByteArray("QPushButton") << QRect(912, 320, 61, 28) << none
                          << true << "Test";
    QTest::newRow("testText") << "testText" << QByteArray("QLineEdit") << QRect(710, 320, 181, 31)
                              << none << true << QString();
    QTest::newRow("app_list") << "app_list" << QByteArray("QListView") << QRect(240, 230, 251, 81)
                              << none << true << QString();
    QTest::newRow("testType") << "testType" << QByteArray("QLineEdit") << QRect(610, 320, 91, 31)
                              << none << true << QString();
    // The monitor ends at 360 + 430 = 790 and the recordings below run from 795 to 875. Moving or
    // growing one means checking the other and the window's height.
    QTest::newRow("device_monitor") << "device_monitor" << QByteArray("DeviceMonitorView")
                                    << QRect(10, 360, 963, 430) << none << true << QString();
    QTest::newRow("recordings") << "recordings" << QByteArray("RecordingsView")
                                << QRect(10, 795, 963, 80) << none << true << QString();
}

void TestMainWindow::form()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, kind);
    QFETCH(QRect, geometry);
    QFETCH(int, pointSize);
    QFETCH(bool, enabled);
    QFETCH(QString, text);

    // The original form grew downwards by the device monitor and the recordings; nothing else
    // moved.
    QCOMPARE(window->size(), QSize(983, 940));
    QWidget* central = window->centralWidget();
    QCOMPARE(central->objectName(), QStringLiteral("centralWidget"));

    // Only direct children are searched, since geometry() is relative to the parent; a widget
    // nested deeper could not be compared with the table.
    QWidget* widget = central->findChild<QWidget*>(name, Qt::FindDirectChildrenOnly);
    QVERIFY(widget);
    // The window is never shown in this test, so its layout has to be run by hand before the
    // central widget's size means anything.
    window->layout()->activate(); // places the central widget between the bars
    QVERIFY2(central->rect().contains(widget->geometry()), "the central widget cuts it off");
    QCOMPARE(QByteArray(widget->metaObject()->className()), kind);
    QCOMPARE(widget->geometry(), geometry);
    QCOMPARE(widget->isEnabled(), enabled);
    // The default size is taken from the application, because it differs between machines and
    // platforms.
    const int expectedPoints = pointSize < 0 ? QApplication::font().pointSize() : pointSize;
    QCOMPARE(widget->font().pointSize(), expectedPoints);

    // Only labels, buttons and the port box have their text compared. For the other kinds the
    // empty text in the data row is not checked.
    if (auto* label = qobject_cast<QLabel*>(widget))
        QCOMPARE(label->text(), text);
    else if (auto* button = qobject_cast<QPushButton*>(widget))
        QCOMPARE(button->text(), text);
    else if (auto* spin = qobject_cast<QSpinBox*>(widget)) {
        QCOMPARE(spin->text(), text);
        QCOMPARE(spin->minimum(), 1);
        QCOMPARE(spin->maximum(), 65535);
        QCOMPARE(spin->font().family(), QStringLiteral("Arial"));
    }
    // The addresses can be picked but not edited, so a double click opens no editor.
    if (name == QLatin1String("ip_list"))
        QCOMPARE(qobject_cast<QListView*>(widget)->editTriggers(), QAbstractItemView::NoEditTriggers);
    if (name == QLatin1String("server_status"))
        QVERIFY(qobject_cast<QLabel*>(widget)->wordWrap());

    QVERIFY(window->findChild<QMenuBar*>(QStringLiteral("menuBar")));
    QVERIFY(window->findChild<QToolBar*>(QStringLiteral("mainToolBar")));
    QVERIFY(window->findChild<QStatusBar*>(QStringLiteral("statusBar")));
}

void TestMainWindow::startAsksForTheFirstAddressAndShowsTheOutcome()
{
    // This machine has a usable address, so the window asks for a start on it, port 13145.
    QSignalSpy requests(window, &MainWindow::serverStartRequested);
    // Selects nothing new: the first address is expected as the current row, and the request must
    // carry exactly that address.
    window->startServerIfAddressFound();
    auto* ipList = window->findChild<QListView*>(QStringLiteral("ip_list"));
    // On a machine without a usable address the test fails here instead of being skipped.
    QVERIFY(ipList->model()->rowCount() > 0);
    QCOMPARE(ipList->currentIndex().row(), 0);
    QCOMPARE(requests.count(), 1);
    // The request carries the address as text and the port as a number, in this order.
    QCOMPARE(requests.at(0), (QVariantList{ipList->currentIndex().data().toString(), 13145}));
    auto* url = window->findChild<QTextBrowser*>(QStringLiteral("url_label"));
    QCOMPARE(url->toPlainText(), QStringLiteral("ws://") + ipList->currentIndex().data().toString()
                                     + QStringLiteral(":13145?app=NewApp"));

    auto* status = window->findChild<QLabel*>(QStringLiteral("server_status"));
    // Reports an outcome to the window as the server side would; the label follows this call and
    // not the request made above.
    window->showServerStarted(true);
    QCOMPARE(status->text(), QStringLiteral("Server start"));
    window->showServerStarted(false);
    QCOMPARE(status->text(), QStringLiteral("Server stop"));
}

void TestMainWindow::portFromTheCommandLine_data()
{
    QTest::addColumn<int>("port"); // 0: the window is built without one
    QTest::addColumn<int>("shown");

    // The 0 is only the test's mark for using the default constructor; it is not passed to the
    // window.
    QTest::newRow("default") << 0 << 13145;
    QTest::newRow("lowest") << 1 << 1;
    QTest::newRow("web port") << 80 << 80;
    QTest::newRow("highest") << 65535 << 65535;
}

// The port box, the URL with its QR code and the start request all carry the chosen port.
void TestMainWindow::portFromTheCommandLine()
{
    QFETCH(int, port);
    QFETCH(int, shown);
    // The port is a constructor argument, so the window from init() has to be replaced. cleanup()
    // then deletes the new one.
    delete window;
    window = port == 0 ? new MainWindow() : new MainWindow(nullptr, port);

    QCOMPARE(window->findChild<QSpinBox*>(QStringLiteral("port"))->value(), shown);
    const QString address =
        window->findChild<QListView*>(QStringLiteral("ip_list"))->currentIndex().data().toString();
    QVERIFY(!address.isEmpty());
    const QString url = QStringLiteral("ws://%1:%2?app=NewApp").arg(address).arg(shown);
    QCOMPARE(shownUrl(), url);
    // Runs on the window as built, so the code must be right before any click or update of the
    // applications.
    verifyQrCodeReads(url);

    QSignalSpy requests(window, &MainWindow::serverStartRequested);
    window->startServerIfAddressFound();
    QCOMPARE(requests.count(), 1);
    QCOMPARE(requests.at(0), (QVariantList{address, shown}));
}

void TestMainWindow::rollingLogClearsAtTheHundredthText()
{
    log(99);
    QCOMPARE(loggedTexts(), 99);
    log(1);
    // The 100th text triggers the clear and is itself gone, so the view is empty rather than
    // showing one text.
    QCOMPARE(loggedTexts(), 0);
    log(1);
    // The count starts over after the automatic clear, and the next text stays.
    QCOMPARE(loggedTexts(), 1);
}

// The button empties the view but does not reset the count towards the automatic clear: 50 + 49 =
// 99 texts leave the last 49 standing, and one more clears them.
void TestMainWindow::clearLogKeepsTheCount()
{
    log(50);
    QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("clear_log")), Qt::LeftButton);
    QCOMPARE(loggedTexts(), 0);
    log(49);
    QCOMPARE(loggedTexts(), 49);
    log(1); // the 100th text since the last automatic clear
    QCOMPARE(loggedTexts(), 0);
}

void TestMainWindow::testButtonBroadcastsToEveryAppForNewApp()
{
    QSignalSpy spy(window, &MainWindow::broadcastRequested);
    window->findChild<QLineEdit*>(QStringLiteral("testType"))->setText(QStringLiteral("beep"));
    window->findChild<QLineEdit*>(QStringLiteral("testText"))->setText(QStringLiteral("42"));
    QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("test")), Qt::LeftButton);
    QCOMPARE(spy.count(), 1);
    // The first argument is the application and is empty while NewApp is the current row; the type
    // comes before the text.
    QCOMPARE(spy.at(0), (QVariantList{QString(), QStringLiteral("beep"), QStringLiteral("42")}));

    window->findChild<QLineEdit*>(QStringLiteral("testType"))->clear();
    window->findChild<QLineEdit*>(QStringLiteral("testText"))->clear();
    // Empty fields do not block the button: the broadcast is still requested, with empty type and
    // text.
    QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("test")), Qt::LeftButton);
    QCOMPARE(spy.count(), 2);
    QCOMPARE(spy.at(1), (QVariantList{QString(), QString(), QString()}));
}

// Wired as main wires it: a relay core in its own thread logs, the window shows the lines.
void TestMainWindow::relayLinesFromItsThreadReachTheLog()
{
    QThread thread;
    RelayCore core;
    // From here on the core's slots and calls belong to the other thread. The connection below is
    // made without a type, so Qt queues each line to the window's thread.
    core.moveToThread(&thread);
    connect(&core, &RelayCore::logLine, window, &MainWindow::appendLogLine);
    thread.start();
    // Runs the calls in the core's thread and waits for them. On return all five lines have been
    // sent but still lie in this thread's event queue.
    QMetaObject::invokeMethod(
        &core,
        [&core]() {
            for (int i = 0; i < 5; ++i)
                core.clientConnected(ClientId(i + 1), QStringLiteral("entry-x%1").arg(i));
        },
        Qt::BlockingQueuedConnection);
    QCOMPARE(loggedTexts(), 0); // queued into the GUI thread, not yet delivered
    // Runs the event loop while it waits, which is what delivers the queued lines.
    QTRY_COMPARE(loggedTexts(), 5);
    QVERIFY(window->findChild<QTextBrowser*>(QStringLiteral("log_view"))
                ->toPlainText()
                .contains(QStringLiteral(" socket connect: entry-x4")));
    // Fetched here, because inside the lambda below currentThread() would be the core's thread.
    QThread* testThread = QThread::currentThread();
    // An object can be moved only from the thread it lives in, so the core is sent back from
    // there. This must happen before quit(), while that thread still handles events; the core is
    // then destroyed in its own thread.
    QMetaObject::invokeMethod(
        &core, [&core, testThread]() { core.moveToThread(testThread); },
        Qt::BlockingQueuedConnection);
    thread.quit();
    // A QThread must not be destroyed while it runs, so its end is awaited before the locals go
    // out of scope.
    QVERIFY(thread.wait(5000));
}

QString TestMainWindow::shownUrl() const
{
    // Returns the text as displayed: if part of a URL were taken for markup, it would be missing
    // here.
    return window->findChild<QTextBrowser*>(QStringLiteral("url_label"))->toPlainText();
}

// All rows of the application list from top to bottom, the fixed NewApp entry included.
QStringList TestMainWindow::appRows() const
{
    const QAbstractItemModel* model =
        window->findChild<QListView*>(QStringLiteral("app_list"))->model();
    QStringList rows;
    for (int row = 0; row < model->rowCount(); ++row)
        rows << model->index(row, 0).data().toString();
    return rows;
}

// The URL for the first address, which the window selects at start-up.
QString TestMainWindow::urlFor(const QString& appId) const
{
    // Reads row 0 and not the current row, and assumes port 13145 and plain ws. Tests with another
    // port or with TLS have to adapt the result or build their own.
    const QString address =
        window->findChild<QListView*>(QStringLiteral("ip_list"))->model()->index(0, 0).data()
            .toString();
    return QStringLiteral("ws://") + address + QStringLiteral(":13145?app=") + appId;
}

// Checks the label and then reads the code back with zbarimg. A failed check or a skip in here
// returns from this helper only, and the calling test goes on with its next line.
void TestMainWindow::verifyQrCodeReads(const QString& url) const
{
    auto* label = window->findChild<QLabel*>(QStringLiteral("label"));
    // Asks whether the label would show if the window did, which works although most tests never
    // show the window.
    QVERIFY(label->isVisibleTo(window));
    QVERIFY(label->text().isEmpty());
    const QPixmap pixmap = label->pixmap(Qt::ReturnByValue);
    QVERIFY(!pixmap.isNull());
    // The same size as the label in form_data(), so the code fills it exactly.
    QCOMPARE(pixmap.size(), QSize(220, 220));
    // Comes after the checks on the picture, so these are made on a machine without the tool as
    // well; only the decoding is left out.
    if (QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty())
        QSKIP("zbarimg is not installed");
    QCOMPARE(decodeWithZbar(pixmap.toImage()), url);
}

void TestMainWindow::qrCodeShowsTheUrl()
{
    QCOMPARE(shownUrl(), urlFor(QStringLiteral("NewApp")));
    verifyQrCodeReads(urlFor(QStringLiteral("NewApp")));
}

void TestMainWindow::appListFollowsTheNewestApplication()
{
    window->showApps({QStringLiteral("RQ_20261214170509")});
    // NewApp keeps the first row and the applications follow in the order given, so the newest is
    // the last row.
    QTRY_COMPARE(appRows(), (QStringList{"NewApp", "RQ_20261214170509"}));
    auto* apps = window->findChild<QListView*>(QStringLiteral("app_list"));
    // The update also moves the selection to the newest application, and the URL and QR code
    // follow it without a click.
    QCOMPARE(apps->currentIndex().row(), 1);
    QCOMPARE(shownUrl(), urlFor(QStringLiteral("RQ_20261214170509")));
    verifyQrCodeReads(urlFor(QStringLiteral("RQ_20261214170509")));

    // The user's choice gives way to the newest application on the next update.
    QTest::mouseClick(apps->viewport(), Qt::LeftButton, {},
                      apps->visualRect(apps->model()->index(0, 0)).center());
    // A click on row 0 switches the URL back to NewApp.
    QCOMPARE(shownUrl(), urlFor(QStringLiteral("NewApp")));
    window->showApps({QStringLiteral("RQ_20261214170509"),
                                   QStringLiteral("KZRT_20261214170510")});
    QTRY_COMPARE(appRows(), (QStringList{"NewApp", "RQ_20261214170509", "KZRT_20261214170510"}));
    // The click on NewApp does not hold: the selection jumps to the application added last.
    QCOMPARE(apps->currentIndex().row(), 2);
    QCOMPARE(shownUrl(), urlFor(QStringLiteral("KZRT_20261214170510")));
    verifyQrCodeReads(urlFor(QStringLiteral("KZRT_20261214170510")));

    // The list is rebuilt from the copy handed over, not added to.
    window->showApps({});
    QTRY_COMPARE(appRows(), QStringList{"NewApp"});
    // With no applications left, NewApp is the last row as well as the first, and so becomes the
    // current one.
    QCOMPARE(apps->currentIndex().row(), 0);
    QCOMPARE(shownUrl(), urlFor(QStringLiteral("NewApp")));
}

void TestMainWindow::clicksChooseAddressAndApplication()
{
    window->showApps({QStringLiteral("RQ_1"), QStringLiteral("RQ_2")});
    auto* apps = window->findChild<QListView*>(QStringLiteral("app_list"));
    auto* ips = window->findChild<QListView*>(QStringLiteral("ip_list"));
    // Two applications arrive at once and the last of them, in row 2, is selected.
    QCOMPARE(shownUrl(), urlFor(QStringLiteral("RQ_2")));

    // Only clicks redraw: a current row set without one shows up at the next address click.
    apps->setCurrentIndex(apps->model()->index(1, 0));
    QCOMPARE(shownUrl(), urlFor(QStringLiteral("RQ_2")));
    // The click position is the middle of the row in viewport coordinates, which is why the event
    // goes to the viewport and not to the list itself.
    QTest::mouseClick(ips->viewport(), Qt::LeftButton, {},
                      ips->visualRect(ips->model()->index(0, 0)).center());
    // The address click redraws from the current rows of both lists and so picks up row 1, RQ_1,
    // which was set above without a click.
    QCOMPARE(shownUrl(), urlFor(QStringLiteral("RQ_1")));
    verifyQrCodeReads(urlFor(QStringLiteral("RQ_1")));

    QTest::mouseClick(apps->viewport(), Qt::LeftButton, {},
                      apps->visualRect(apps->model()->index(0, 0)).center());
    QCOMPARE(shownUrl(), urlFor(QStringLiteral("NewApp")));
    verifyQrCodeReads(urlFor(QStringLiteral("NewApp")));
}

void TestMainWindow::noCurrentAddressLeavesTheAddressEmpty()
{
    // An invalid index leaves the list without a current row, though it still has its addresses.
    window->findChild<QListView*>(QStringLiteral("ip_list"))->setCurrentIndex(QModelIndex());
    window->showApps({QStringLiteral("RQ_1")});
    // The host part is left empty instead of falling back to the first address, while port and
    // application are still filled in. The QR code has to carry the same text.
    QCOMPARE(shownUrl(), QStringLiteral("ws://:13145?app=RQ_1"));
    verifyQrCodeReads(QStringLiteral("ws://:13145?app=RQ_1"));
}

void TestMainWindow::urlTooLongForAQrCode()
{
    // Far longer than a real id, so that the URL no longer fits in the window's QR code.
    const QString longId(1700, QLatin1Char('a'));
    window->showApps({longId});
    // The text field has no such limit and still shows the whole URL.
    QCOMPARE(shownUrl(), urlFor(longId));
    auto* label = window->findChild<QLabel*>(QStringLiteral("label"));
    // The old code must be gone, or the label would go on offering the previous URL.
    QVERIFY(label->pixmap(Qt::ReturnByValue).isNull());
    QCOMPARE(label->text(), QStringLiteral("URL too long for a QR code"));

    // A URL that fits brings the code back in place of the text.
    window->showApps({});
    // The helper also checks that the label's text is empty, so the message is known to be gone.
    verifyQrCodeReads(urlFor(QStringLiteral("NewApp")));
}

void TestMainWindow::markupInAnIdStaysText()
{
    const QString id = QStringLiteral("<b>RQ</b>_<i>1</i>");
    window->showApps({id});
    // If the id were shown as rich text, its tags would vanish and only RQ_1 would be left in the
    // URL.
    QCOMPARE(shownUrl(), urlFor(id));
}

void TestMainWindow::titleShowsNameAndVersion()
{
    // The version is the project's, handed to this test by the build like to the window.
    const QString version = QStringLiteral(KZM_VERSION);
    // Requires three numbers separated by dots, such as 1.2.3, so an empty or malformed version
    // from the build is caught before the title is compared.
    QVERIFY(QRegularExpression(QStringLiteral("^\\d+\\.\\d+\\.\\d+$")).match(version).hasMatch());
    QCOMPARE(window->windowTitle(), QStringLiteral("KZM_BCI_TOOLS ") + version);
}

void TestMainWindow::monitorFollowsDevicesComingAndGoing()
{
    auto* monitor = window->findChild<DeviceMonitorView*>(QStringLiteral("device_monitor"));
    auto* table = window->findChild<QTableView*>(QStringLiteral("device_table"));
    QVERIFY(monitor);
    QVERIFY(table);
    // Gives each table row as serial and state, such as "A:streaming", so one comparison covers
    // membership, order and state.
    const auto rows = [table]() {
        QStringList list;
        for (int row = 0; row < table->model()->rowCount(); ++row) {
            list << table->model()->index(row, DeviceTableModel::Serial).data().toString() + ':'
                        + table->model()->index(row, DeviceTableModel::State).data().toString();
        }
        return list;
    };
    // Without a source the table is empty.
    QCOMPARE(rows(), QStringList{});

    FakeMonitorSource source;
    window->setDeviceMonitorSource(&source);
    // Put in before the window is shown, so that the view starts this timer and no real time has
    // to pass.
    ManualPaceTimer* timer = ManualPaceTimer::install(*monitor);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QVERIFY(timer->isActive());
    // Enough ticks for a table poll at either pace.
    const auto ticks = [timer] {
        // At the fast pace this many ticks contain one table poll; at the idle pace every tick is
        // one. The result of fire() is not needed here.
        for (int i = 0; i < DeviceMonitorView::tableEveryTicks; ++i)
            timer->fire();
    };

    // The window polls on its own: devices show up, change state, go, and leave.
    source.shown = {FakeMonitorSource::device(1, QStringLiteral("A"))};
    // Nothing calls refresh() in this test: changes reach the table through the timer alone.
    ticks();
    QCOMPARE(rows(), QStringList{"A:streaming"});
    source.shown.append(FakeMonitorSource::device(2, QStringLiteral("B"), DeviceState::WaitingForDescription));
    ticks();
    QCOMPARE(rows(), (QStringList{"A:streaming", "B:waiting for description"}));
    source.shown[0].state = DeviceState::Gone;
    ticks();
    // A gone device keeps its row and its place until the source stops listing it.
    QCOMPARE(rows(), (QStringList{"A:gone", "B:waiting for description"}));
    source.shown.removeFirst();
    ticks();
    QCOMPARE(rows(), QStringList{"B:waiting for description"});
    source.shown.clear();
    ticks();
    QCOMPARE(rows(), QStringList{});

    window->setDeviceMonitorSource(nullptr); // `source` ends with this test
}

void TestMainWindow::accessOffLeavesTheUrlAsItWas()
{
    // A token made by the default constructor counts as not set, so the URL gets no token part.
    window->setAccess(PairingToken(), false);
    QCOMPARE(shownUrl(), urlFor(QStringLiteral("NewApp")));
    QCOMPARE(window->findChild<QLabel*>(QStringLiteral("access_status"))->text(),
             QStringLiteral("Pairing token: off | TLS: off"));
    // There is no token in use that could be replaced, so the button is disabled.
    QVERIFY(!window->findChild<QPushButton*>(QStringLiteral("new_token"))->isEnabled());
}

void TestMainWindow::tokenAndTlsShowInTheUrlAndStatus()
{
    const PairingToken token = PairingToken::generate();
    window->setAccess(token, true);
    QString url = urlFor(QStringLiteral("NewApp"));
    // Swaps the leading "ws" for "wss" and leaves the rest, from "://" on, as urlFor() built it.
    url.replace(0, 2, QStringLiteral("wss"));
    url += QStringLiteral("&token=") + QString::fromLatin1(token.text());
    QCOMPARE(shownUrl(), url);
    // The QR code has to carry the token as well, since it must read the same as the URL shown.
    verifyQrCodeReads(url);
    QCOMPARE(window->findChild<QLabel*>(QStringLiteral("access_status"))->text(),
             QStringLiteral("Pairing token: on | TLS: on (wss://)"));
    QVERIFY(window->findChild<QPushButton*>(QStringLiteral("new_token"))->isEnabled());

    // The token stays after the id of whichever application is shown.
    window->showApps({QStringLiteral("RQ_20261214170509")});
    // Built the other way round this time: mid(2) cuts off the "ws" and "wss" is put in front.
    QTRY_COMPARE(shownUrl(), QStringLiteral("wss")
                                 + urlFor(QStringLiteral("RQ_20261214170509")).mid(2)
                                 + QStringLiteral("&token=") + QString::fromLatin1(token.text()));
    // The token is shown in the URL and its QR code, but it must not turn up in the log, neither
    // from setAccess() nor from the change of application.
    QVERIFY(!window->findChild<QTextBrowser*>(QStringLiteral("log_view"))
                 ->toPlainText()
                 .contains(QString::fromLatin1(token.text())));
}

void TestMainWindow::newTokenReplacesTheTokenInTheUrl()
{
    const PairingToken first = PairingToken::generate();
    window->setAccess(first, false);
    // Attached after setAccess(), so the one signal expected below comes from the click.
    QSignalSpy changed(window, &MainWindow::pairingTokenChanged);
    QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("new_token")),
                      Qt::LeftButton);
    QCOMPARE(changed.count(), 1);
    const auto second = changed.at(0).at(0).value<PairingToken>();
    QVERIFY(second.isSet());
    // The button must make a different token and not announce the current one again.
    QVERIFY(second.text() != first.text());
    // The URL already carries the token that was announced, so the window and the receivers of the
    // signal agree. TLS is off, so the scheme stays ws.
    QCOMPARE(shownUrl(), urlFor(QStringLiteral("NewApp")) + QStringLiteral("&token=")
                             + QString::fromLatin1(second.text()));
}

void TestMainWindow::accessErrorKeepsTheServerStopped()
{
    QSignalSpy requests(window, &MainWindow::serverStartRequested);
    window->showAccessError(QStringLiteral("cannot read the TLS certificate 'x.pem'"));
    // Both ways of asking for a start are tried, the automatic one and the direct one; after an
    // access error neither may send a request.
    window->startServerIfAddressFound();
    window->requestServerStart();
    QCOMPARE(requests.count(), 0);
    // The reason is given in the access status and, with a slightly different opening, in the log,
    // while the server status keeps its usual text for a stopped server.
    QCOMPARE(window->findChild<QLabel*>(QStringLiteral("access_status"))->text(),
             QStringLiteral("Not started: cannot read the TLS certificate 'x.pem'"));
    QCOMPARE(window->findChild<QLabel*>(QStringLiteral("server_status"))->text(),
             QStringLiteral("Server stop"));
    QVERIFY(window->findChild<QTextBrowser*>(QStringLiteral("log_view"))
                ->toPlainText()
                .contains(QStringLiteral(
                    "Server not started: cannot read the TLS certificate 'x.pem'")));
}


// Provides main() with the application object that widgets need. The .moc include has to come
// after the class, whose meta-object code it contains.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
