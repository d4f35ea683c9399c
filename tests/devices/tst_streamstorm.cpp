// Hundreds of stream starts and stops on live devices, members leaving mid-stream, while one
// steady device streams to a real LSL inlet: the steady stream stays exact, and at the end no
// push thread and no outlet is left.
#include "bridgerecorder.h"
#include "lsl/lslapi.h"
#include "lsl/pushthreads.h"

#include <QLibrary>
#include <QSignalSpy>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

// The inlet side of liblsl, which the hub itself never uses.
struct Inlets {
    struct InletTag;
    using Inlet = InletTag*;
    int32_t (*resolveByProp)(LslStreamInfo* buffer, uint32_t elements, const char* prop,
                             const char* value, int32_t minimum, double timeout) = nullptr;
    Inlet (*create)(LslStreamInfo info, int32_t maxBuflen, int32_t maxChunklen,
                    int32_t recover) = nullptr;
    void (*open)(Inlet inlet, double timeout, int32_t* ec) = nullptr;
    double (*pull)(Inlet inlet, float* buffer, int32_t elements, double timeout,
                   int32_t* ec) = nullptr;
    void (*destroy)(Inlet inlet) = nullptr;
    void (*destroyInfo)(LslStreamInfo info) = nullptr;

    bool load()
    {
        QLibrary library(lslApi().libraryPath);
        if (!library.load())
            return false;
        auto bind = [&library](auto& slot, const char* name) {
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(library.resolve(name));
            return slot != nullptr;
        };
        return bind(resolveByProp, "lsl_resolve_byprop") && bind(create, "lsl_create_inlet")
               && bind(open, "lsl_open_stream") && bind(pull, "lsl_pull_sample_f")
               && bind(destroy, "lsl_destroy_inlet")
               && bind(destroyInfo, "lsl_destroy_streaminfo");
    }
    // How many streams with this source id answer a query now.
    int visible(const QString& sourceId, double timeout)
    {
        LslStreamInfo found[16] = {};
        const int n = resolveByProp(found, 16, "source_id", sourceId.toUtf8().constData(), 16,
                                    timeout);
        for (int i = 0; i < n; ++i)
            destroyInfo(found[i]);
        return n;
    }
};

constexpr int channels = 4;
constexpr int samplesPerPacket = 10;

// An RQ packet of 16-bit values: sample k, channel c holds first + k * channels + c.
QString packet(quint16 seq, int first)
{
    QByteArray bytes;
    bytes.append(char(0x10));
    bytes.append(char(seq & 0xFF));
    bytes.append(char(seq >> 8));
    for (int v = 0; v < samplesPerPacket * channels; ++v) {
        const qint16 raw = qint16(first + v);
        bytes.append(char(raw & 0xFF));
        bytes.append(char((raw >> 8) & 0xFF));
    }
    return QString::fromLatin1(bytes.toBase64());
}

// One streaming member: a controller set up for 4 channels at 1 kHz, and its packet counter.
struct Member {
    std::unique_ptr<DataController> controller;
    quint16 seq = 0;

    Member(const QString& appId, const QString& serial)
        : controller(new DataController(familyNamed("RQ"), std::make_unique<LslBridge>()))
    {
        controller->setupStream(appId, QStringLiteral("storm"), serial);
        controller->setDataInfo(16, samplesPerPacket, channels, 1000, 16, 1.0, QString());
    }
    void start()
    {
        controller->start();
        seq = 0;
    }
    void send(int first) { controller->onNativeData(packet(++seq, first)); }
};

} // namespace

class TestStreamStorm : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void stormLeavesNothingBehind();
};

