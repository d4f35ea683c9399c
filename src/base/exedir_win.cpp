#include "base/exedir.h"

#include <windows.h>

// The module file name of the process's own executable. A buffer of the classic 260
// characters would cut a deeper path (GetModuleFileNameW then fills it and says so by
// returning its size), so the buffer grows until the name fits.
QString getExeDir()
{
    static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows paths are UTF-16");
    const QString path = readGrowingPath([](char16_t* buffer, qsizetype capacity) {
        return qsizetype(
            GetModuleFileNameW(nullptr, reinterpret_cast<wchar_t*>(buffer), DWORD(capacity)));
    });
    return folderOfWindowsPath(path);
}
