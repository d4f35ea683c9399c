/*
 * Turns the decoder's sample blocks into fixed-size records and hands them to the current run,
 * whose own thread publishes them. A set m_run is what makes the bridge running: start sets it
 * once the thread is up, close clears it, and takeBlock drops samples while it is null. The
 * channel count is kept beside it and follows each new description.
 */
#include "lsl/lslbridge.h"

#include "lsl/lslapi.h"
#include "lsl/pushthreads.h"

#include <QDebug>
#include <QThread>

#include <algorithm>

namespace {

void logOverflows(int dropped, const char* text)
{
    // `dropped` is a count, so three lost records give three lines.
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
    // The tap and the refresh interval are passed in here, so later changes to them reach only the
    // next run. m_run is set after the thread has started; a failed start leaves it null and can
    // be tried again.
    auto run = std::make_shared<DeviceRun>(*m_api, link(), info, m_tap, m_idleConsumerRefresh);
    if (!startThread(run, QStringLiteral("lsl_thread_") + info.serial, QThread::HighPriority)) {
        qDebug() << "lsl push thread could not be started";
        return false;
    }
    m_run = std::move(run);
    m_eegChannels = info.eegChannelCount;
    return true;
}

bool LslBridge::startOrUpdate(const DeviceInfo& info)
{
    if (!m_run)
        return start(info);
    m_run->update(info);
    m_eegChannels = info.eegChannelCount;
    return true;
}

void LslBridge::close()
{
    if (!m_run)
        return;
    // The stop request has to come before the reset, which gives up the bridge's only way to reach
    // the run.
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
    // Markers are logged even when no run takes them.
    for (const SampleBlock::Marker& marker : block.markers)
        qDebug() << "add event" << marker.time << " " << marker.text;
    if (!m_run)
        return;

    // With 8 described channels, a block of 6 fills 6 values and zeroes the rest, while a block of
    // 10 gives its first 8. The clamp keeps the copy inside the record's array, and the zeroing
    // matters because the records are reused and still hold the previous block's values.
    const int channels = std::clamp(m_eegChannels, 0, EegEmgSample::maxChannels);
    const int given = std::min(channels, block.channelCount);
    m_eegRecords.resize(std::size_t(block.sampleCount()));
    for (int i = 0; i < block.sampleCount(); ++i) {
        EegEmgSample& record = m_eegRecords[std::size_t(i)];
        const float* values = block.sampleValues(i);
        std::copy(values, values + given, record.values);
        std::fill(record.values + given, record.values + EegEmgSample::maxChannels, 0.0f);
        record.stamp = block.stamps[std::size_t(i)];
    }
    if (!m_eegRecords.empty())
        logOverflows(m_run->appendEeg(m_eegRecords), "lsl ads buffer overflow!");

    m_markerRecords.clear();
    for (const SampleBlock::Marker& marker : block.markers) {
        // Markers without text are logged above but not sent.
        if (!marker.text.isEmpty())
            m_markerRecords.push_back(MarkerSample{marker.text, marker.stamp});
    }
    if (!m_markerRecords.empty())
        logOverflows(m_run->appendMarkers(m_markerRecords), "lsl mark buffer overflow!");
}