void TestStreamStorm::stormLeavesNothingBehind()
{
    Inlets lsl;
    QVERIFY2(lslApi().available && lsl.load(), "liblsl with inlets is needed");
    const QString pid = QString::number(QCoreApplication::applicationPid());

    // The steady device and its inlet; probes (value -1) until the inlet takes samples. Its
    // packets come far faster than a device could take them, so it is stamped at the nominal
    // rate, where its 1 ms time line shows exactly.
    const QString steadySerial = QStringLiteral("steady-") + pid;
    Member steady(QStringLiteral("RQ_S"), steadySerial);
    steady.controller->setStampMode(StampMode::Nominal);
    QSignalSpy opened(steady.controller->bridge(), &LslBridge::streamOpened);
    steady.start();
    QTRY_COMPARE(opened.count(), 2);
    QCOMPARE(opened.at(0).at(0).toString(), QStringLiteral("RQ_S"));
    QCOMPARE(opened.at(0).at(1).toString(), QStringLiteral("EEG-RQ_S-storm-") + steadySerial);
    LslStreamInfo info = nullptr;
    QCOMPARE(lsl.resolveByProp(&info, 1, "name",
                               opened.at(0).at(1).toString().toUtf8().constData(), 1, 10.0),
             1);
    Inlets::Inlet inlet = lsl.create(info, 360, 0, 1);
    lsl.destroyInfo(info);
    int32_t ec = 0;
    lsl.open(inlet, 10.0, &ec);
    QCOMPARE(ec, 0);
    float sample[channels] = {};
    bool connected = false;
    for (int i = 0; i < 500 && !connected; ++i) {
        steady.send(-100);
        QCoreApplication::processEvents();
        while (lsl.pull(inlet, sample, channels, 0.01, &ec) != 0.0)
            connected = true;
    }
    QVERIFY(connected);

    // The storm: 8 members started and stopped over and over with packets in between, one of
    // them leaving mid-stream (and a new one joining) every round.
    std::vector<std::unique_ptr<Member>> members;
    int joined = 0;
    auto join = [&] {
        members.push_back(std::make_unique<Member>(
            QStringLiteral("RQ_X"), QStringLiteral("storm-%1-%2").arg(pid).arg(joined++)));
    };
    for (int i = 0; i < 8; ++i)
        join();
    // The steady stream's samples as the inlet gets them. Probes sent before the inlet took
    // the first one may still arrive: however many a slow machine left in flight, they are
    // not counted.
    QList<QList<float>> received;
    std::vector<double> times;
    auto pullSteady = [&](double timeout) {
        const double stamp = lsl.pull(inlet, sample, channels, timeout, &ec);
        if (stamp != 0.0 && sample[0] >= 0) {
            received << QList<float>(sample, sample + channels);
            times.push_back(stamp);
        }
        return stamp != 0.0;
    };
    const int rounds = 40;
    int pairs = 0;
    for (int round = 0; round < rounds; ++round) {
        for (auto& member : members) {
            member->start();
            member->send(round);
            member->controller->stop();
            member->send(round); // refused by the stopped bridge
            member->start();
            member->send(round);
            member->controller->stop();
            pairs += 2;
        }
        // A member leaves while its stream runs, and another joins.
        members[std::size_t(round % 8)]->start();
        members[std::size_t(round % 8)]->send(round);
        members.erase(members.begin() + round % 8);
        join();

        steady.send(round * samplesPerPacket * channels);
        QCoreApplication::processEvents();
        while (pullSteady(0.0)) {
        }
    }
    while (received.size() < rounds * samplesPerPacket && pullSteady(10.0)) {
    }
    QVERIFY(pairs >= 600);

    // The steady stream is exact: every value, in order, each stamp on the device's 1 ms time
    // line.
    QCOMPARE(received.size(), rounds * samplesPerPacket);
    for (int i = 0; i < received.size(); ++i) {
        QList<float> expected;
        for (int c = 0; c < channels; ++c)
            expected << float(i * channels + c);
        QCOMPARE(received.at(i), expected);
    }
    for (std::size_t i = 1; i < times.size(); ++i)
        QVERIFY2(qAbs(times[i] - times[i - 1] - 0.001) < 1e-7, qPrintable(QString::number(i)));
    lsl.destroy(inlet);

    // Everyone leaves: no push thread and no stream is left.
    steady.controller->stop();
    members.clear();
    steady.controller.reset();
    QTRY_COMPARE_WITH_TIMEOUT(PushThreads::live(), 0, 30000);
    QCOMPARE(lsl.visible(steadySerial, 1.0), 0);
    QCOMPARE(lsl.visible(QStringLiteral("storm-%1-0").arg(pid), 0.2), 0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QTEST_GUILESS_MAIN(TestStreamStorm)
#include "tst_streamstorm.moc"
