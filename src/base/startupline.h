#pragma once

#include <QString>

// The log line right after "start application", for whoever reads a log a lab sends in: which
// program and which liblsl run, and the folders this run writes into, e.g.
// "KZM_BCI_TOOLS 1.0.16, liblsl 1.16; log folder: /opt/hub/log; crash database: /opt/hub".
// lslLibraryVersion is liblsl's own (major * 100 + minor); 0 when none was loaded.
QString startupLine(const QString& productName, const QString& version, int lslLibraryVersion,
                    const QString& logFolder, const QString& crashDatabaseFolder);
