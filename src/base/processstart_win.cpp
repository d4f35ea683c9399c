#include "base/processstart.h"

#include <cstdio>

#include <windows.h>
#include <shellapi.h>

QStringList commandLineArguments(int argc, char* argv[])
{
    QStringList arguments;
    int count = 0;
    if (wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
        if (count == argc) {
            for (int i = 0; i < count; ++i)
                arguments << QString::fromWCharArray(wide[i]);
        }
        LocalFree(wide);
    }
    if (arguments.isEmpty()) {
        for (int i = 0; i < argc; ++i)
            arguments << QString::fromLocal8Bit(argv[i]);
    }
    return arguments;
}

namespace {

// The standard handle, when it leads somewhere (a console, a file, a pipe); else null.
HANDLE handleInUse(DWORD which)
{
    const HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE
        || GetFileType(handle) == FILE_TYPE_UNKNOWN)
        return nullptr;
    return handle;
}

// Writes stream into the console when its handle led nowhere; else gives the handle back,
// since opening a console replaces the process's standard handles.
void keepOrUseConsole(DWORD which, HANDLE inUse, std::FILE* stream)
{
    if (inUse) {
        SetStdHandle(which, inUse);
    } else if (std::freopen("CONOUT$", "w", stream)) {
        std::setvbuf(stream, nullptr, _IONBF, 0);
    }
}

} // namespace

void useStartingConsole(ConsoleUse use)
{
    const HANDLE output = handleInUse(STD_OUTPUT_HANDLE);
    const HANDLE errors = handleInUse(STD_ERROR_HANDLE);
    bool attached = AttachConsole(ATTACH_PARENT_PROCESS) != 0;
    if (!attached && GetLastError() == ERROR_ACCESS_DENIED)
        return; // the process has a console already
    if (!attached && use == ConsoleUse::OutputAndControl)
        attached = AllocConsole() != 0;
    if (!attached)
        return;
    keepOrUseConsole(STD_OUTPUT_HANDLE, output, stdout);
    keepOrUseConsole(STD_ERROR_HANDLE, errors, stderr);
}
