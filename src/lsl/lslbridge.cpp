#include "lsl/lslbridge.h"

#include "lsl/lslapi.h"
#include "lsl/pushthreads.h"

#include <QDebug>
#include <QThread>

#include <algorithm>

namespace {

void logOverflows(int dropped, const char* text)
{
    for (int i = 0; i < dropped; ++i)
        qDebug() << text;
}

} // namespace

LslBridge::LslBridge(QObject* parent) : LslBridge(lslApi(), parent) {}

LslBridge::LslBridge(const LslApi& api, QObject* parent) : OutletOwner(parent), m_api(&api) {}

LslBridge::~LslBridge()
{
    close();
}

bool LslBridge::start(const DeviceInfo& info)
{
    if (m_run)
        return true;
    auto run = std::make_shared<DeviceRun>(*m_api, link(), info, m_tap, m_idleConsumerRefresh);
    if (!startThread(run, QStringLiteral("lsl_thread_") + info.serial, QThread::HighPriority)) {
        qDebug() << "lsl push thread could not be started";
        return false;
    }
    m_run = std::move(run);
    m_eegChannels = info.eegChannelCount;
    m_imuChannels = info.imuChannelCount;
    return true;
}

bool LslBridge::startOrUpdate(const DeviceInfo& info)
{
    if (!m_run)
        return start(info);
    m_run->update(info);
    m_eegChannels = info.eegChannelCount;
    m_imuChannels = info.imuChannelCount;
    return true;
}

void LslBridge::close()
{
    if (!m_run)
        return;
    m_run->requestStop();
    m_run.reset();
    qDebug() << "try close LslBridge";
}

bool LslBridge::buffersEmpty() const
{
    return !m_run || m_run->buffersEmpty();
}

double LslBridge::clock() const
{
    return m_api->clock();
}

void LslBridge::takeBlock(const SampleBlock& block)
{
    // An unstamped block is stamped here: clock offset + device time. A sample at time 0.0 (a
    // stream's first) anchors the offset to the LSL clock, also while no run is current.
    if (!block.stamped) {
        const auto zero = std::find(block.times.begin(), block.times.end(), 0.0);
        if (zero != block.times.end())
            m_clockOffset = m_api->clock();
    }
    for (const SampleBlock::Marker& marker : block.markers)
        qDebug() << "add event" << marker.time << " " << marker.text;
    if (!m_run)
        return;

    const int channels = std::clamp(m_eegChannels, 0, EegEmgSample::maxChannels);
    const int given = std::min(channels, block.channelCount);
    m_eegRecords.resize(std::size_t(block.sampleCount()));
    for (int i = 0; i < block.sampleCount(); ++i) {
        EegEmgSample& record = m_eegRecords[std::size_t(i)];
        const float* values = block.sampleValues(i);
        std::copy(values, values + given, record.values);
        std::fill(record.values + given, record.values + EegEmgSample::maxChannels, 0.0f);
        record.stamp = block.stamped ? block.stamps[std::size_t(i)]
                                     : m_clockOffset + block.times[std::size_t(i)] / 1000.0;
    }
    if (!m_eegRecords.empty())
        logOverflows(m_run->appendEeg(m_eegRecords), "lsl ads buffer overflow!");

    m_markerRecords.clear();
    for (const SampleBlock::Marker& marker : block.markers) {
        if (!marker.text.isEmpty())
            m_markerRecords.push_back(MarkerSample{
                marker.text, block.stamped ? marker.stamp : m_clockOffset + marker.time / 1000.0});
    }
    if (!m_markerRecords.empty())
        logOverflows(m_run->appendMarkers(m_markerRecords), "lsl mark buffer overflow!");
}

void LslBridge::takeImuSample(int kind, double time, const double* values, int count)
{
    if (kind != 1 || !m_run)
        return;
    ImuSample record;
    const int given = std::min({std::max(m_imuChannels, 0), ImuSample::maxChannels, count});
    for (int i = 0; i < given; ++i)
        record.values[i] = float(values[i]);
    record.stamp = m_clockOffset + time / 1000.0;
    logOverflows(m_run->appendImu(std::move(record)), "lsl imu buffer overflow!");
}
