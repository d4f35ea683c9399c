/*
 * Checks how a record_start command becomes a file path. The command is split at its slashes, and
 * readRecordingLabels turns the parts into labels and stream predicates, or into a refusal text
 * with no labels; bidsRelativePath then builds the path from the labels alone. Rows made in the
 * _data functions run one by one through the function of the same name without that suffix. The
 * two smaller rules, isBidsLabel and runText, are tested by themselves first.
 */
#include "recording/bidsname.h"

#include <QtTest>

class TestBidsName : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void labels_data();
    void labels();
    void runs_data();
    void runs();
    void reading_data();
    void reading();
    void predicates_data();
    void predicates();
    void modality();
};

// A label is one or more ASCII letters or digits. Dash and underscore already separate the pieces
// of the file name, as in sub-P01_ses-S1, and a slash or two dots would change the folder.
void TestBidsName::labels_data()
{
    QTest::addColumn<QString>("label");
    QTest::addColumn<bool>("safe");
    QTest::newRow("letters and digits") << "P01rest" << true;
    QTest::newRow("one digit") << "7" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("dash") << "P-01" << false;
    QTest::newRow("underscore") << "P_01" << false;
    QTest::newRow("dot dot") << ".." << false;
    QTest::newRow("slash") << "a/b" << false;
    QTest::newRow("blank") << "a b" << false;
    QTest::newRow("non-ASCII letter") << QStringLiteral("Pä") << false;
    // U+0661 is the Arabic-Indic digit one, which QChar::isDigit accepts, so a check built on that
    // function alone would fail this row.
    QTest::newRow("non-ASCII digit") << QStringLiteral("P\u0661") << false;
}

void TestBidsName::labels()
{
    QFETCH(QString, label);
    QFETCH(bool, safe);
    QCOMPARE(isBidsLabel(label), safe);
}

// The outcome is as if leading zeros went first and the rest was padded to three digits: 0012
// becomes 12 and then 012, while 1234 is longer and stays whole.
void TestBidsName::runs_data()
{
    QTest::addColumn<QString>("run");
    QTest::addColumn<QString>("text");
    QTest::newRow("one digit") << "1" << "001";
    QTest::newRow("three") << "123" << "123";
    QTest::newRow("padded more") << "0012" << "012";
    QTest::newRow("four digits") << "1234" << "1234";
    QTest::newRow("zero") << "0" << "000";
    QTest::newRow("zeros") << "00000" << "000";
}

void TestBidsName::runs()
{
    QFETCH(QString, run);
    QFETCH(QString, text);
    QCOMPARE(runText(run), text);
}

void TestBidsName::reading_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("path");    // empty when refused
    QTest::addColumn<QString>("refusal"); // empty when read
    QTest::newRow("four labels") << "record_start/P01/S1/rest/1"
                                 << "sub-P01/ses-S1/eeg/sub-P01_ses-S1_task-rest_run-001_eeg.xdf"
                                 << "";
    QTest::newRow("with acquisition")
        << "record_start/P01/S1/rest/12/hd"
        << "sub-P01/ses-S1/eeg/sub-P01_ses-S1_task-rest_acq-hd_run-012_eeg.xdf" << "";
    // The trailing slash leaves an empty sixth part, which counts as no acquisition, so the path
    // equals that of the first row.
    QTest::newRow("empty acquisition is none")
        << "record_start/P01/S1/rest/1/"
        << "sub-P01/ses-S1/eeg/sub-P01_ses-S1_task-rest_run-001_eeg.xdf" << "";
    QTest::newRow("a part after the acquisition")
        << "record_start/P01/S01/rest/1/a/b" << ""
        << "invalid record_start: unexpected part \"b\" after the labels";
    // An equals sign makes the part an option, so the refusal names stream as unknown; b in the
    // row above has none and is reported as a stray part.
    QTest::newRow("an unknown option")
        << "record_start/P01/S01/rest/1/a/stream=x" << ""
        << "invalid record_start: unknown option stream";
    QTest::newRow("an empty predicate")
        << "record_start/P01/S01/rest/1/streams=" << ""
        << "invalid record_start: a predicate must have 1 to 1024 characters";
    // One character over the limit, counted after the equals sign.
    QTest::newRow("a predicate too long")
        << "record_start/P01/S01/rest/1/streams=" + QString(1025, QLatin1Char('x')) << ""
        << "invalid record_start: a predicate must have 1 to 1024 characters";
    const QString missing = QStringLiteral(
        "invalid record_start: expected record_start/participant/session/task/run"
        "[/acquisition]");
    QTest::newRow("three labels") << "record_start/P01/S1/rest" << "" << missing;
    // Splits into record_start and one empty part. The number of parts is checked before the
    // labels, or this row would get the refusal for an empty participant.
    QTest::newRow("bare") << "record_start/" << "" << missing;
    // The double slash leaves an empty part in its place, so there are still five parts and the
    // label check is what refuses.
    QTest::newRow("empty participant")
        << "record_start//S1/rest/1" << ""
        << "invalid record_start: the participant label must be letters and digits only";
    QTest::newRow("path in the session")
        << "record_start/P01/../rest/1" << ""
        << "invalid record_start: the session label must be letters and digits only";
    QTest::newRow("dash in the task")
        << "record_start/P01/S1/re-st/1" << ""
        << "invalid record_start: the task label must be letters and digits only";
    QTest::newRow("empty run") << "record_start/P01/S1/rest/" << ""
                               << "invalid record_start: the run label must be letters and "
                                  "digits only";
    // 1a passes as a label, so the run needs a second check for digits; the empty run above
    // already fails the first one.
    QTest::newRow("run with letters") << "record_start/P01/S1/rest/1a" << ""
                                      << "invalid record_start: the run must be a number";
    QTest::newRow("acquisition with a dot")
        << "record_start/P01/S1/rest/1/a.b" << ""
        << "invalid record_start: the acquisition label must be letters and digits only";
}

