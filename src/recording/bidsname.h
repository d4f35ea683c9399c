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
    QString modality = QStringLiteral("eeg"); // the BIDS folder and suffix
};

// A label that a BIDS file name can carry: ASCII letters and digits only, not empty.
bool isBidsLabel(const QString& label);
// A run: ASCII digits only, not empty.
bool isRunNumber(const QString& text);

// What record_start's parts (the command split at "/", parts[0] being "record_start") name:
// the labels and the LSL predicates of the network streams the recording takes
// ("streams=<predicate>") and of those it must have ("require=<predicate>"), or the refusal
// text when a label is missing or not BIDS-safe, or a part is not understood. A predicate may
// hold "/": a part that follows an option and is no option itself continues its predicate.
struct LabelsReading {
    std::optional<RecordingLabels> labels;
    QStringList streams;
    QStringList required;
    QString refusal;
};
LabelsReading readRecordingLabels(const QStringList& parts);

// The run as the file name writes it: at least three digits, zero-padded ("1" gives "001",
// "0012" gives "012", "1234" stays).
QString runText(const QString& run);

// Bounds on what a member or a remote control may name: predicates per recording and the
// length of one.
inline constexpr int maxPredicates = 16;
inline constexpr int maxPredicateChars = 1024;

// The file's path below the recordings folder, the way LabRecorder's BIDS option names it:
// sub-<p>/ses-<s>/<m>/sub-<p>_ses-<s>_task-<t>[_acq-<a>]_run-<rrr>_<m>.xdf, m the modality.
QString bidsRelativePath(const RecordingLabels& labels);
