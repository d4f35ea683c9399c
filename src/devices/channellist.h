#pragma once

#include "lsl/deviceinfo.h"

#include <QList>
#include <QString>
#include <QStringList>

// Channel names as a client sends them: split at every "|", empty parts kept (A||C is three
// names); an empty text gives no names.
QStringList splitChannelNames(const QString& channelNames);

// count channel descriptions of one kind, in channel order. Channel i takes the i-th name when
// there is one, else "Channel_" and its number counted from 1. Every channel is in "uV", with
// a 50 Hz notch, a 0.1 Hz high-pass and no low-pass filter.
QList<ChannelInfo> buildChannelList(int count, int kind, int sampleRate,
                                    const QStringList& names);
