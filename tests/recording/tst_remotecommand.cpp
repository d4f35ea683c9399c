/*
 * Checks two steps of remote naming: how a line of text becomes a command, and how the parts of a
 * filename command become a recording path. Both are table driven, with a _data method filling the
 * rows on which the method of the same name then runs. The first step ends at a kind and an
 * ordered list of key and value pairs. The second starts from such a list, applies it to a
 * RemoteNaming and asks for the path that results. A last test holds the rule that a refused list
 * leaves the naming as it was.
 */
#include "recording/remotecommand.h"

#include <QtTest>

using Options = QList<QPair<QString, QString>>;
// The alias is needed because the macro cannot take a type whose name contains a comma. With the
// declaration QVariant can carry the list, which is how QtTest stores and fetches a column.
Q_DECLARE_METATYPE(Options)

class TestRemoteCommand : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void lines_data();
    void lines();
    void filename_data();
    void filename();
    void refusalChangesNothing();
};

void TestRemoteCommand::lines_data()
{
    QTest::addColumn<QString>("line");
    // The kind travels as an int, which needs no metatype declaration of its own; lines() casts
    // the parsed kind the same way before comparing.
    QTest::addColumn<int>("kind");
    QTest::addColumn<Options>("options");
    QTest::newRow("select all") << "select all" << int(RemoteLine::SelectAll) << Options();
    QTest::newRow("select none, carriage return")
        << "select none\r" << int(RemoteLine::SelectNone) << Options();
    QTest::newRow("update") << "update" << int(RemoteLine::Update) << Options();
    QTest::newRow("start, blanks around") << "  start " << int(RemoteLine::Start) << Options();
    QTest::newRow("stop") << "stop" << int(RemoteLine::Stop) << Options();
    QTest::newRow("status") << "status" << int(RemoteLine::Status) << Options();
    QTest::newRow("blank") << " \r" << int(RemoteLine::Blank) << Options();
    QTest::newRow("misspelt") << "strat" << int(RemoteLine::Unknown) << Options();
    // Command words are case sensitive, unlike the keys of filename parts further down.
    QTest::newRow("upper case") << "START" << int(RemoteLine::Unknown) << Options();
    QTest::newRow("select a stream") << "select EEG" << int(RemoteLine::Unknown) << Options();
    QTest::newRow("filename parts")
        << "filename {root:C:\\Data\\} {template:exp%n\\%p_block_%b.xdf} {run:2} "
           "{Participant:P003} {task:MemoryGuided}"
        << int(RemoteLine::Filename)
        << Options{{"root", "C:\\Data\\"}, {"template", "exp%n\\%p_block_%b.xdf"}, {"run", "2"},
                   {"participant", "P003"}, {"task", "MemoryGuided"}};
    QTest::newRow("filename parts without blanks")
        << "filename {participant:P1}{session:S2}{modality:ieeg}" << int(RemoteLine::Filename)
        << Options{{"participant", "P1"}, {"session", "S2"}, {"modality", "ieeg"}};
    // The pair is kept with an empty value, not dropped.
    QTest::newRow("filename, an empty value")
        << "filename {acquisition:}" << int(RemoteLine::Filename)
        << Options{{"acquisition", ""}};
}

void TestRemoteCommand::lines()
{
    QFETCH(QString, line);
    QFETCH(int, kind);
    QFETCH(Options, options);
    const RemoteLine read = readRemoteLine(line);
    QCOMPARE(int(read.kind), kind);
    QCOMPARE(read.options, options);
}

