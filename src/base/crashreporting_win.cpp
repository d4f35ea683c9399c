/*
 * Gives the handler's Windows path, leaving its ".." step unresolved.
 */
#include "base/crashreporting.h"

QString crashHandlerPath(const QString& exeDir)
{
    return exeDir + QStringLiteral("\\..\\crashpad\\crashpad_handler.exe");
}
