// Where one device packet's CPU goes, stage by stage, on the hub's own code, and the same for
// one relayed command. A 64-channel 1 kHz RQ device sends packets of 10 samples of 24 bits
// (2,560 Base64 characters), as native_loadgen sends them. Each stage is the CPU time of the
// thread that does it (clock_gettime per thread, /proc/self/task/<tid>/schedstat for threads
// the benchmark does not run itself), per packet; a stage measured as the difference of two
// setups says so. The floor is a bare liblsl outlet pushing the same chunk at the same pace to
// the same reader; the reader is a child process (this program with --reader) on another core.
//
// Run pinned, with liblsl kept on loopback:
//   LSLAPICFG=$PWD/tests/lsl_api.cfg taskset -c 1 build/bin/bench_stages [packets [quick]]
// Prints figures; checks nothing beyond that every packet arrived where it should.
#include "devices/datacontroller.h"
#include "devices/devicefamily.h"
#include "devices/devicestats.h"
#include "devices/devicestatsregistry.h"
#include "lsl/lslapi.h"
#include "lsl/lslbridge.h"
#include "relay/relaycore.h"
#include "relay/relaymessage.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <vector>

#include <dlfcn.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int channels = 64;
constexpr int sampleRate = 1000;
constexpr int samplesPerPacket = 10;
constexpr int passes = 5;

// --- clocks ---------------------------------------------------------------------------------

qint64 threadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// CPU nanoseconds of every thread of this process, by thread id.
std::map<int, qint64> taskCpuNs()
{
    std::map<int, qint64> cpu;
    const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& task : tasks) {
        QFile file(QStringLiteral("/proc/self/task/%1/schedstat").arg(task));
        if (file.open(QIODevice::ReadOnly))
            cpu[task.toInt()] = file.readAll().split(' ').value(0).toLongLong();
    }
    return cpu;
}

// Context switches (voluntary and forced) of every thread of this process, summed: each is a
// thread going to sleep or being put aside, so twice the wake-ups at most.
qint64 contextSwitches()
{
    qint64 switches = 0;
    const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& task : tasks) {
        QFile file(QStringLiteral("/proc/self/task/%1/status").arg(task));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (line.startsWith("voluntary_ctxt_switches") || line.startsWith("nonvoluntary_ctxt_switches"))
                switches += line.split(':').value(1).trimmed().toLongLong();
        }
    }
    return switches;
}

QString taskName(int tid)
{
    QFile file(QStringLiteral("/proc/self/task/%1/comm").arg(tid));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
}

void sleepUntil(const timespec& due)
{
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
}

