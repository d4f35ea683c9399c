#include "base/hubfolders.h"

#include <QStringList>

// Installers put programs under the program folders (64- and 32-bit) or, rarely, the system's
// own folder; none of them is writable without elevation, and an elevated run must not write
// its logs there either.
bool isSystemProgramFolder(const QString& exeDir)
{
    QStringList folders;
    for (const char* variable : {"ProgramFiles", "ProgramFiles(x86)", "ProgramW6432", "SystemRoot"})
        folders << qEnvironmentVariable(variable);
    return isInsideAnyFolder(exeDir, folders);
}

// Windows hands out folders by access lists, not by an owner the running user must match; an
// unpacked copy is the user's whoever created it, and canWriteInto tells whether it can be
// written.
bool ownedByRunningUser(const QString&)
{
    return true;
}
