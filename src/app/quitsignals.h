#pragma once

class QCoreApplication;

// Turns the requests to stop that a process without a window gets into a normal quit of the
// application's event loop, so a hub run headless and stopped from its terminal, console or
// service manager still closes every client with 1001 (going away) and every LSL stream before
// it exits: SIGINT and SIGTERM (quitsignals_unix.cpp); on Windows Ctrl+C, Ctrl+Break, the
// console window being closed, the user logging off and the system shutting down
// (quitsignals_win.cpp). Call once, on the main thread, with the application object.
void quitOnTerminationSignals(QCoreApplication* app);
