#pragma once

class QFile;

// Asks the system to put what was written to file on the disk now, before the call returns
// (fdatasync; FlushFileBuffers on Windows: filesync_unix.cpp, filesync_win.cpp), so a power
// cut loses nothing written before it. The file must be open for writing.
void syncToDisk(QFile& file);
