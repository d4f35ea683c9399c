#pragma once

#include "devices/kzdatacontroller.h"
#include "lsl/lslserver.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

// Stands in for the bridge's slots in the decoder tests: connected directly to the signals a
// controller emits on its bridge, it copies every sample and event as it arrives (the sample
// pointer is valid only during the emit).
class BridgeRecorder : public QObject
{
public:
    struct Emission {
        bool isEvent = false;
        double time = 0.0;
        QVector<double> values; // samples
        int kind = 0;           // events
        QString text;           // events
    };

    // valuesPerSample < 0 copies as many values as the device declares, as the bridge does.
    explicit BridgeRecorder(KZDataController& controller, int valuesPerSample = -1)
        : m_controller(controller), m_valuesPerSample(valuesPerSample)
    {
        connect(controller.bridge(), &LSLServer::addAdsData, this,
                [this](double time, double* values) {
                    Emission e;
                    e.time = time;
                    const int count = m_valuesPerSample >= 0
                                          ? m_valuesPerSample
                                          : m_controller.deviceInfo().adsChannelCount;
                    for (int i = 0; i < count; ++i)
                        e.values.append(values[i]);
                    emissions.append(e);
                },
                Qt::DirectConnection);
        connect(controller.bridge(), &LSLServer::addEvent, this,
                [this](int kind, double time, const QString& text) {
                    Emission e;
                    e.isEvent = true;
                    e.kind = kind;
                    e.time = time;
                    e.text = text;
                    emissions.append(e);
                },
                Qt::DirectConnection);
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

private:
    KZDataController& m_controller;
    int m_valuesPerSample;
};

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
