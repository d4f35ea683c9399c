/*
 * Turns a device's description into liblsl stream infos and wraps the outlets opened from them.
 * buildStreamInfos checks the EEG channel count before creating anything, then makes both infos
 * through createStreamInfo, which hangs the metadata tree under each. StreamOutlet::open reads the
 * info it is given, so the info must still exist at that call.
 */
#include "lsl/lslstreams.h"

#include "lsl/samplerecords.h"

namespace {

void appendMetadata(const LslApi& api, LslXml parent, const QList<MetaElement>& elements)
{
    // A value element becomes a name and text leaf, its children unvisited; another element
    // becomes a node that the recursion fills, in list order.
    for (const MetaElement& element : elements) {
        const QByteArray name = element.name.toUtf8();
        if (element.isValue) {
            api.appendChildValue(parent, name.constData(), element.value.toUtf8().constData());
        } else {
            appendMetadata(api, api.appendChild(parent, name.constData()), element.children);
        }
    }
}

bool fitsRecord(const StreamDescription& description, int maxChannels, QString* error)
{
    // The limit itself fits: with maxChannels 8, 8 channels pass and 9 are refused.
    if (description.channelCount <= maxChannels)
        return true;
    if (error)
        *error = QStringLiteral("lsl stream %1 not created: %2 channels, at most %3")
                     .arg(description.name)
                     .arg(description.channelCount)
                     .arg(maxChannels);
    return false;
}

} // namespace

void StreamInfoSet::release()
{
    for (LslStreamInfo* info : {&markers, &eeg}) {
        // Nulling each handle makes a repeated release harmless; buildStreamInfos and the
        // destructor both call it.
        if (*info)
            m_api.destroyStreamInfo(*info);
        *info = nullptr;
    }
}

void StreamOutlet::open(LslStreamInfo info)
{
    close();
    handle = m_api.openOutlet(info, 0, 360);
    // Read from the info, not the outlet, so both values are set even if opening gave null; isOpen
    // tells the difference.
    channelCount = m_api.getChannelCount(info);
    nominalRate = m_api.getNominalRate(info);
}

void StreamOutlet::close()
{
    if (handle)
        m_api.destroyOutlet(handle);
    handle = nullptr;
}

LslStreamInfo createStreamInfo(const LslApi& api, const StreamDescription& description,
                               QString* error)
{
    const LslStreamInfo info = api.createStreamInfo(
        description.name.toUtf8().constData(), description.type.toUtf8().constData(),
        description.channelCount, description.nominalRate, description.channelFormat,
        description.sourceId.toUtf8().constData());
    if (!info) {
        if (error)
            *error = QStringLiteral("lsl stream %1 not created: %2")
                         .arg(description.name, api.lastErrorText());
        return nullptr;
    }
    appendMetadata(api, api.getDesc(info), description.desc);
    return info;
}

bool buildStreamInfos(const LslApi& api, const DeviceInfo& info, StreamInfoSet& infos,
                      QString* error)
{
    infos.release();
    const StreamDescriptions streams = describeStreams(info);
    if (!fitsRecord(streams.eeg, EegEmgSample::maxChannels, error))
        return false;

    infos.markers = createStreamInfo(api, streams.markers, error);
    // Skipped when the markers failed, so the error keeps their reason.
    if (infos.markers)
        infos.eeg = createStreamInfo(api, streams.eeg, error);
    if (!infos.markers || !infos.eeg) {
        infos.release();
        return false;
    }
    return true;
}
