#pragma once

#include "devices/datacontroller.h"
#include "devices/devicefamily.h"
#include "lsl/sampleblock.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

// Stands in for the bridge in the decoder tests: the controller's sample sink, it turns every
// block back into the emissions it holds, in order (a marker before the samples that follow it
// in its block).
class BridgeRecorder : public SampleSink
{
public:
    struct Emission {
        bool isEvent = false;
        double time = 0.0;
        QVector<double> values; // samples
        int kind = 0;           // events
        MarkerKind markerKind = MarkerKind::Other; // markers
        QString text;           // events
        double stamp = 0.0;     // its LSL time stamp
    };

    // valuesPerSample < 0 keeps every value of a sample; otherwise each sample must carry
    // exactly that many (a mismatch is recorded as a sample without values and a "bad" text).
    explicit BridgeRecorder(DataController& controller, int valuesPerSample = -1)
        : m_controller(controller), m_valuesPerSample(valuesPerSample)
    {
        controller.setSampleSink(this);
    }
    ~BridgeRecorder() override { m_controller.setSampleSink(nullptr); }

    void takeBlock(const SampleBlock& block) override
    {
        ++blocks;
        std::size_t marker = 0;
        auto markersUpTo = [&](int position) {
            for (; marker < block.markers.size() && block.markers[marker].position <= position;
                 ++marker) {
                Emission e;
                e.isEvent = true;
                e.time = block.markers[marker].time;
                e.text = block.markers[marker].text;
                e.markerKind = block.markers[marker].kind;
                e.stamp = block.markers[marker].stamp;
                emissions.append(e);
            }
        };
        for (int i = 0; i < block.sampleCount(); ++i) {
            markersUpTo(i);
            Emission e;
            e.time = block.times[std::size_t(i)];
            e.stamp = block.stamps[std::size_t(i)];
            if (m_valuesPerSample >= 0 && block.channelCount != m_valuesPerSample) {
                e.isEvent = true;
                e.text = QStringLiteral("bad: %1 values").arg(block.channelCount);
            }
            const float* values = block.sampleValues(i);
            for (int c = 0; c < block.channelCount && !e.isEvent; ++c)
                e.values.append(double(values[c]));
            emissions.append(e);
        }
        markersUpTo(block.sampleCount());
    }

    // One line per emission: "40: data lost (0)" for an event, "40: 1 -2" for a sample
    // (values with all their digits), "40:" for a sample without values.
    QStringList lines() const
    {
        QStringList out;
        for (const Emission& e : emissions) {
            QString line = QString::number(e.time, 'g', 17) + QLatin1Char(':');
            if (e.isEvent) {
                line += QLatin1Char(' ') + e.text + QStringLiteral(" (")
                        + QString::number(e.kind) + QLatin1Char(')');
            } else {
                for (double v : e.values)
                    line += QLatin1Char(' ') + QString::number(v, 'g', 17);
            }
            out.append(line);
        }
        return out;
    }

    QList<Emission> emissions;
    int blocks = 0; // takeBlock calls

private:
    DataController& m_controller;
    int m_valuesPerSample;
};

// The family of the table with that name; a test naming a family the table lacks stops here.
inline const DeviceFamily& familyNamed(const char* name)
{
    const DeviceFamily* family = findDeviceFamily(QLatin1String(name));
    if (!family)
        qFatal("no device family %s", name);
    return *family;
}

// One packet: type code, sequence number (little-endian) and the sample bytes.
inline QByteArray makePacket(quint8 typeCode, quint16 seq, const QByteArray& samples = {})
{
    QByteArray packet;
    packet.append(char(typeCode));
    packet.append(char(seq & 0xFF));
    packet.append(char(seq >> 8));
    packet.append(samples);
    return packet;
}

// A packet as a client sends it in a native data message.
inline QString payloadOf(const QByteArray& packet)
{
    return QString::fromLatin1(packet.toBase64());
}

// The lines of `samples` zero-filled samples of `count` values, from firstTime, step ms apart.
inline QStringList zeroSampleLines(int firstTime, int step, int samples, int count)
{
    QStringList out;
    for (int k = 0; k < samples; ++k) {
        QString line = QString::number(firstTime + k * step) + QLatin1Char(':');
        for (int c = 0; c < count; ++c)
            line += QStringLiteral(" 0");
        out.append(line);
    }
    return out;
}
