/*
 * Turns the split parts of a record_start command into checked labels and predicates, and checked
 * labels into the file's relative path. Parsing gathers the predicates first, then bounds them,
 * then tests the labels, and the first failure ends it with a refusal text. The labels are set
 * only when every test has passed, so their presence marks success. The path functions test
 * nothing themselves and rely on labels that came through this parsing.
 */
#include "recording/bidsname.h"

bool isBidsLabel(const QString& label)
{
    if (label.isEmpty())
        return false;
    for (const QChar c : label) {
        // Compared by code unit because QChar::isLetter would also accept letters outside ASCII,
        // such as "é".
        const char16_t u = c.unicode();
        const bool letter = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z');
        const bool digit = u >= u'0' && u <= u'9';
        if (!letter && !digit)
            return false;
    }
    return true;
}

bool isRunNumber(const QString& text)
{
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        if (c.unicode() < u'0' || c.unicode() > u'9')
            return false;
    }
    return true;
}

LabelsReading readRecordingLabels(const QStringList& parts)
{
    LabelsReading reading;
    if (parts.size() < 5) {
        reading.refusal = QStringLiteral(
            "invalid record_start: expected record_start/participant/session/task/run"
            "[/acquisition]");
        return reading;
    }
    // A sixth part without "=" is the acquisition label; every later part is an option or
    // continues the option before it.
    int next = 5;
    QString acquisition;
    // An empty sixth part, from a command ending in "/", also lands here and means no acquisition.
    if (parts.size() > 5 && !parts.at(5).contains(QLatin1Char('='))) {
        acquisition = parts.at(5);
        next = 6;
    }
    // Points at the predicate that a following part extends. An append may move a list's elements,
    // so it is set anew after each one.
    QString* option = nullptr;
    for (; next < parts.size(); ++next) {
        const QString& part = parts.at(next);
        // Both option prefixes are eight characters long, hence mid(8). "streams=a/b" arrives as
        // "streams=a" and "b" and is joined again to "a/b".
        if (part.startsWith(QLatin1String("streams="))) {
            reading.streams.append(part.mid(8));
            option = &reading.streams.last();
        } else if (part.startsWith(QLatin1String("require="))) {
            reading.required.append(part.mid(8));
            option = &reading.required.last();
        } else if (option) {
            *option += QLatin1Char('/') + part;
        } else {
            reading.streams.clear();
            reading.required.clear();
            reading.refusal = part.contains(QLatin1Char('='))
                ? QStringLiteral("invalid record_start: unknown option %1")
                      .arg(part.section(QLatin1Char('='), 0, 0))
                : QStringLiteral("invalid record_start: unexpected part \"%1\" after the "
                                 "labels")
                      .arg(part);
            return reading;
        }
    }
    // The bound covers both lists together: 10 streams and 7 required make 17 and are refused.
    if (reading.streams.size() + reading.required.size() > maxPredicates) {
        reading.refusal = QStringLiteral("invalid record_start: more than %1 predicates")
                              .arg(maxPredicates);
        return reading;
    }
    for (const QStringList* list : {&reading.streams, &reading.required}) {
        for (const QString& predicate : *list) {
            // Trimming only serves the blank test; the length counts surrounding spaces, and the
            // predicate is kept with them.
            if (predicate.trimmed().isEmpty() || predicate.size() > maxPredicateChars) {
                reading.refusal = QStringLiteral("invalid record_start: a predicate must have "
                                                 "1 to %1 characters")
                                      .arg(maxPredicateChars);
                return reading;
            }
        }
    }
    RecordingLabels labels{parts.at(1), parts.at(2), parts.at(3), parts.at(4), acquisition};
    // The values are references into labels, and the order decides which bad label is reported.
    const struct {
        const char* name;
        const QString& value;
        bool optional;
    } checks[] = {{"participant", labels.participant, false},
                  {"session", labels.session, false},
                  {"task", labels.task, false},
                  {"run", labels.run, false},
                  {"acquisition", labels.acquisition, true}};
    for (const auto& check : checks) {
        if (check.optional && check.value.isEmpty())
            continue;
        if (!isBidsLabel(check.value)) {
            reading.refusal = QStringLiteral("invalid record_start: the %1 label must be "
                                             "letters and digits only")
                                  .arg(QLatin1String(check.name));
            return reading;
        }
    }
    // A run such as "1a" passes the label test above and is stopped here.
    if (!isRunNumber(labels.run)) {
        reading.refusal = QStringLiteral("invalid record_start: the run must be a number");
        return reading;
    }
    reading.labels = labels;
    return reading;
}

QString runText(const QString& run)
{
    QString digits = run;
    // Stops at three digits, so "0001" and "1" both end as "001" and name the same file.
    while (digits.size() > 3 && digits.startsWith(QLatin1Char('0')))
        digits.remove(0, 1);
    return digits.rightJustified(3, QLatin1Char('0'));
}

QString bidsRelativePath(const RecordingLabels& labels)
{
    // Run 3 of task rest for participant 01, session 02 gives
    // sub-01/ses-02/eeg/sub-01_ses-02_task-rest_run-003_eeg.xdf. A "/" inside a label would add a
    // folder level.
    const QString sub = QStringLiteral("sub-") + labels.participant;
    const QString ses = QStringLiteral("ses-") + labels.session;
    QString name = sub + QLatin1Char('_') + ses + QStringLiteral("_task-") + labels.task;
    if (!labels.acquisition.isEmpty())
        name += QStringLiteral("_acq-") + labels.acquisition;
    name += QStringLiteral("_run-") + runText(labels.run) + QLatin1Char('_') + labels.modality
        + QStringLiteral(".xdf");
    return sub + QLatin1Char('/') + ses + QLatin1Char('/') + labels.modality + QLatin1Char('/')
        + name;
}
