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

// True when the standard handle leads somewhere (a console, a file, a pipe).
bool handleInUse(DWORD which)
{
    const HANDLE handle = GetStdHandle(which);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE
        && GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

} // namespace

void useStartingConsole()
{
    const bool outputInUse = handleInUse(STD_OUTPUT_HANDLE);
    const bool errorsInUse = handleInUse(STD_ERROR_HANDLE);
    if ((outputInUse && errorsInUse) || !AttachConsole(ATTACH_PARENT_PROCESS))
        return;
    if (!outputInUse && std::freopen("CONOUT$", "w", stdout))
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (!errorsInUse && std::freopen("CONOUT$", "w", stderr))
        std::setvbuf(stderr, nullptr, _IONBF, 0);
}