void TestRemoteCommand::filename_data()
{
    QTest::addColumn<Options>("options");
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<QString>("root"); // after
    QTest::addColumn<QString>("file"); // after
    // The path of an untouched naming: participant P001, session S001, task Default, modality eeg,
    // and run 1 padded to three digits.
    const QString bids = "sub-P001/ses-S001/eeg/sub-P001_ses-S001_task-Default_run-001_eeg.xdf";
    QTest::newRow("defaults") << Options() << "" << "/rec" << bids;
    // Run 2 is written as 002, IEEG goes to lower case both as folder and as suffix, and the
    // acquisition adds _acq-hd between task and run.
    QTest::newRow("BIDS labels")
        << Options{{"participant", "P03"}, {"session", "S2"}, {"task", "Memory"}, {"run", "2"},
                   {"acquisition", "hd"}, {"modality", "IEEG"}}
        << "" << "/rec" << "sub-P03/ses-S2/ieeg/sub-P03_ses-S2_task-Memory_acq-hd_run-002_ieeg.xdf";
    // The trailing slash is gone from the stored root.
    QTest::newRow("a root below the recordings folder")
        << Options{{"root", "/rec/study1/"}} << "" << "/rec/study1" << bids;
    QTest::newRow("a relative root goes below it")
        << Options{{"root", "study2"}} << "" << "/rec/study2" << bids;
    QTest::newRow("a root below an extra root")
        << Options{{"root", "/data/lab/x"}} << "" << "/data/lab/x" << bids;
    // %n writes the run without padding, so exp%n gives exp2, whereas %r in the next row gives
    // 001.
    QTest::newRow("a template")
        << Options{{"template", "exp%n/%p_block_%b.xdf"}, {"run", "2"}, {"participant", "P3"},
                   {"task", "Mem"}}
        << "" << "/rec" << "exp2/P3_block_Mem.xdf";
    // The bracketed part vanishes together with its literal text _acq- when there is no
    // acquisition, so no stray separator is left in the name.
    QTest::newRow("a template's optional acquisition, none given")
        << Options{{"template", "sub-%p/%m/sub-%p[_acq-%a]_run-%r_%m"}} << "" << "/rec"
        << "sub-P001/eeg/sub-P001_run-001_eeg.xdf";
    const QString roots = "the root must lie within /rec or /data/lab";
    QTest::newRow("a root outside") << Options{{"root", "/etc"}} << roots << "/rec" << bids;
    // As text this path starts with /rec, but it resolves to /etc, so the check has to look at the
    // resolved path.
    QTest::newRow("a root climbing out")
        << Options{{"root", "/rec/../etc"}} << roots << "/rec" << bids;
    QTest::newRow("a relative root climbing out")
        << Options{{"root", "../x"}} << roots << "/rec" << bids;
    // A plain prefix comparison would accept /recx; the match must end at a folder boundary.
    QTest::newRow("a root beside the recordings folder")
        << Options{{"root", "/recx"}} << roots << "/rec" << bids;
    // A drive path is refused with a message of its own instead of being placed below /rec, as the
    // relative study2 is.
    QTest::newRow("a Windows root")
        << Options{{"root", "C:\\Data\\"}} << "the root C:\\Data\\ is no folder on this computer"
        << "/rec" << bids;
    QTest::newRow("a path in a label")
        << Options{{"participant", "../x"}}
        << "the participant label must be letters and digits only" << "/rec" << bids;
    QTest::newRow("a run with letters")
        << Options{{"run", "2b"}} << "the run must be a number" << "/rec" << bids;
    const QString badTemplate = "the template must give a path below the root of letters, "
                                "digits, \"-\", \"_\" and \".\"";
    QTest::newRow("a template climbing out")
        << Options{{"template", "../%p.xdf"}} << badTemplate << "/rec" << bids;
    QTest::newRow("an absolute template")
        << Options{{"template", "/etc/%p.xdf"}} << badTemplate << "/rec" << bids;
    QTest::newRow("an unknown part")
        << Options{{"subject", "P1"}} << "unknown filename part {subject:}" << "/rec" << bids;
}

void TestRemoteCommand::filename()
{
    QFETCH(Options, options);
    QFETCH(QString, refusal);
    QFETCH(QString, root);
    QFETCH(QString, file);
    RemoteNaming naming;
    naming.root = QStringLiteral("/rec");
    const RemoteRoots roots{QStringLiteral("/rec"), {QStringLiteral("/data/lab")}};
    // An empty result means the parts were accepted; otherwise it is the refusal. The naming is
    // changed in place, so the two checks below also show that refused rows keep the default root
    // and path.
    QCOMPARE(applyFilename(naming, options, roots), refusal);
    QCOMPARE(naming.root, root);
    QCOMPARE(remoteFile(naming, nullptr), file);
}

void TestRemoteCommand::refusalChangesNothing()
{
    RemoteNaming naming;
    naming.root = QStringLiteral("/rec");
    const RemoteRoots roots{QStringLiteral("/rec"), {}};
    // The participant is good, the root is not: neither is taken.
    QVERIFY(!applyFilename(naming, {{"participant", "P9"}, {"root", "/tmp"}}, roots).isEmpty());
    // P001 is the default label. The good part stands first in the list, so storing parts one by
    // one while checking them would leave P9 here.
    QCOMPARE(naming.labels.participant, QStringLiteral("P001"));
    QCOMPARE(naming.root, QStringLiteral("/rec"));
}

QTEST_GUILESS_MAIN(TestRemoteCommand)
#include "tst_remotecommand.moc"
