#pragma once

#include <QString>
#include <QStringList>

// A server command (the "value" of a "cmd" message that names no target), recognised.
struct ServerCommand {
    enum Kind {
        Unknown,        // not recognised, or too few parts: answered "unknown cmd"
        RegisterApp,    // parts[1..3]: deviceType, model, serial
        JoinApp,        // parts[1..4]: appId, deviceType, model, serial
        ListApps,       // "list_app"
        ListOwnMembers, // "list_app_memebers": the sender's group
        ListMembers,    // "list_app_memebers/" + appId in parts[1] (empty after a bare slash)
        NativeDataInfo, // "native_data_info/...", handed to the native data channel
        ClockSync,      // "clock_sync/" + the app's send time in parts[1]
        Event,          // "event/" + time + "/" + value, read by readEventRequest
        RecordStart,    // "record_start/" + labels, read by readRecordingLabels
        RecordStop,     // "record_stop/" (or "record_stop")
        RecordStatus,   // "record_status/" (or "record_status")
    };
    Kind kind = Unknown;
    QStringList parts; // the command split at every "/", empty parts kept
};

// Splits a command at every "/", keeping empty parts: "a//b/" gives a, "", b, "".
QStringList splitCommand(const QString& command);

// Recognises a command. Prefixes and names are compared exactly and case-sensitively; the
// misspelt "list_app_memebers" is the name clients send. Parts beyond the ones a command uses
// are ignored.
ServerCommand parseServerCommand(const QString& command);
