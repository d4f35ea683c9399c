#pragma once

#include <QString>

// What a server command is answered: result_ok or result_fail with this value. The relay core
// sends it; the part that served the command only decides it.
struct CommandReply {
    bool ok = false;
    QString value;
};
