#pragma once

class QCoreApplication;

// Turns SIGINT and SIGTERM into a normal quit of the application's event loop, so a hub run
// headless and stopped from its terminal or service manager still closes every client with a
// normal closure and every LSL stream before it exits. Does nothing where there are no such
// signals.
void quitOnTerminationSignals(QCoreApplication* app);
