// Decoding cost of both device families: packets through onNativeData (Base64 included) and
// through processPacket on raw bytes, with the heap allocations counted while they run; each
// case stamped at the nominal rate and by the device-clock time base, in the same run.
// Prints figures; checks nothing. The allocation count relies on glibc's __libc_malloc.
#include "devices/datacontroller.h"
#include "lsl/sampleblock.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<long> g_allocations{0};

// Arrival times as a device at its nominal rate would make them, packet by packet, with a
// little link jitter: packets here come far faster than real time, and the time base would
// otherwise see an impossible device.
double g_arrival = 0.0;
double arrivalClock()
{
    return g_arrival;
}

// Counts the samples handed over, as cheaply as a sink can.
struct CountingSink : SampleSink {
    long samples = 0;
    void takeBlock(const SampleBlock& block) override { samples += block.sampleCount(); }
};

struct Case {
    const char* name;
    bool kzrt;
    int channels;
    int samplesPerPacket;
    int bits;
};

QByteArray makePacket(quint8 typeCode, quint16 seq, int bytes)
{
    QByteArray packet(3 + bytes, '\0');
    packet[0] = char(typeCode);
    packet[1] = char(seq & 0xFF);
    packet[2] = char(seq >> 8);
    for (int i = 3; i < packet.size(); ++i)
        packet[i] = char(i * 37);
    return packet;
}

void run(const Case& c, int packets, StampMode mode)
{
    const DeviceFamily& family = *findDeviceFamily(QLatin1String(c.kzrt ? "KZRT" : "RQ"));
    auto* controller = new DataController(family);
    controller->setStampMode(mode);
    controller->setStampClock(&arrivalClock);
    const double packetSeconds = double(c.samplesPerPacket) / 1000.0;
    auto arrive = [packetSeconds](int packet) {
        g_arrival = 100.0 + packetSeconds * (packet + 1) + 0.0002 * ((packet * 7919) % 13);
    };
    const qint32 typeCode = family.typeCode;
    controller->setDataInfo(typeCode, c.samplesPerPacket, c.channels, 1000, c.bits, 0.5,
                            QString());
    CountingSink sink;
    long& samples = sink.samples;
    controller->setSampleSink(&sink);

    const int bytes = c.samplesPerPacket * c.channels * c.bits / 8;
    QVector<QString> payloads;
    QVector<QByteArray> raw;
    for (int i = 0; i < packets; ++i) {
        raw.append(makePacket(typeCode, quint16(i + 1), bytes));
        payloads.append(QString::fromLatin1(raw.last().toBase64()));
    }

    QElapsedTimer timer;
    long allocations = g_allocations.load();
    timer.start();
    for (int i = 0; i < payloads.size(); ++i) {
        arrive(i);
        controller->onNativeData(payloads[i]);
    }
    const qint64 nativeNs = timer.nsecsElapsed();
    const long nativeAllocations = g_allocations.load() - allocations;
    const long nativeSamples = samples;

    controller->resetCounters();
    samples = 0;
    allocations = g_allocations.load();
    timer.restart();
    for (int i = 0; i < raw.size(); ++i) {
        arrive(packets + i);
        controller->processPacket(raw[i]);
    }
    const qint64 packetNs = timer.nsecsElapsed();
    const long packetAllocations = g_allocations.load() - allocations;

    std::printf("%-28s %-8s %7d packets %8ld samples | onNativeData %7.1f ns/sample %5.2f "
                "allocs/packet | processPacket %7.1f ns/sample %ld allocs\n",
                c.name, mode == StampMode::Nominal ? "nominal" : "device", packets, nativeSamples, double(nativeNs) / double(qMax(1L, nativeSamples)),
                double(nativeAllocations) / packets, double(packetNs) / double(qMax(1L, samples)),
                packetAllocations);
    delete controller;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

// Every heap allocation of the process, Qt's containers included, passes through these (glibc).
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);

void* malloc(std::size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}

void* realloc(void* p, std::size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, size);
}
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int packets = argc > 1 ? std::atoi(argv[1]) : 50000;
    const Case cases[] = {
        {"RQ 8 ch 24 bit 10/packet", false, 8, 10, 24},
        {"RQ 32 ch 24 bit 4/packet", false, 32, 4, 24},
        {"RQ 64 ch 16 bit 1/packet", false, 64, 1, 16},
        {"KZRT 8 ch 8/packet", true, 8, 8, 16},
        {"KZRT 3 ch 21/packet", true, 3, 21, 16},
    };
    for (const Case& c : cases) {
        run(c, packets, StampMode::Nominal);
        run(c, packets, StampMode::DeviceClock);
    }
    return 0;
}
