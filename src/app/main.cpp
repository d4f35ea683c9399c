#include "app/quitsignals.h"
#include "base/linebatcher.h"
#include "base/listcoalescer.h"
#include "base/logmessagehandler.h"
#include "lsl/lslapi.h"
#include "lsl/pushthreads.h"
#include "relay/relaycore.h"
#include "relay/relaylimits.h"
#include "relay/websocketserver.h"
#include "relay/websocketthread.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QDebug>

#include <memory>

namespace {

// The relay: its core, transport, window-log batcher and application-list coalescer, living in
// their own thread from start to release.
struct Relay {
    // What one client, or all of them, can make the relay hold; the defaults.
    const RelayLimits limits;
    WebSocketThread* thread = new WebSocketThread;
    RelayCore* core = new RelayCore;
    WebSocketServer* transport = new WebSocketServer(core, limits);
    // The window log is for people: a few redraws a second keep it current. The view keeps
    // fewer than 100 texts, so 500 lines of at most 512 characters per redraw are more than it
    // can show, and they bound what a busy relay can hand the window.
    LineBatcher* log = new LineBatcher(50);
    // Each new member changes the application list; the window redraws its list and the QR
    // code at most ten times a second with the latest one, however fast clients register.
    ListCoalescer* apps = new ListCoalescer(100);

    Relay()
    {
        log->setBounds(500, 512);
        core->setLimits(limits);
        core->moveToThread(thread);
        transport->moveToThread(thread);
        log->moveToThread(thread);
        apps->moveToThread(thread);
    }

    // Closes every client with 1001 (going away), releases the transport, the core and the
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
                    delete apps;
                },
                Qt::BlockingQueuedConnection);
            thread->quit();
            thread->wait();
        } else {
            delete transport;
            delete core;
            delete log;
            delete apps;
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
    QObject::connect(relay.core, &RelayCore::appListChanged, relay.apps, &ListCoalescer::set);
    QObject::connect(relay.apps, &ListCoalescer::changed, window, &MainWindow::on_updateAppList);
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
        QObject::disconnect(relay.apps, nullptr, window.get(), nullptr);
    }
    // Stopped bridges' push threads may still be closing their outlets; once they have ended,
    // their thread objects wait here for deletion (posted as calls, then as deferred deletes).
    exitCode = finishPushThreads(exitCode);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    delete app;
    return exitCode;
}
