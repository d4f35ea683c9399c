#pragma once

#include <QString>

// Folder of the running executable without a trailing separator, or an empty text.
// Works before the application object exists.
QString getExeDir();
