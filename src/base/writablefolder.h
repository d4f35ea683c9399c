#pragma once

#include <QString>

#include <functional>

// Answers whether files can be written into a folder. Callers take it as a parameter so tests
// can stand in for a folder that refuses writes.
using WritableFolderProbe = std::function<bool(const QString& folder)>;

// True when a new file can be created in folder. A missing folder is created first, with its
// parents. It really creates (and removes) a file: permission bits do not tell, since a
// read-only mount refuses everyone and the superuser passes every permission check.
bool canWriteInto(const QString& folder);
