/*
 * Checks how a command string is cut at its slashes and which kind parseServerCommand assigns to
 * it. The first test pins down splitCommand with fixed lists, and the second then uses
 * splitCommand as the yardstick for the parts of a parsed command. Both run over tables whose rows
 * mark the border between commands that are accepted with empty fields and those that come out as
 * Unknown.
 */
#include "relay/servercommand.h"

#include <QtTest>

// Lets the enum travel through QVariant, which the kind column and its comparison rely on. It has
// to stand at file scope, before the first use of the type in a column.
Q_DECLARE_METATYPE(ServerCommand::Kind)

class TestServerCommand : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void splitsKeepingEmptyParts_data();
    void splitsKeepingEmptyParts();
    void recognisesCommands_data();
    void recognisesCommands();
};

void TestServerCommand::splitsKeepingEmptyParts_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("parts");
    QTest::newRow("plain") << "register_app/RQ/M1/S1"
                           << QStringList{"register_app", "RQ", "M1", "S1"};
    // The number of parts is the number of slashes plus one: three slashes here give four parts,
    // the second and the last of them empty.
    QTest::newRow("empty middle") << "register_app//M1/" << QStringList{"register_app", "", "M1", ""};
    QTest::newRow("only slashes") << "///" << QStringList{"", "", "", ""};
    QTest::newRow("no slash") << "list_app" << QStringList{"list_app"};
    // Even an empty command gives one part, an empty one, so the first part can be read for this
    // input too.
    QTest::newRow("empty") << "" << QStringList{""};
    QTest::newRow("other separators kept") << "a|b\\c d/e" << QStringList{"a|b\\c d", "e"};
}

void TestServerCommand::splitsKeepingEmptyParts()
{
    QFETCH(QString, command);
    QTEST(splitCommand(command), "parts");
}

void TestServerCommand::recognisesCommands_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<ServerCommand::Kind>("kind");

    // Registering takes at least four parts, the name and three fields. "register_app///" has
    // them, though empty, and parts beyond the fourth do no harm, but "register_app/RQ/M1" has
    // only three and is Unknown.
    QTest::newRow("register") << "register_app/RQ/M1/S1" << ServerCommand::RegisterApp;
    QTest::newRow("register, empty fields") << "register_app///" << ServerCommand::RegisterApp;
    QTest::newRow("register, extra parts") << "register_app/RQ/M1/S1/x/y"
                                           << ServerCommand::RegisterApp;
    QTest::newRow("register, 3 parts") << "register_app/RQ/M1" << ServerCommand::Unknown;
    QTest::newRow("register, no slash") << "register_app" << ServerCommand::Unknown;
    QTest::newRow("register, wrong case") << "Register_app/RQ/M1/S1" << ServerCommand::Unknown;
    QTest::newRow("join") << "join_app/RQ_1/KZRT/M2/S2" << ServerCommand::JoinApp;
    // Joining takes one field more than registering, so four slashes are the least: "join_app////"
    // gives five empty-field parts including the name.
    QTest::newRow("join, empty fields") << "join_app////" << ServerCommand::JoinApp;
    QTest::newRow("join, 4 parts") << "join_app/RQ_1/KZRT/M2" << ServerCommand::Unknown;
    // This command has to match as a whole. A blank or a slash after it makes it Unknown, as
    // nothing is trimmed.
    QTest::newRow("list_app") << "list_app" << ServerCommand::ListApps;
    QTest::newRow("list_app, blank after") << "list_app " << ServerCommand::Unknown;
    QTest::newRow("list_app, slash after") << "list_app/" << ServerCommand::Unknown;
    // The slash alone tells the two forms apart: without it the kind is ListOwnMembers, with it
    // ListMembers, even when nothing follows. The spelling is the one the parser knows, and the
    // correct one is Unknown.
    QTest::newRow("own members") << "list_app_memebers" << ServerCommand::ListOwnMembers;
    QTest::newRow("members of") << "list_app_memebers/RQ_1" << ServerCommand::ListMembers;
    QTest::newRow("members of nothing") << "list_app_memebers/" << ServerCommand::ListMembers;
    QTest::newRow("members, correct spelling") << "list_app_members" << ServerCommand::Unknown;
    QTest::newRow("native data info") << "native_data_info/RQ/16" << ServerCommand::NativeDataInfo;
    QTest::newRow("native data info, bare") << "native_data_info/"
                                            << ServerCommand::NativeDataInfo;
    QTest::newRow("clock sync") << "clock_sync/12.5" << ServerCommand::ClockSync;
    // The name with its slash is enough here, and the empty time is not judged at this stage. The
    // same holds for "event/" and "record_start/", which keep their kind instead of becoming
    // Unknown.
    QTest::newRow("clock sync, empty time") << "clock_sync/" << ServerCommand::ClockSync;
    QTest::newRow("clock sync, no slash") << "clock_sync" << ServerCommand::Unknown;
    QTest::newRow("event") << "event/12.5/stimulus" << ServerCommand::Event;
    QTest::newRow("event, no time") << "event//stimulus" << ServerCommand::Event;
    QTest::newRow("event, bare: its own refusal") << "event/" << ServerCommand::Event;
    QTest::newRow("event, no slash") << "event" << ServerCommand::Unknown;
    QTest::newRow("event, wrong case") << "Event//x" << ServerCommand::Unknown;
    QTest::newRow("record start") << "record_start/P1/S1/rest/1" << ServerCommand::RecordStart;
    QTest::newRow("record start, bare: its own refusal") << "record_start/"
                                                         << ServerCommand::RecordStart;
    QTest::newRow("record start, no slash") << "record_start" << ServerCommand::Unknown;
    QTest::newRow("record stop") << "record_stop/" << ServerCommand::RecordStop;
    // Stop and status are accepted with or without the slash, unlike record_start, which needs it.
    QTest::newRow("record stop, no slash") << "record_stop" << ServerCommand::RecordStop;
    QTest::newRow("record stop, wrong case") << "Record_stop/" << ServerCommand::Unknown;
    QTest::newRow("record status") << "record_status/" << ServerCommand::RecordStatus;
    QTest::newRow("record status, no slash") << "record_status" << ServerCommand::RecordStatus;
    QTest::newRow("record status, blank after") << "record_status " << ServerCommand::Unknown;
    QTest::newRow("empty") << "" << ServerCommand::Unknown;
    QTest::newRow("leading blank") << " list_app" << ServerCommand::Unknown;
}

void TestServerCommand::recognisesCommands()
{
    QFETCH(QString, command);
    const ServerCommand parsed = parseServerCommand(command);
    QTEST(parsed.kind, "kind");
    // For these kinds the parts have to be the full split with the name in front, so
    // "clock_sync/12.5" gives "clock_sync" and "12.5". For the other kinds only the kind is
    // checked.
    if (parsed.kind == ServerCommand::RegisterApp || parsed.kind == ServerCommand::JoinApp
        || parsed.kind == ServerCommand::ListMembers || parsed.kind == ServerCommand::ClockSync
        || parsed.kind == ServerCommand::Event)
        QCOMPARE(parsed.parts, splitCommand(command));
}

QTEST_APPLESS_MAIN(TestServerCommand)
#include "tst_servercommand.moc"
