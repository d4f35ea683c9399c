#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The labels of one recording, as a member names them in record_start.
struct RecordingLabels {
    QString participant;
    QString session;
    QString task;
    QString run;         // digits; written with at least three
    QString acquisition; // optional
};

// A label that a BIDS file name can carry: ASCII letters and digits only, not empty.
bool isBidsLabel(const QString& label);

// What record_start's parts (the command split at "/", parts[0] being "record_start") name:
// the labels, or the refusal text when one is missing or not BIDS-safe.
struct LabelsReading {
    std::optional<RecordingLabels> labels;
    QString refusal;
};
LabelsReading readRecordingLabels(const QStringList& parts);

// The run as the file name writes it: at least three digits, zero-padded ("1" gives "001",
// "0012" gives "012", "1234" stays).
QString runText(const QString& run);

// The file's path below the recordings folder, the way LabRecorder's BIDS option names it:
// sub-<p>/ses-<s>/eeg/sub-<p>_ses-<s>_task-<t>[_acq-<a>]_run-<rrr>_eeg.xdf.
QString bidsRelativePath(const RecordingLabels& labels);
