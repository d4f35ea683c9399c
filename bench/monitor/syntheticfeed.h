#pragma once

// Synthetic devices for the monitor's benchmark and preview: EEG-like signals fed into a
// DeviceStatsRegistry at real-time pace from a thread of their own, in packets, the way the
// relay thread will feed it.
#include "devices/devicestatsregistry.h"

#include <QElapsedTimer>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <deque>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

struct SyntheticDevice {
    QString appId;
    QString model;
    QString serial;
    int channels = 8;
    int rate = 250;
    int samplesPerPacket = 10;
    // Packets whose number is listed here are lost: the next one reports them, zero-filled.
    std::vector<qint64> lostPackets;
};

// Feeds every device's packets as they fall due. Lives in its own thread (SyntheticFeedThread).
class SyntheticFeed : public QObject
{
public:
    SyntheticFeed(DeviceStatsRegistry& registry, const std::vector<SyntheticDevice>& devices)
    {
        for (const SyntheticDevice& device : devices) {
            m_devices.emplace_back();
            Running& running = m_devices.back();
            running.device = device;
            running.stats = registry.add(device.appId, device.model, device.serial);
            QStringList labels;
            for (int c = 0; c < device.channels; ++c)
                labels << QStringLiteral("Ch%1").arg(c + 1);
            running.stats->describe(device.channels, device.rate, labels);
            running.stats->beginRun(monitorClockMs());
            const QString name = QStringLiteral("EEG-%1-%2-%3")
                                     .arg(device.appId, device.model, device.serial);
            running.stats->addStream(name);
            running.stats->addStream(QStringLiteral("MARK-") + name);
            // One second of signal, computed once and played in a loop, so that feeding costs
            // what the collector costs and not what sin() does.
            running.signal.resize(std::size_t(device.channels * device.rate));
            for (int s = 0; s < device.rate; ++s) {
                const double t = double(s) / device.rate;
                for (int c = 0; c < device.channels; ++c) {
                    // Alpha and slower waves of different strength per channel, plus noise.
                    running.signal[std::size_t(s * device.channels + c)] =
                        (20.0 + 3 * c) * std::sin(2 * M_PI * 10.0 * t + c)
                        + 12.0 * std::sin(2 * M_PI * (1.0 + c % 4) * t) + m_noise(m_random);
                }
            }
        }
    }

    void start()
    {
        m_clock.start();
        m_timer = new QTimer(this);
        m_timer->setTimerType(Qt::PreciseTimer);
        m_timer->setInterval(5);
        QObject::connect(m_timer, &QTimer::timeout, this, &SyntheticFeed::tick);
        m_timer->start();
    }

    std::shared_ptr<DeviceStats> stats(int index) const { return m_devices.at(index).stats; }
    // The device's client went away: it sends nothing more. Any thread.
    void leave(int index) { m_devices.at(index).left = true; }

private:
    struct Running {
        SyntheticDevice device;
        std::shared_ptr<DeviceStats> stats;
        qint64 packets = 0; // packets accounted for, received and lost
        qint64 sample = 0;
        SampleBlock block;          // reused for every packet
        std::vector<double> signal; // one second, sample after sample
        std::atomic<bool> left{false};
    };

    void tick()
    {
        const qint64 elapsedMs = m_clock.elapsed();
        const qint64 now = monitorClockMs();
        for (Running& r : m_devices) {
            if (r.left)
                continue;
            const qint64 due =
                elapsedMs * r.device.rate / (1000 * qint64(r.device.samplesPerPacket));
            while (r.packets < due)
                sendPacket(r, now);
        }
    }

    void sendPacket(Running& r, qint64 now)
    {
        const SyntheticDevice& d = r.device;
        int lost = 0;
        while (isLost(d, r.packets + lost))
            ++lost;
        if (lost > 0) {
            // The zero fill as the decoder hands it over: one block between its markers.
            r.block.reset(d.channels);
            r.block.addMarker(0.0, QStringLiteral("data lost"), 0.0, MarkerKind::Loss);
            for (int i = 0; i < lost * d.samplesPerPacket; ++i)
                r.block.addSample(0.0, 0.0);
            r.block.addMarker(0.0, QStringLiteral("data recover"), 0.0);
            r.stats->onBlock(r.block);
            r.packets += lost;
            r.sample += qint64(lost) * d.samplesPerPacket;
        }
        r.block.reset(d.channels);
        for (int s = 0; s < d.samplesPerPacket; ++s) {
            const std::size_t from = std::size_t((r.sample + s) % d.rate) * std::size_t(d.channels);
            std::copy_n(r.signal.begin() + std::ptrdiff_t(from), d.channels,
                        r.block.addSample(0.0, 0.0));
        }
        r.stats->onPacket(d.samplesPerPacket, lost, lost * d.samplesPerPacket, now);
        r.stats->onBlock(r.block);
        r.packets += 1;
        r.sample += d.samplesPerPacket;
    }

    static bool isLost(const SyntheticDevice& d, qint64 packet)
    {
        return std::find(d.lostPackets.begin(), d.lostPackets.end(), packet)
               != d.lostPackets.end();
    }

    std::deque<Running> m_devices;
    QElapsedTimer m_clock;
    QTimer* m_timer = nullptr;
    std::mt19937 m_random{42};
    std::normal_distribution<double> m_noise{0.0, 4.0};
};

// Runs a SyntheticFeed in a thread of its own; stops and joins it when destroyed.
class SyntheticFeedThread
{
public:
    SyntheticFeedThread(DeviceStatsRegistry& registry, const std::vector<SyntheticDevice>& devices)
        : m_feed(new SyntheticFeed(registry, devices))
    {
        m_feed->moveToThread(&m_thread);
        QObject::connect(&m_thread, &QThread::started, m_feed, &SyntheticFeed::start);
        QObject::connect(&m_thread, &QThread::finished, m_feed, &QObject::deleteLater);
        m_thread.start();
    }
    ~SyntheticFeedThread()
    {
        m_thread.quit();
        m_thread.wait();
    }

    SyntheticFeed* feed() const { return m_feed; }

private:
    QThread m_thread;
    SyntheticFeed* m_feed;
};