timespec plusNs(timespec t, qint64 ns)
{
    t.tv_nsec += long(ns % 1000000000);
    t.tv_sec += time_t(ns / 1000000000);
    if (t.tv_nsec >= 1000000000) {
        t.tv_nsec -= 1000000000;
        ++t.tv_sec;
    }
    return t;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// --- packets as the load generator makes them ----------------------------------------------

void put24(QByteArray& packet, qint32 raw)
{
    const quint32 offset = quint32(raw + 0x800000) & 0xFFFFFF;
    packet.append(char(offset >> 16));
    packet.append(char(offset >> 8));
    packet.append(char(offset));
}

QByteArray rawPacket(qint64 index)
{
    QByteArray packet;
    const quint16 sequence = quint16(index + 1);
    packet.append(char(0x10));
    packet.append(char(sequence & 0xFF));
    packet.append(char(sequence >> 8));
    for (int k = 0; k < samplesPerPacket; ++k) {
        for (int c = 0; c < channels; ++c)
            put24(packet, c == 0 ? qint32(index % 8000000) : c == 1 ? k : c * 1000 + k);
    }
    return packet;
}

QString packetText(qint64 index)
{
    QJsonObject object{{"type", "native_data/"},
                       {"value", QString::fromLatin1(rawPacket(index).toBase64())}};
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

const QString infoCommand = QStringLiteral(
    R"({"id":"i","type":"cmd","value":"native_data_info/RQ/16/10/64/1000/24/1.0"})");

// Arrival times of a device at its nominal rate with a little jitter (the time base would see
// an impossible device if packets came as fast as the benchmark feeds them).
double g_arrival = 0.0;
double arrivalClock()
{
    return g_arrival;
}
void arrive(qint64 packet)
{
    g_arrival = 100.0 + 0.01 * double(packet + 1) + 0.0002 * double((packet * 7919) % 13);
}

struct NullSink : SampleSink {
    qint64 samples = 0;
    void takeBlock(const SampleBlock& block) override { samples += block.sampleCount(); }
};

// --- the reader: a child process that pulls one stream --------------------------------------

int readerMain(const QString& library, const QString& name)
{
    // On a core of its own where there is one.
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof(set), &set);
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    cpu_set_t others;
    CPU_ZERO(&others);
    for (long c = 0; c < cores; ++c)
        if (!CPU_ISSET(c, &set))
            CPU_SET(c, &others);
    if (CPU_COUNT(&others) > 0)
        sched_setaffinity(0, sizeof(others), &others);

    void* lib = dlopen(library.toLocal8Bit().constData(), RTLD_NOW);
    if (!lib)
        return 2;
    using Info = void*;
    auto resolve = reinterpret_cast<int (*)(Info*, unsigned, const char*, const char*, int, double)>(
        dlsym(lib, "lsl_resolve_byprop"));
    auto createInlet = reinterpret_cast<void* (*)(Info, int, int, int)>(dlsym(lib, "lsl_create_inlet"));
    auto openStream = reinterpret_cast<void (*)(void*, double, int*)>(dlsym(lib, "lsl_open_stream"));
    auto pullChunk = reinterpret_cast<unsigned long (*)(void*, float*, double*, unsigned long,
                                                        unsigned long, double, int*)>(
        dlsym(lib, "lsl_pull_chunk_f"));
    if (!resolve || !createInlet || !openStream || !pullChunk)
        return 3;
    Info info = nullptr;
    if (resolve(&info, 1, "name", name.toUtf8().constData(), 1, 10.0) < 1)
        return 4;
    void* inlet = createInlet(info, 360, 0, 1);
    int error = 0;
    openStream(inlet, 10.0, &error);
    std::printf("ready\n");
    std::fflush(stdout);
    std::vector<float> data(std::size_t(channels) * 4096);
    std::vector<double> stamps(4096);
    qint64 samples = 0;
    // Until two seconds pass without a sample.
    QElapsedTimer quiet;
    quiet.start();
    while (quiet.elapsed() < 2000) {
        const unsigned long values =
            pullChunk(inlet, data.data(), stamps.data(), data.size(), stamps.size(), 0.2, &error);
        if (values > 0) {
            samples += qint64(values) / channels;
            quiet.restart();
        }
    }
    std::printf("%lld\n", samples);
    return 0;
}

class Reader
{
public:
    Reader(const QString& library, const QString& name)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("--reader"), library, name});
        m_process.waitForReadyRead(15000);
        m_ready = m_process.readLine().trimmed() == "ready";
        QThread::msleep(300); // the outlet sees its consumer before data flows
    }
    bool ready() const { return m_ready; }
    qint64 finish()
    {
        m_process.waitForFinished(15000);
        return m_process.readAllStandardOutput().trimmed().toLongLong();
    }

private:
    QProcess m_process;
    bool m_ready = false;
};

// --- stages on the relay thread's side, fed as fast as they go ------------------------------

struct Figures {
    std::map<QString, std::vector<double>> runs; // ns per packet, one value per pass
    std::vector<QString> order;
    void note(const QString& name, double ns)
    {
        if (!runs.count(name))
            order.push_back(name);
        runs[name].push_back(ns);
    }
    double at(const QString& name) const
    {
        const auto found = runs.find(name);
        return found == runs.end() ? 0.0 : median(found->second);
    }
};

// ns of this thread's CPU per call of `step` over `count` calls.
double perCall(int count, const std::function<void(int)>& step)
{
    const qint64 before = threadCpuNs();
    for (int i = 0; i < count; ++i)
        step(i);
    return double(threadCpuNs() - before) / count;
}

enum class Setup { Nominal, DeviceClock, WithStats };

