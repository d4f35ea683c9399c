// Recognising the relay's server commands.
#include "relay/servercommand.h"

QStringList splitCommand(const QString& command)
{
    return command.split(QLatin1Char('/'), Qt::KeepEmptyParts);
}

ServerCommand parseServerCommand(const QString& command)
{
    ServerCommand parsed;
    // The parts are stored even when there are too few of them, so an Unknown result can still
    // carry parts: "join_app/7/phone/x" splits into 4, below the 5 needed, and keeps the kind
    // Unknown.
    const auto withParts = [&](ServerCommand::Kind kind, int minimumParts) {
        parsed.parts = splitCommand(command);
        if (parsed.parts.size() >= minimumParts)
            parsed.kind = kind;
        return parsed;
    };
    if (command.startsWith(QLatin1String("register_app/")))
        return withParts(ServerCommand::RegisterApp, 4);
    if (command.startsWith(QLatin1String("join_app/")))
        return withParts(ServerCommand::JoinApp, 5);
    // Compared whole, so "list_app/" is not recognised; parts stays empty for the commands without
    // arguments.
    if (command == QLatin1String("list_app")) {
        parsed.kind = ServerCommand::ListApps;
        return parsed;
    }
    if (command == QLatin1String("list_app_memebers")) {
        parsed.kind = ServerCommand::ListOwnMembers;
        return parsed;
    }
    // The slash in the prefix already guarantees two parts, so a bare "list_app_memebers/" passes
    // with an empty parts[1].
    if (command.startsWith(QLatin1String("list_app_memebers/")))
        return withParts(ServerCommand::ListMembers, 2);
    if (command.startsWith(QLatin1String("native_data_info/")))
        return withParts(ServerCommand::NativeDataInfo, 1);
    if (command.startsWith(QLatin1String("clock_sync/")))
        return withParts(ServerCommand::ClockSync, 2);
    // Any number of parts: a malformed event gets an answer that says what is missing.
    if (command.startsWith(QLatin1String("event/")))
        return withParts(ServerCommand::Event, 1);
    // Any number of parts: missing labels get an answer that says which.
    if (command.startsWith(QLatin1String("record_start/")))
        return withParts(ServerCommand::RecordStart, 1);
    // The name must end there or be followed by a slash: "record_stopped" matches neither test and
    // stays Unknown.
    if (command == QLatin1String("record_stop") || command.startsWith(QLatin1String("record_stop/")))
        return withParts(ServerCommand::RecordStop, 1);
    if (command == QLatin1String("record_status")
        || command.startsWith(QLatin1String("record_status/")))
        return withParts(ServerCommand::RecordStatus, 1);
    // Reached when no name matched: the kind is Unknown and parts is empty, since nothing was
    // split.
    return parsed;
}
