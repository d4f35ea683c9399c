#pragma once

#include <QtGlobal>

// A connected client as the relay knows it: an opaque number the transport hands out, never 0
// and never reused while the transport object lives.
using ClientId = quint64;
