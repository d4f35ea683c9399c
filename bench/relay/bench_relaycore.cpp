// Cost of the relay core per relayed message, without sockets: a member sends a command to
// another member of its group and gets the result back (two relayed messages), with and
// without a reader of the window-log lines. The floor is parsing the same texts as JSON,
// which any relay of this protocol must do. Three runs; median and range.
// Run pinned: taskset -c 1 build/bin/bench_relaycore
#include "relay/relaycore.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int roundTrips = 100000;
constexpr int pairs = 8;

const QString commandText(int slot)
{
    return QStringLiteral(
               R"({"type":"cmd","id":"s%1","target":"SB","target_type":"BT","value":"ping"})")
        .arg(slot);
}
const QString resultText(int slot)
{
    return QStringLiteral(R"({"type":"result_ok","id":"s%1","value":"pong"})").arg(slot);
}

// Nanoseconds per relayed message through the core.
double relayRun(bool withLogReader)
{
    RelayCore core;
    qint64 frames = 0;
    qint64 logBytes = 0;
    QObject::connect(&core, &RelayCore::sendText, &core,
                     [&](ClientId, const QString&) { ++frames; });
    if (withLogReader)
        QObject::connect(&core, &RelayCore::logLine, &core,
                         [&](const QString& line) { logBytes += line.size(); });
    // Each A registers a group of its own; its B joins it by the newest application id.
    QStringList ids;
    QObject::connect(&core, &RelayCore::appListChanged, &core,
                     [&](const QStringList& list) { ids = list; });
    for (int p = 0; p < pairs; ++p) {
        const ClientId a = ClientId(2 * p + 1), b = ClientId(2 * p + 2);
        core.clientConnected(a, QString());
        core.clientConnected(b, QString());
        core.handleText(
            a, QStringLiteral(R"({"type":"cmd","id":"r","value":"register_app/P%1/MA/SA"})")
                   .arg(p));
        core.handleText(
            b, QStringLiteral(R"({"type":"cmd","id":"r","value":"join_app/%1/BT/MB/SB"})")
                   .arg(ids.last()));
    }
    std::vector<QString> commands, results;
    for (int k = 0; k < 8; ++k) {
        commands.push_back(commandText(k));
        results.push_back(resultText(k));
    }
    frames = 0;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < roundTrips; ++i) {
        const int p = i % pairs;
        const int k = (i / pairs) % 8;
        core.handleText(ClientId(2 * p + 1), commands[k]);
        core.handleText(ClientId(2 * p + 2), results[k]);
    }
    const qint64 ns = timer.nsecsElapsed();
    if (frames != 2 * roundTrips)
        std::fprintf(stderr, "routing failed: %lld frames for %d round trips\n", frames,
                     roundTrips);
    return double(ns) / (2.0 * roundTrips);
}

// Nanoseconds per message for parsing the same texts as JSON objects.
double parseRun()
{
    const QString command = commandText(3), result = resultText(3);
    qint64 keys = 0;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < roundTrips; ++i) {
        keys += QJsonDocument::fromJson(command.toUtf8()).object().size();
        keys += QJsonDocument::fromJson(result.toUtf8()).object().size();
    }
    const qint64 ns = timer.nsecsElapsed();
    if (keys != qint64(roundTrips) * 8)
        std::fprintf(stderr, "parse failed\n");
    return double(ns) / (2.0 * roundTrips);
}

void report(const char* name, std::vector<double> runs)
{
    std::sort(runs.begin(), runs.end());
    std::printf("%-44s %8.0f ns/message (range %.0f-%.0f)\n", name, runs[runs.size() / 2],
                runs.front(), runs.back());
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    std::vector<double> quiet, logged, parse;
    for (int run = 0; run < 3; ++run) {
        quiet.push_back(relayRun(false));
        logged.push_back(relayRun(true));
        parse.push_back(parseRun());
    }
    std::printf("relay core, %d pairs, command and result (%d round trips, 3 runs)\n", pairs,
                roundTrips);
    report("core, no log reader", quiet);
    report("core, window-log lines read", logged);
    report("floor: JSON parse of the same texts", parse);
    return 0;
}