// A controller without bridge: decoding, stamping and (WithStats) the device's figures.
double controllerPass(Setup setup, const std::vector<QString>& values, DeviceStatsRegistry& registry)
{
    const DeviceFamily& family = *findDeviceFamily(QStringLiteral("RQ"));
    DataController controller(family);
    controller.setStampMode(setup == Setup::Nominal ? StampMode::Nominal : StampMode::DeviceClock);
    controller.setStampClock(&arrivalClock);
    std::shared_ptr<DeviceStats> stats;
    if (setup == Setup::WithStats) {
        stats = registry.add(QStringLiteral("A"), QStringLiteral("bench"), QStringLiteral("S"));
        controller.setStats(stats);
    }
    controller.setupStream(QStringLiteral("A"), QStringLiteral("bench"), QStringLiteral("S"));
    controller.setDataInfo(0x10, samplesPerPacket, channels, sampleRate, 24, 1.0, QString());
    controller.start();
    NullSink sink;
    controller.setSampleSink(&sink);
    const double ns = perCall(int(values.size()), [&](int i) {
        arrive(i);
        controller.onNativeData(values[std::size_t(i)]);
    });
    if (sink.samples != qint64(values.size()) * samplesPerPacket)
        std::fprintf(stderr, "decoding lost samples: %lld\n", sink.samples);
    if (stats)
        registry.retire(stats, 0);
    return ns;
}

// --- the whole path at a device's pace, every thread counted --------------------------------

struct PacedResult {
    double relay = 0.0;  // the thread that handles the text (ns per packet)
    double push = 0.0;   // the bridge's push thread
    double others = 0.0; // every other thread of the process (liblsl's)
    double switches = 0.0; // context switches of the process's threads, the benchmark's own pacing sleeps included
    qint64 received = 0;
};

// Threads whose CPU the benchmark itself spends (this one) are counted apart; `pushName` names
// the push thread by the start of its name.
PacedResult paced(int packets, qint64 gapNs, const std::function<void(int)>& send,
                  const std::function<void()>& drain, const QString& pushName)
{
    const int self = int(gettid());
    const std::map<int, qint64> before = taskCpuNs();
    const qint64 switchesBefore = contextSwitches();
    const qint64 relayBefore = threadCpuNs();
    qint64 relayNs = 0;
    timespec due{};
    clock_gettime(CLOCK_MONOTONIC, &due);
    for (int i = 0; i < packets; ++i) {
        due = plusNs(due, gapNs);
        sleepUntil(due);
        const qint64 t = threadCpuNs();
        send(i);
        relayNs += threadCpuNs() - t;
    }
    drain();
    Q_UNUSED(relayBefore)
    const std::map<int, qint64> after = taskCpuNs();
    PacedResult result;
    result.switches = double(contextSwitches() - switchesBefore) / packets;
    result.relay = double(relayNs) / packets;
    // liblsl's threads take the name of the thread that made them (the push thread made the
    // outlets), so the push thread is the oldest of that name.
    int pushTid = -1;
    for (const auto& entry : after) {
        if (!pushName.isEmpty() && entry.first != self && taskName(entry.first).startsWith(pushName)) {
            pushTid = entry.first;
            break;
        }
    }
    for (const auto& [tid, ns] : after) {
        if (tid == self)
            continue;
        const qint64 spent = ns - (before.count(tid) ? before.at(tid) : 0);
        (tid == pushTid ? result.push : result.others) += double(spent) / packets;
    }
    return result;
}

