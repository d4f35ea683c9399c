/*
 * Fills a ChannelInfo for one table row: the sample rate is fixed at 250, and a filter value the
 * caller leaves out stays at -1.0.
 */
#pragma once

#include "lsl/deviceinfo.h"

// A channel description for the stream description tables.
inline ChannelInfo makeChannel(int type, const QString& label, const QString& unit,
                               double notch = -1.0, double highpass = -1.0, double lowpass = -1.0)
{
    ChannelInfo channel;
    channel.type = type;
    channel.label = label;
    channel.unit = unit;
    channel.sampleRate = 250;
    channel.notch = notch;
    channel.highpass = highpass;
    channel.lowpass = lowpass;
    return channel;
}
