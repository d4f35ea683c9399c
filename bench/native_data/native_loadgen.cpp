// Load generator for the device path: one process plays one or more phones, each registering
// an RQ device, declaring its packets, starting streaming and then sending native data packets
// at a fixed rate. Send times are taken on the steady clock, which is the LSL clock on Linux,
// so a pylsl inlet in another process can measure latency against them.
//
// Protocol with the driving script (stdin/stdout, one line each):
//   out "ready <stream name> ..."  every device streams and its EEG stream was announced
//   in  "go"                        start sending
//   out "done <packets per device>" all packets sent; send times written to --sendlog
//   in  "quit"                      stop streaming and exit
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTextStream>
#include <QTimer>
#include <QWebSocket>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

double steadySeconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

QString command(const QString& id, const QString& value)
{
    QJsonObject object{{"type", "cmd"}, {"id", id}, {"value", value}};
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

void put24(QByteArray& packet, qint32 raw)
{
    const quint32 offset = quint32(raw + 0x800000) & 0xFFFFFF;
    packet.append(char(offset >> 16));
    packet.append(char(offset >> 8));
    packet.append(char(offset));
}

struct Config {
    QUrl url;
    int channels = 8;
    int sampleRate = 250;
    int samplesPerPacket = 10;
    double packetsPerSecond = 25;
    double seconds = 10;
    // Serials are this prefix and the device's index. Two generators that register within the
    // same second share a group, where one device type and serial names one device, so each
    // needs a prefix of its own.
    QString serialPrefix = QStringLiteral("B");
};

// One simulated phone with its device.
class Device : public QObject
{
public:
    Device(const Config& config, int index)
        : m_config(config), m_serial(config.serialPrefix + QString::number(index))
    {
        connect(&m_socket, &QWebSocket::connected, this, [this]() {
            // Without this, Nagle's algorithm holds back small frames until the hub's delayed
            // acknowledgement, and the generator rather than the hub limits the rate.
            if (auto* tcp = m_socket.findChild<QTcpSocket*>())
                tcp->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            else
                std::fprintf(stderr, "no TCP socket found to switch Nagle off\n");
            m_socket.sendTextMessage(
                command(QStringLiteral("r"), QStringLiteral("register_app/RQ/bench/") + m_serial));
        });
        connect(&m_socket, &QWebSocket::textMessageReceived, this, &Device::onText);
        m_socket.open(config.url);
    }

    bool ready() const { return !m_streamName.isEmpty(); }
    QString streamName() const { return m_streamName; }
    const std::vector<double>& sendTimes() const { return m_sendTimes; }
    qint64 packetsSent() const { return m_next; }

    // Sends every packet that is due by now; returns false once all are sent.
    bool sendDue(double elapsed)
    {
        const qint64 total = qint64(m_config.packetsPerSecond * m_config.seconds);
        const qint64 due = std::min(total, qint64(elapsed * m_config.packetsPerSecond) + 1);
        while (m_next < due) {
            m_sendTimes.push_back(steadySeconds());
            m_socket.sendTextMessage(packetMessage(m_next));
            ++m_next;
        }
        return m_next < total;
    }

    void stop()
    {
        QJsonObject stop{{"type", "native_data_stop/"}};
        m_socket.sendTextMessage(QString::fromUtf8(QJsonDocument(stop).toJson(QJsonDocument::Compact)));
        m_socket.flush();
    }

private:
    void onText(const QString& text)
    {
        const QJsonObject object = QJsonDocument::fromJson(text.toUtf8()).object();
        const QString type = object.value(QStringLiteral("type")).toString();
        const QString id = object.value(QStringLiteral("id")).toString();
        if (type == QLatin1String("result_ok") && id == QLatin1String("r")) {
            m_socket.sendTextMessage(command(
                QStringLiteral("i"), QStringLiteral("native_data_info/RQ/16/%1/%2/%3/24/1.0")
                                         .arg(m_config.samplesPerPacket)
                                         .arg(m_config.channels)
                                         .arg(m_config.sampleRate)));
        } else if (type == QLatin1String("result_ok") && id == QLatin1String("i")) {
            QJsonObject start{{"type", "native_data_start/"}};
            m_socket.sendTextMessage(
                QString::fromUtf8(QJsonDocument(start).toJson(QJsonDocument::Compact)));
        } else if (type == QLatin1String("LSL_Channel")) {
            // Devices registered within the same second share a group and hear each other's
            // streams announced; each keeps the EEG stream named after its own serial.
            const QString name = object.value(QStringLiteral("value")).toString();
            if (!name.startsWith(QLatin1String("MARK-"))
                && name.endsWith(QLatin1Char('-') + m_serial))
                m_streamName = name;
        } else if (type.startsWith(QLatin1String("result_fail"))) {
            std::fprintf(stderr, "refused: %s\n", qPrintable(text));
        }
    }

    // Channel 1 carries the packet index and channel 2 the sample index, so the reader can
    // match every pulled sample to its send time; the other channels carry a ramp.
    QString packetMessage(qint64 index) const
    {
        QByteArray packet;
        packet.reserve(3 + m_config.samplesPerPacket * m_config.channels * 3);
        const quint16 sequence = quint16(index + 1);
        packet.append(char(0x10));
        packet.append(char(sequence & 0xFF));
        packet.append(char(sequence >> 8));
        for (int k = 0; k < m_config.samplesPerPacket; ++k) {
            for (int c = 0; c < m_config.channels; ++c)
                put24(packet, c == 0 ? qint32(index % 8000000) : c == 1 ? k : c * 1000 + k);
        }
        QJsonObject object{{"type", "native_data/"},
                           {"value", QString::fromLatin1(packet.toBase64())}};
        return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    }

    Config m_config;
    QString m_serial;
    QWebSocket m_socket;
    QString m_streamName;
    std::vector<double> m_sendTimes;
    qint64 m_next = 0;
};

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOptions({{"url", "hub address", "url", "ws://127.0.0.1:13145"},
                       {"devices", "simulated devices", "n", "1"},
                       {"channels", "channels per sample", "n", "8"},
                       {"rate", "declared sample rate (Hz)", "hz", "250"},
                       {"spp", "samples per packet", "n", "10"},
                       {"pps", "packets per second per device", "n", "25"},
                       {"seconds", "sending time", "s", "10"},
                       {"sendlog", "file for the send times", "path", "sendlog.txt"},
                       {"serial-prefix", "serials are this and the device index", "text", "B"}});
    parser.process(app);
    Config config;
    config.url = QUrl(parser.value("url"));
    config.channels = parser.value("channels").toInt();
    config.sampleRate = parser.value("rate").toInt();
    config.samplesPerPacket = parser.value("spp").toInt();
    config.packetsPerSecond = parser.value("pps").toDouble();
    config.seconds = parser.value("seconds").toDouble();
    config.serialPrefix = parser.value("serial-prefix");
    const int deviceCount = parser.value("devices").toInt();
    const QString sendLog = parser.value("sendlog");

    std::vector<std::unique_ptr<Device>> devices;
    for (int i = 0; i < deviceCount; ++i)
        devices.push_back(std::make_unique<Device>(config, i));

    QTimer readiness;
    QTimer pacer;
    pacer.setTimerType(Qt::PreciseTimer);
    QElapsedTimer clock;

    std::thread input([&]() {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line == "go")
                QMetaObject::invokeMethod(&app, [&]() { clock.start(); pacer.start(1); });
            else if (line == "quit")
                break;
        }
        QMetaObject::invokeMethod(&app, [&]() {
            for (auto& device : devices)
                device->stop();
            QTimer::singleShot(200, &app, &QCoreApplication::quit);
        });
    });

    QObject::connect(&readiness, &QTimer::timeout, [&]() {
        for (auto& device : devices) {
            if (!device->ready())
                return;
        }
        readiness.stop();
        QString line = QStringLiteral("ready");
        for (auto& device : devices)
            line += QLatin1Char(' ') + device->streamName();
        std::printf("%s\n", qPrintable(line));
        std::fflush(stdout);
    });
    readiness.start(20);

    QObject::connect(&pacer, &QTimer::timeout, [&]() {
        const double elapsed = clock.nsecsElapsed() / 1e9;
        bool more = false;
        for (auto& device : devices)
            more = device->sendDue(elapsed) || more;
        if (more)
            return;
        pacer.stop();
        QFile file(sendLog);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            QTextStream out(&file);
            out.setRealNumberPrecision(17);
            for (size_t d = 0; d < devices.size(); ++d) {
                const auto& times = devices[d]->sendTimes();
                for (size_t i = 0; i < times.size(); ++i)
                    out << d << ' ' << i << ' ' << times[i] << '\n';
            }
        }
        std::printf("done %lld\n", static_cast<long long>(devices.front()->packetsSent()));
        std::fflush(stdout);
    });

    const int code = app.exec();
    input.join();
    return code;
}
