#include "app/quitsignals.h"
#include "base/linebatcher.h"
#include "base/logmessagehandler.h"
#include "lsl/lslapi.h"
#include "lsl/pushthreads.h"
#include "relay/relaycore.h"
#include "relay/websocketserver.h"
#include "relay/websocketthread.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QDebug>

#include <memory>

namespace {

// The relay: its core, transport and window-log batcher, living in their own thread from
// start to release.
struct Relay {
    WebSocketThread* thread = new WebSocketThread;
    RelayCore* core = new RelayCore;
    WebSocketServer* transport = new WebSocketServer(core);
    // The window log is for people: five redraws a second keep it current, and each redraw
    // costs the GUI thread the same however many lines arrived, on the relay's core.
    LineBatcher* log = new LineBatcher(200);

    Relay()
    {
        core->moveToThread(thread);
        transport->moveToThread(thread);
        log->moveToThread(thread);
    }

    // Closes every client with a normal closure, releases the transport, the core and the
    // data controllers in the relay thread, then ends the thread.
    ~Relay()
    {
        if (thread->isRunning()) {
            QMetaObject::invokeMethod(
                transport,
                [this]() {
                    delete transport;
                    delete core;
                    delete log;
                },
                Qt::BlockingQueuedConnection);
            thread->quit();
            thread->wait();
        } else {
            delete transport;
            delete core;
            delete log;
        }
        delete thread;
    }
};

// The window shows the relay's log lines and applications, starts the relay and broadcasts
// through it; every hop between the two threads is queued. Log lines cross in batches, in
// the order they were written.
void wireWindow(MainWindow* window, const Relay& relay)
{
    QObject::connect(relay.core, &RelayCore::logLine, relay.log, &LineBatcher::add);
    QObject::connect(relay.transport, &WebSocketServer::logLine, relay.log, &LineBatcher::add);
    QObject::connect(relay.log, &LineBatcher::lines, window, &MainWindow::on_sendMessages);
    QObject::connect(relay.core, &RelayCore::appListChanged, window,
                     &MainWindow::on_updateAppList);
    QObject::connect(relay.transport, &WebSocketServer::serverStarted, window,
                     &MainWindow::showServerStarted);
    QObject::connect(window, &MainWindow::serverStartRequested, relay.transport,
                     &WebSocketServer::restartServer);
    QObject::connect(window, &MainWindow::_broardCastMessage, relay.core,
                     &RelayCore::broadcastMessage);
}

} // namespace

int main(int argc, char* argv[])
{
    qInstallMessageHandler(logMessageHandler);
    // The first message sets up the log folder and crash reporting; it must come before any
    // other thread is started.
    qDebug("start application");
    reportLslStatus();

    // Fractional scale factors as they are; both settings only work before the application
    // object exists.
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "1");
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);

    // Threads other than this one run Qt's own poll loop instead of GLib's: GLib wakes its
    // loop through a file descriptor whenever a socket's write watch is switched on or off,
    // which the relay thread does around every write to a client. Set before any thread
    // starts.
    qputenv("QT_NO_THREADED_GLIB", "1");

    auto* app = new QApplication(argc, argv);
    quitOnTerminationSignals(app);

    int exitCode = 0;
    {
        std::unique_ptr<MainWindow> window; // released after the relay
        Relay relay;
        window = std::make_unique<MainWindow>();
        wireWindow(window.get(), relay);
        relay.thread->start();
        window->show();
        window->startServerIfAddressFound();
        exitCode = app->exec();

        // The relay goes first, its last log lines unbuilt since no window shows them.
        QObject::disconnect(relay.core, &RelayCore::logLine, relay.log, &LineBatcher::add);
        QObject::disconnect(relay.core, nullptr, window.get(), nullptr);
        QObject::disconnect(relay.transport, nullptr, window.get(), nullptr);
        QObject::disconnect(relay.log, nullptr, window.get(), nullptr);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    delete app;
    // Stopped bridges' push threads may still be closing their outlets.
    return finishPushThreads(exitCode);
}
