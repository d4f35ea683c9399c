// Line-driven harness around one LSLServer for the consumer tests (test_lsl_consumer.py).
// Reads one command a line on stdin and answers each with one line on stdout:
//   start <DeviceInfo as JSON>          -> "started 0|1"
//   update <DeviceInfo as JSON>         -> "updated 0|1"      (startOrUpdate)
//   sample <time> <value>...            -> "sample <clock before> <clock after>"
//   imu <kind> <time> <value>...        -> "imu"
//   event <time> <text>                 -> "event"
//   drain                               -> "drained"          (once the push thread took all)
//   close                               -> "closed"
//   quit                                -> exits
// Every stream announcement prints "announce <appId>\t<type>\t<name>" when it happens. The
// clock values bracket the emit, so a sample at time 0.0 anchors the time base between them.
#include "lsl/lslapi.h"
#include "lsl/lslserver.h"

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
    info.version = object.value(QStringLiteral("version")).toString();
    info.serial = object.value(QStringLiteral("serial")).toString();
    info.model = object.value(QStringLiteral("model")).toString();
    info.dataType = object.value(QStringLiteral("dataType")).toInt();
    info.adsChannelCount = object.value(QStringLiteral("adsChannelCount")).toInt();
    info.adsSampleRate = object.value(QStringLiteral("adsSampleRate")).toInt();
    info.imuChannelCount = object.value(QStringLiteral("imuChannelCount")).toInt();
    info.imuSampleRate = object.value(QStringLiteral("imuSampleRate")).toInt();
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

// The values of a sample, padded with zeros to the largest record, since the bridge reads as
// many values as the description's channel count.
std::vector<double> numbers(const QStringList& words, int from)
{
    std::vector<double> values;
    for (int i = from; i < words.size(); ++i)
        values.push_back(words.at(i).toDouble());
    if (values.size() < 64)
        values.resize(64, 0.0);
    return values;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const LslApi& lsl = lslApi();
    LSLServer server;
    // The announcement the relay makes for each opened stream, printed as it would send it.
    QObject::connect(
        &server, &LSLServer::streamOpened, &server,
        [](const QString& appId, const QString& name) {
            reply(QStringLiteral("announce %1\tLSL_Channel\t%2").arg(appId, name));
        },
        Qt::DirectConnection);
    reply(QStringLiteral("ready %1").arg(lsl.available ? 1 : 0));

    std::string raw;
    while (std::getline(std::cin, raw)) {
        const QString line = QString::fromStdString(raw).trimmed();
        const QString command = line.section(QLatin1Char(' '), 0, 0);
        const QString rest = line.section(QLatin1Char(' '), 1);
        const QStringList words = rest.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (command == QLatin1String("quit"))
            break;
        if (command == QLatin1String("start")) {
            reply(QStringLiteral("started %1")
                      .arg(server.start(deviceInfoFromJson(rest.toUtf8()))));
        } else if (command == QLatin1String("update")) {
            reply(QStringLiteral("updated %1")
                      .arg(server.startOrUpdate(deviceInfoFromJson(rest.toUtf8()))));
        } else if (command == QLatin1String("sample") && !words.isEmpty()) {
            std::vector<double> values = numbers(words, 1);
            const double before = lsl.clock();
            Q_EMIT server.addAdsData(words.at(0).toDouble(), values.data());
            const double after = lsl.clock();
            reply(QStringLiteral("sample %1 %2").arg(before, 0, 'f', 9).arg(after, 0, 'f', 9));
        } else if (command == QLatin1String("imu") && words.size() >= 2) {
            std::vector<double> values = numbers(words, 2);
            Q_EMIT server.addImuData(words.at(0).toInt(), words.at(1).toDouble(), values.data());
            reply(QStringLiteral("imu"));
        } else if (command == QLatin1String("event") && !words.isEmpty()) {
            Q_EMIT server.addEvent(0, words.at(0).toDouble(), rest.section(QLatin1Char(' '), 1));
            reply(QStringLiteral("event"));
        } else if (command == QLatin1String("drain")) {
            while (!server.buffersEmpty())
                QThread::msleep(1);
            reply(QStringLiteral("drained"));
        } else if (command == QLatin1String("close")) {
            server.close();
            reply(QStringLiteral("closed"));
        } else {
            reply(QStringLiteral("unknown ") + line);
        }
        // Finished push threads delete themselves through this thread's events.
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    server.close();
    return 0;
}
