#include "base/exedir.h"

#include <windows.h>

// The module file name of the process's own executable. A buffer of the classic 260
// characters would cut a deeper path (GetModuleFileNameW then fills it and says so by
// returning its size), so the buffer grows until the name fits.
namespace {

// The file name of a module (null: the process's executable), however long.
QString moduleFileName(HMODULE module)
{
    static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows paths are UTF-16");
    return readGrowingPath([module](char16_t* buffer, qsizetype capacity) {
        return qsizetype(
            GetModuleFileNameW(module, reinterpret_cast<wchar_t*>(buffer), DWORD(capacity)));
    });
}

} // namespace

QString getExeDir()
{
    return folderOfWindowsPath(moduleFileName(nullptr));
}

QString fileOfAddress(const void* address)
{
    HMODULE module = nullptr;
    if (!address
        || !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS
                                   | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               static_cast<LPCWSTR>(address), &module))
        return QString();
    return moduleFileName(module);
}
