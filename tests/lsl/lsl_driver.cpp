// Line-driven harness around one LslBridge for the consumer tests (test_lsl_consumer.py).
// Reads one command a line on stdin and answers each with one line on stdout:
//   start <DeviceInfo as JSON>          -> "started 0|1"
//   update <DeviceInfo as JSON>         -> "updated 0|1"      (startOrUpdate)
//   sample <stamp> <value>...           -> "sample"
//   event <stamp> <text>                -> "event"
//   drain                               -> "drained"          (once the push thread took all)
//   close                               -> "closed"
//   quit                                -> exits
// Stamps are seconds of the LSL clock, handed to the bridge with the sample or marker. Every
// stream the bridge opens prints "announce <appId>\tLSL_Channel\t<name>" when the notice
// arrives. Commands are read on a thread of their own and run in the main thread's event loop,
// which also delivers the bridge's notices.
#include "lsl/lslapi.h"
#include "lsl/lslbridge.h"
#include "lsl/pushthreads.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

QMutex outputMutex;

void reply(const QString& line)
{
    QMutexLocker locker(&outputMutex);
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

DeviceInfo deviceInfoFromJson(const QByteArray& json)
{
    const QJsonObject object = QJsonDocument::fromJson(json).object();
    DeviceInfo info;
    info.appId = object.value(QStringLiteral("appId")).toString();
    info.serial = object.value(QStringLiteral("serial")).toString();
    info.model = object.value(QStringLiteral("model")).toString();
    info.dataType = object.value(QStringLiteral("dataType")).toInt();
    info.eegChannelCount = object.value(QStringLiteral("eegChannelCount")).toInt();
    info.eegSampleRate = object.value(QStringLiteral("eegSampleRate")).toInt();
    for (const QJsonValue& value : object.value(QStringLiteral("channels")).toArray()) {
        const QJsonObject channel = value.toObject();
        ChannelInfo entry;
        entry.type = channel.value(QStringLiteral("type")).toInt();
        entry.label = channel.value(QStringLiteral("label")).toString();
        entry.unit = channel.value(QStringLiteral("unit")).toString();
        entry.sampleRate = channel.value(QStringLiteral("sampleRate")).toInt();
        entry.notch = channel.value(QStringLiteral("notch")).toDouble(-1.0);
        entry.highpass = channel.value(QStringLiteral("highpass")).toDouble(-1.0);
        entry.lowpass = channel.value(QStringLiteral("lowpass")).toDouble(-1.0);
        info.channels << entry;
    }
    return info;
}

std::vector<double> numbers(const QStringList& words, int from)
{
    std::vector<double> values;
    for (int i = from; i < words.size(); ++i)
        values.push_back(words.at(i).toDouble());
    return values;
}

// One command; false for quit.
bool run(LslBridge& bridge, const QString& line)
{
    const QString command = line.section(QLatin1Char(' '), 0, 0);
    const QString rest = line.section(QLatin1Char(' '), 1);
    const QStringList words = rest.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    SampleBlock block;
    if (command == QLatin1String("quit"))
        return false;
    if (command == QLatin1String("start")) {
        reply(QStringLiteral("started %1").arg(bridge.start(deviceInfoFromJson(rest.toUtf8()))));
    } else if (command == QLatin1String("update")) {
        reply(QStringLiteral("updated %1")
                  .arg(bridge.startOrUpdate(deviceInfoFromJson(rest.toUtf8()))));
    } else if (command == QLatin1String("sample") && !words.isEmpty()) {
        const std::vector<double> values = numbers(words, 1);
        block.reset(int(values.size()));
        float* out = block.addSample(0.0, words.at(0).toDouble());
        for (std::size_t i = 0; i < values.size(); ++i)
            out[i] = float(values[i]);
        bridge.takeBlock(block);
        reply(QStringLiteral("sample"));
    } else if (command == QLatin1String("event") && !words.isEmpty()) {
        block.reset(0);
        block.addMarker(0.0, rest.section(QLatin1Char(' '), 1), words.at(0).toDouble());
        bridge.takeBlock(block);
        reply(QStringLiteral("event"));
    } else if (command == QLatin1String("drain")) {
        while (!bridge.buffersEmpty())
            QThread::msleep(1);
        reply(QStringLiteral("drained"));
    } else if (command == QLatin1String("close")) {
        bridge.close();
        reply(QStringLiteral("closed"));
    } else {
        reply(QStringLiteral("unknown ") + line);
    }
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    auto* bridge = new LslBridge;
    QObject::connect(bridge, &LslBridge::streamOpened, bridge,
                     [](const QString& appId, const QString& name) {
                         reply(QStringLiteral("announce %1\tLSL_Channel\t%2").arg(appId, name));
                     });
    reply(QStringLiteral("ready %1").arg(lslApi().available ? 1 : 0));

    std::thread reader([&app, bridge] {
        std::string raw;
        bool more = true;
        while (more && std::getline(std::cin, raw)) {
            const QString line = QString::fromStdString(raw).trimmed();
            // Each command runs in the main thread; the reader waits for it, so replies keep
            // the order of the commands.
            QMetaObject::invokeMethod(
                &app, [bridge, line, &more] { more = run(*bridge, line); },
                Qt::BlockingQueuedConnection);
        }
        QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    app.exec();
    reader.join();
    delete bridge;
    return PushThreads::finish(0);
}
