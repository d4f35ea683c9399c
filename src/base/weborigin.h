#pragma once

#include <QString>

// origin (a browser's Origin header, or one named on the command line) in the form the hub
// compares: "scheme://host" or "scheme://host:port" with scheme and host in lower case and the
// scheme's default port left out; "null" as it is. Empty when origin is not of that form (a
// path, a user, a query, no scheme or no host).
QString normaliseOrigin(const QString& origin);
