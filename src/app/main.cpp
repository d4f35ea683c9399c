#include "app/logmessagehandler.h"
#include "app/quitsignals.h"
#include "lsl/lslapi.h"
#include "lsl/pushthreads.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QDebug>

int main(int argc, char* argv[])
{
    qInstallMessageHandler(logMessageHandler);
    // The first message sets up the log folder and crash reporting; it must come before any
    // other thread is started.
    qDebug("start application");
    reportLslStatus();

    auto* app = new QApplication(argc, argv);
    quitOnTerminationSignals(app);
    auto* window = new MainWindow();
    window->show();
    const int exitCode = app->exec();

    delete window;
    // The window releases the relay server with deferred deletion, and the server releases its
    // thread object the same way; carry both out now so the server thread stops and every
    // client gets its close frame before the process ends.
    for (int round = 0; round < 2; ++round)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    delete app;
    // Stopped bridges' push threads may still be closing their outlets.
    return finishPushThreads(exitCode);
}