// The real relay core with one RQ member streaming through its real bridge; `consumer` adds a
// reader of the EEG stream.
PacedResult hubPaced(int packets, const std::vector<QString>& texts, bool consumer)
{
    DeviceStatsRegistry registry;
    RelayCore core;
    core.setDeviceStatsRegistry(&registry);
    QString streamName;
    QObject::connect(&core, &RelayCore::sendText, &core, [&](ClientId, const QString& text) {
        const QJsonObject object = QJsonDocument::fromJson(text.toUtf8()).object();
        const QString value = object.value(QStringLiteral("value")).toString();
        if (object.value(QStringLiteral("type")).toString() == QLatin1String("LSL_Channel")
            && !value.startsWith(QLatin1String("MARK-")))
            streamName = value;
    });
    const ClientId client = 1;
    core.clientConnected(client, QString());
    core.handleText(client, QStringLiteral(R"({"id":"r","type":"cmd","value":"register_app/RQ/bench/S%1"})")
                                .arg(consumer ? 1 : 0));
    core.handleText(client, infoCommand);
    core.handleText(client, QStringLiteral(R"({"type":"native_data_start/"})"));
    QElapsedTimer wait;
    wait.start();
    while (streamName.isEmpty() && wait.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (streamName.isEmpty()) {
        std::fprintf(stderr, "the bridge announced no stream\n");
        return {};
    }
    std::unique_ptr<Reader> reader;
    if (consumer) {
        reader = std::make_unique<Reader>(lslApi().libraryPath, streamName);
        if (!reader->ready())
            std::fprintf(stderr, "the reader found no stream\n");
        QThread::msleep(1200); // the push thread's consumer check sees it
    }
    PacedResult result = paced(
        packets, 10000000 / 10 /* 1 ms: every packet its own wake-up, 10x real time */,
        [&](int i) { core.handleText(client, texts[std::size_t(i) % texts.size()]); },
        [] { QThread::msleep(50); }, QStringLiteral("lsl_thread"));
    core.handleText(client, QStringLiteral(R"({"type":"native_data_stop/"})"));
    if (reader)
        result.received = reader->finish();
    core.clientDisconnected(client);
    return result;
}

// The floor: a bare outlet pushing the same chunk at the same pace to the same reader.
PacedResult floorPaced(int packets)
{
    const LslApi& lsl = lslApi();
    const QByteArray name = "bench-stages-floor-" + QByteArray::number(getpid());
    LslStreamInfo info =
        lsl.createStreamInfo(name.constData(), "EEG", channels, sampleRate, LslFormat::Float32, name.constData());
    LslOutlet outlet = lsl.openOutlet(info, 0, 360);
    Reader reader(lsl.libraryPath, QString::fromLatin1(name));
    std::vector<float> chunk(std::size_t(channels) * samplesPerPacket);
    std::vector<double> stamps(samplesPerPacket);
    for (std::size_t v = 0; v < chunk.size(); ++v)
        chunk[v] = float(v);
    PacedResult result = paced(
        packets, 1000000,
        [&](int i) {
            const double now = lsl.clock();
            for (int k = 0; k < samplesPerPacket; ++k)
                stamps[std::size_t(k)] = now + k / double(sampleRate);
            chunk[0] = float(i);
            lsl.pushFloatChunk(outlet, chunk.data(), channels, samplesPerPacket, stamps.data(), 1);
        },
        [] { QThread::msleep(50); }, QString());
    lsl.destroyOutlet(outlet);
    lsl.destroyStreamInfo(info);
    result.received = reader.finish();
    return result;
}

// --- the WebSocket side: frames received (and sent back) through real sockets ---------------

// A client in a thread of its own sends `texts` one at a time at `gapNs`; this thread's server
// socket receives them (and with `echo`, sends each back). Returns this thread's CPU per
// message: the socket's read, the frame, its text, the loop's wake-up (and the reply's frame and
// write).
double socketPass(const std::vector<QString>& texts, int messages, qint64 gapNs, bool echo)
{
    QWebSocketServer server(QStringLiteral("bench"), QWebSocketServer::NonSecureMode);
    server.listen(QHostAddress::LocalHost, 0);
    const quint16 port = server.serverPort();
    QThread clientThread;
    clientThread.start();
    QWebSocket* client = new QWebSocket;
    client->moveToThread(&clientThread);
    std::atomic<int> echoed{0};
    QObject::connect(client, &QWebSocket::textMessageReceived, client,
                     [&](const QString&) { echoed.fetch_add(1); });
    QMetaObject::invokeMethod(client, [client, port] {
        client->open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
    });
    QWebSocket* peer = nullptr;
    QElapsedTimer wait;
    wait.start();
    while (!peer && wait.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (server.hasPendingConnections())
            peer = server.nextPendingConnection();
    }
    int received = 0;
    QObject::connect(peer, &QWebSocket::textMessageReceived, peer, [&](const QString& text) {
        ++received;
        if (echo)
            peer->sendTextMessage(text);
    });
    // The client sends on a precise timer in its own thread.
    QTimer* pacer = new QTimer;
    pacer->setTimerType(Qt::PreciseTimer);
    pacer->setInterval(std::chrono::nanoseconds(gapNs) < std::chrono::milliseconds(1)
                           ? 1 : int(gapNs / 1000000));
    pacer->moveToThread(&clientThread);
    int sent = 0;
    QObject::connect(pacer, &QTimer::timeout, client, [&, pacer] {
        client->sendTextMessage(texts[std::size_t(sent) % texts.size()]);
        if (++sent == messages)
            pacer->stop();
    });
    // Wakes the loop now and then, so a lost message cannot hold it forever.
    QTimer watchdog;
    watchdog.start(200);
    const qint64 before = threadCpuNs();
    QMetaObject::invokeMethod(pacer, [pacer] { pacer->start(); });
    wait.restart();
    while (received < messages && wait.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double ns = double(threadCpuNs() - before) / qMax(1, received);
    QMetaObject::invokeMethod(client, [client, pacer] {
        delete pacer;
        client->close();
        delete client;
    }, Qt::BlockingQueuedConnection);
    clientThread.quit();
    clientThread.wait();
    delete peer;
    if (received != messages)
        std::fprintf(stderr, "socket pass: %d of %d messages\n", received, messages);
    return ns;
}

void print(const char* stage, double ns, const char* how)
{
    std::printf("  %-40s %9.0f ns  %s\n", stage, ns, how);
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc == 4 && QByteArray(argv[1]) == "--reader")
        return readerMain(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    QCoreApplication app(argc, argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    const int packets = argc > 1 ? std::atoi(argv[1]) : 3000;
    if (!lslApi().available) {
        std::fprintf(stderr, "liblsl missing: %s\n", qPrintable(lslApi().failure));
        return 1;
    }

    std::vector<QString> texts, values;
    for (int i = 0; i < packets; ++i) {
        texts.push_back(packetText(i));
        values.push_back(readRelayMessage(texts.back())->value);
    }
    const QString command =
        QStringLiteral(R"({"type":"cmd","id":"s1","target":"SB","target_type":"BT","value":"ping"})");
    const QString result = QStringLiteral(R"({"type":"result_ok","id":"s1","value":"pong"})");

    Figures f;
    DeviceStatsRegistry registry;
    for (int pass = 0; pass < passes; ++pass) {
        f.note("json", perCall(packets, [&](int i) {
            if (!readRelayMessage(texts[std::size_t(i)]))
                std::abort();
        }));
        f.note("base64", perCall(packets, [&](int i) {
            if (decodeNativePayload(values[std::size_t(i)]).isEmpty())
                std::abort();
        }));
        f.note("nominal", controllerPass(Setup::Nominal, values, registry));
        f.note("device clock", controllerPass(Setup::DeviceClock, values, registry));
        f.note("with stats", controllerPass(Setup::WithStats, values, registry));
        f.note("relay json", perCall(packets, [&](int i) {
            if (!readRelayMessage(i % 2 ? command : result))
                std::abort();
        }));
        f.note("relay reply", perCall(packets, [&](int i) {
            if (makeResultText(QString::number(i), true, QStringLiteral("pong")).isEmpty())
                std::abort();
        }));
    }
    // "quick": the relay thread's stages only, e.g. for callgrind's instruction counts.
    if (argc > 2 && QByteArray(argv[2]) == "quick") {
        std::printf("JSON %.0f, Base64 %.0f, decoding %.0f, time base %.0f, figures %.0f ns\n",
                    f.at("json"), f.at("base64"), f.at("nominal") - f.at("base64"),
                    f.at("device clock") - f.at("nominal"), f.at("with stats") - f.at("device clock"));
        return 0;
    }
    const int socketMessages = std::min(packets, 2000);
    std::vector<double> frames, relayFrames, echoFrames;
    std::vector<PacedResult> hubNo, hubYes, floors;
    for (int run = 0; run < 3; ++run) {
        frames.push_back(socketPass(texts, socketMessages, 1000000, false));
        relayFrames.push_back(socketPass({command}, socketMessages, 1000000, false));
        echoFrames.push_back(socketPass({command}, socketMessages, 1000000, true));
        hubNo.push_back(hubPaced(packets, texts, false));
        hubYes.push_back(hubPaced(packets, texts, true));
        floors.push_back(floorPaced(packets));
    }
    auto med = [](const std::vector<PacedResult>& runs, double PacedResult::*field) {
        std::vector<double> v;
        for (const PacedResult& r : runs)
            v.push_back(r.*field);
        return median(v);
    };

    std::printf("one packet: %d channels x %d samples, 24 bit, %d Base64 characters; "
                "median of %d passes of %d packets (3 runs for the paced rows)\n",
                channels, samplesPerPacket, int(values.front().size()), passes, packets);
    std::printf("relay thread, as fast as it goes:\n");
    print("frame + text + loop wake-up (socket)", median(frames),
          "real QWebSocket over loopback, 1 packet a ms, receiving thread's CPU");
    print("JSON", f.at("json"), "readRelayMessage");
    print("Base64", f.at("base64"), "decodeNativePayload");
    print("Base64 + sample decoding", f.at("nominal"), "controller, nominal stamps, no figures");
    print("time base", f.at("device clock") - f.at("nominal"), "device clock - nominal");
    print("figures, checks, trace", f.at("with stats") - f.at("device clock"),
          "with DeviceStats - without");
    const double relayNo = med(hubNo, &PacedResult::relay);
    const double pushNo = med(hubNo, &PacedResult::push);
    const double relayYes = med(hubYes, &PacedResult::relay);
    const double pushYes = med(hubYes, &PacedResult::push);
    std::printf("the real core and bridge, 1 packet a ms (a push thread that sleeps between "
                "packets):\n");
    print("relay thread, nobody reading", relayNo, "RelayCore::handleText, whole");
    print("push thread, nobody reading", pushNo, "its pass: wake-up, take, consumer checks");
    print("hand-off (+ pass without consumer)", relayNo + pushNo - f.at("json") - f.at("with stats"),
          "relay + push thread - JSON - controller");
    print("relay thread, one reader", relayYes, "");
    print("push thread, one reader", pushYes, "");
    print("liblsl push", relayYes + pushYes - relayNo - pushNo, "one reader - nobody reading");
    print("liblsl's threads, one reader", med(hubYes, &PacedResult::others), "its send thread");
    std::printf("  %-40s %9.2f     %s\n", "context switches per packet, nobody reading",
                med(hubNo, &PacedResult::switches), "every thread; the pacing sleep is 1");
    std::printf("  %-40s %9.2f\n", "context switches per packet, one reader",
                med(hubYes, &PacedResult::switches));
    std::printf("  %-40s %9.2f\n", "context switches per packet, floor",
                med(floors, &PacedResult::switches));
    const double hubTotal = median(frames) + relayYes + pushYes + med(hubYes, &PacedResult::others);
    print("hub, all of it", hubTotal, "socket + relay thread + push thread + liblsl threads");
    const double floorTotal = med(floors, &PacedResult::relay) + med(floors, &PacedResult::others);
    print("floor: bare outlet, same reader", floorTotal, "push_chunk + liblsl threads");
    std::printf("  hub / floor %.2f; samples read: hub %lld, floor %lld of %lld each\n",
                hubTotal / floorTotal, hubYes.back().received, floors.back().received,
                qint64(packets) * samplesPerPacket);
    std::printf("one relayed command (about 80 bytes):\n");
    print("frame + text + loop wake-up (socket)", median(relayFrames), "receiving thread's CPU");
    print("+ the frame sent back", median(echoFrames) - median(relayFrames), "echo - receive");
    print("JSON", f.at("relay json"), "readRelayMessage");
    print("a reply's text", f.at("relay reply"), "makeResultText");
    return 0;
}
