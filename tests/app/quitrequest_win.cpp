#include "quitrequest.h"

#include <windows.h>

// Console events reach the processes of a console: the test runner gets one of its own when it
// has none (run from a service or a pipe), and the event goes to every process on it.
bool sendQuitRequest(QuitRequest request)
{
    if (!GetConsoleWindow())
        AllocConsole();
    return GenerateConsoleCtrlEvent(
               request == QuitRequest::Interrupt ? CTRL_C_EVENT : CTRL_BREAK_EVENT, 0)
        != 0;
}

bool runningUnderWine()
{
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}
