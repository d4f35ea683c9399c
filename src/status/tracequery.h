#pragma once

#include "status/tracereport.h"

#include <QByteArray>
#include <QList>
#include <QPair>

// What the status server makes of the query parameters of /trace and /history: pure
// functions, so that a script that misspells a parameter or sends a value out of range learns
// why (400 with a one-line reason) instead of getting plausible data.

using QueryParameters = QList<QPair<QByteArray, QByteArray>>;

// The largest `from`: the largest whole number a page's script counts exactly (2^53 - 1).
inline constexpr qint64 maxTraceFrom = 9007199254740991LL;

// /trace: device (required, a whole number from 1 up), width (16 to 4096, default 800) and
// from (-1 for the newest window, or 0 to maxTraceFrom; default -1), each at most once; token
// is the pairing token, checked before. `error` is empty when the request reads well.
struct TraceQuery {
    TraceRequest request;
    QByteArray error;
};
TraceQuery readTraceQuery(const QueryParameters& query);

// /history takes no parameter but the token: the reason when it was given another, else empty.
QByteArray checkHistoryQuery(const QueryParameters& query);
