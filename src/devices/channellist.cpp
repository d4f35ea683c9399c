/*
 * Turns a client's channel text into names and builds the per-channel descriptions from them,
 * falling back to numbered labels where the names run short.
 */
#include "devices/channellist.h"

QStringList splitChannelNames(const QString& channelNames)
{
    // Splitting an empty text with KeepEmptyParts would give one empty name, leaving the first
    // channel's label blank instead of "Channel_1".
    if (channelNames.isEmpty())
        return {};
    return channelNames.split(QLatin1Char('|'), Qt::KeepEmptyParts);
}

QList<ChannelInfo> buildChannelList(int count, int kind, int sampleRate,
                                    const QStringList& names)
{
    QList<ChannelInfo> channels;
    for (int i = 0; i < count; ++i) {
        ChannelInfo channel;
        channel.type = kind;
        channel.label = i < names.size() ? names.at(i)
                                         : QStringLiteral("Channel_") + QString::number(i + 1);
        channel.unit = QStringLiteral("uV");
        channel.sampleRate = sampleRate;
        channel.notch = 50.0;
        channel.highpass = 0.1;
        channel.lowpass = -1.0;
        channels.append(channel);
    }
    return channels;
}
