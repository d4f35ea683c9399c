#include "base/filesync.h"

#include <QFile>

#include <io.h>
#include <windows.h>

void syncToDisk(QFile& file)
{
    // QFile hands out a C runtime descriptor over its own handle.
    const intptr_t handle = _get_osfhandle(file.handle());
    if (handle != -1)
        FlushFileBuffers(reinterpret_cast<HANDLE>(handle));
}
