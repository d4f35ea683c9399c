#pragma once

#include <QString>

// The timeout a forwarded command is recorded with: a negative value becomes 100, a value of
// 60000 or more becomes 60000, anything else (0 included) stays.
int clampTimeout(int timeout);

// The key under which a group's pending command is stored: appId + "|" + command id. A result
// finds its command through the key built from the responder's application and the result id.
QString commandKey(const QString& appId, const QString& id);
