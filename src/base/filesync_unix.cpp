/*
 * Passes the QFile's descriptor to fdatasync, which waits for the disk.
 */
#include "base/filesync.h"

#include <QFile>

#include <unistd.h>

void syncToDisk(QFile& file)
{
    ::fdatasync(file.handle());
}
