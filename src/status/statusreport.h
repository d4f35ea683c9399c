#pragma once

#include "devices/devicestats.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <optional>

// One open recording as the status pages show it.
struct RecordingStatus {
    QString appId;
    QString file; // below the recordings folder
    qint64 elapsedMs = 0;
    qint64 bytes = 0; // in its file so far
    QStringList streams;
};

// Everything the status server shows at one moment: a plain value, collected by the server's
// source in one go and turned into the JSON, the metrics and the page by the pure functions
// below.
struct HubStatus {
    QString product;
    QString version;
    qint64 uptimeMs = 0;
    qint64 startTimeMs = 0; // milliseconds since the Unix epoch
    double cpuSeconds = -1.0;   // -1: not known on this platform
    qint64 residentBytes = -1;  // -1: not known on this platform
    // The previous run's crash as its record gives it; empty: none recorded (or no record
    // kept yet), shown as null.
    QJsonObject lastCrash;

    int clients = 0;
    int applications = 0;
    int groupsWithMembers = 0;
    int members = 0;
    quint64 messagesReceived = 0;
    int connectionsOpen = 0; // WebSocket and HTTP together
    int connectionsMax = 0;
    quint64 connectionsRefused = 0;

    QVector<DeviceSnapshot> devices;

    QVector<RecordingStatus> recordings; // the open ones
    // Since the hub started, over every recording: bytes in their files, samples taken.
    qint64 recordingBytesWritten = 0;
    qint64 recordingSamplesWritten = 0;
};

// The device clock's error in parts per million once the device's time base measures it;
// nothing until then.
std::optional<double> clockErrorPpm(const DeviceSnapshot& device);

// The status as a JSON document (UTF-8, indented); the field names are part of the interface.
QByteArray statusJson(const HubStatus& status);
// The status in Prometheus' text exposition format (version 0.0.4).
QByteArray statusMetrics(const HubStatus& status);
// A small HTML page with what the window's monitor table shows, reloading itself every
// refreshSeconds (at its own address, so a token in its query stays); every text that came
// from a client is escaped.
QByteArray statusPage(const HubStatus& status, int refreshSeconds);

// text with &, <, >, " and ' replaced by their character references.
QString htmlEscaped(const QString& text);
// A label value in Prometheus' text format: backslash, double quote and line feed escaped.
QString prometheusLabelValue(const QString& text);