void TestBidsName::predicates_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("acquisition");
    QTest::addColumn<QStringList>("streams");
    QTest::addColumn<QStringList>("required");
    QTest::newRow("none") << "record_start/P/S/T/1" << "" << QStringList() << QStringList();
    QTest::newRow("streams without acquisition")
        << "record_start/P/S/T/1/streams=type='Markers'" << ""
        << QStringList{"type='Markers'"} << QStringList();
    QTest::newRow("acquisition then both")
        << "record_start/P/S/T/1/hd/streams=type='Gaze'/require=name='Stim' and hostname='pc'"
        << "hd" << QStringList{"type='Gaze'"} << QStringList{"name='Stim' and hostname='pc'"};
    // The split also cuts this predicate, into streams=desc and manufacturer='X'. The reader has
    // to join the pieces with their slash again, up to the part that opens the next option, here
    // require=. The second piece holds an equals sign and still must not be taken for an unknown
    // option.
    QTest::newRow("a slash inside a predicate")
        << "record_start/P/S/T/1/streams=desc/manufacturer='X'/require=name='a/b'" << ""
        << QStringList{"desc/manufacturer='X'"} << QStringList{"name='a/b'"};
    // The first equals sign ends the option's name; later ones belong to the predicate.
    QTest::newRow("an equals sign in a predicate")
        << "record_start/P/S/T/1/streams=name='a=b'" << "" << QStringList{"name='a=b'"}
        << QStringList();
}

void TestBidsName::predicates()
{
    QFETCH(QString, command);
    QFETCH(QString, acquisition);
    QFETCH(QStringList, streams);
    QFETCH(QStringList, required);
    const LabelsReading reading = readRecordingLabels(command.split(QLatin1Char('/')));
    // A failed check returns from the function here, so the labels below are not dereferenced when
    // the command was refused; the refusal is printed instead.
    QVERIFY2(reading.labels.has_value(), qPrintable(reading.refusal));
    QCOMPARE(reading.labels->acquisition, acquisition);
    QCOMPARE(reading.streams, streams);
    QCOMPARE(reading.required, required);
}

void TestBidsName::reading()
{
    QFETCH(QString, command);
    QFETCH(QString, path);
    QFETCH(QString, refusal);
    const LabelsReading reading = readRecordingLabels(command.split(QLatin1Char('/')));
    QCOMPARE(reading.refusal, refusal);
    // Labels and refusal exclude each other: a reading has one or the other.
    QCOMPARE(reading.labels.has_value(), refusal.isEmpty());
    if (reading.labels)
        QCOMPARE(bidsRelativePath(*reading.labels), path);
}

void TestBidsName::modality()
{
    // The values go in by position, the last being the modality. It shows in two places of the
    // path, the folder and the file's ending, and the empty acquisition before it leaves out the
    // acq- piece.
    RecordingLabels labels{"P01", "S1", "rest", "2", "", "ieeg"};
    QCOMPARE(bidsRelativePath(labels),
             QStringLiteral("sub-P01/ses-S1/ieeg/sub-P01_ses-S1_task-rest_run-002_ieeg.xdf"));
}

QTEST_GUILESS_MAIN(TestBidsName)
#include "tst_bidsname.moc"
