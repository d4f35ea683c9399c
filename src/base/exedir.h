#pragma once

#include <QString>

#include <functional>

// Folder of the running executable without a trailing separator, or an empty text.
// Works before the application object exists. Each platform has its own half
// (exedir_unix.cpp, exedir_win.cpp); the helpers below are the Windows half's formats, kept
// apart so that they are tested on every platform.
QString getExeDir();

// The file of the executable or library whose code holds address (a function of it), as the
// loader found it; empty when unknown. Says which copy of a library the loader picked.
QString fileOfAddress(const void* address);

// Writes a path into buffer (capacity UTF-16 units) and returns how many units it wrote; 0 on
// failure; capacity when the path did not fit and was cut (the module file name's rule).
using PathFill = std::function<qsizetype(char16_t* buffer, qsizetype capacity)>;

// Asks fill with a buffer of 260 units, then with a buffer twice as large as long as the
// answer was cut, up to the longest path the system has (32,767 units, \\?\ paths). The path,
// or an empty text when fill failed or the path never fit.
QString readGrowingPath(const PathFill& fill);

// The folder of a Windows module path: the text before its last backslash. A \\?\ prefix (the
// long-path form) is taken off, "\\?\UNC\server\share" read as "\\server\share". Empty when the
// path has no backslash.
QString folderOfWindowsPath(const QString& modulePath);
