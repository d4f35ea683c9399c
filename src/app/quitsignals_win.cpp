#include "app/quitsignals.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>

#include <mutex>

#include <windows.h>

namespace {

// The console calls the handler on a thread of its own. The application object is reached
// under this lock only, and forgotten under it when it goes, so a late event finds no object.
std::mutex g_lock;
QCoreApplication* g_app = nullptr;
bool g_quitPosted = false;
// Manual-reset, signalled once the application object is gone: the relay has closed its
// clients by then, and main only returns.
HANDLE g_appGone = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event)
{
    const bool sessionEnds = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT
        || event == CTRL_SHUTDOWN_EVENT;
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && !sessionEnds)
        return FALSE;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        if (g_app && !g_quitPosted) {
            g_quitPosted = true; // one quit is enough; a second event finds it pending
            QMetaObject::invokeMethod(g_app, &QCoreApplication::quit, Qt::QueuedConnection);
        }
    }
    // The system ends the process as soon as the handler returns from these three (and after
    // a bound of its own, some seconds, if it does not), so the handler returns only once the
    // clean quit is through.
    if (sessionEnds && g_appGone)
        WaitForSingleObject(g_appGone, INFINITE);
    return TRUE;
}

} // namespace

void quitOnTerminationSignals(QCoreApplication* app)
{
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_app = app;
        g_quitPosted = false;
        if (!g_appGone)
            g_appGone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        else
            ResetEvent(g_appGone);
    }
    // Direct: runs in the application object's destructor, on the main thread.
    QObject::connect(app, &QObject::destroyed, [] {
        std::lock_guard<std::mutex> lock(g_lock);
        g_app = nullptr;
        SetEvent(g_appGone);
    });
    static const bool registered = SetConsoleCtrlHandler(&onConsoleEvent, TRUE) != 0;
    Q_UNUSED(registered)
}
