/*
 * Checks the rules that decide what happens to a stream found on the network. Equal results of
 * continuationKey mean that a new instance goes on with the stream already in the file,
 * resolvedAction picks Open, Ignore or Reopen from what is known of the stream and the uid just
 * found, and uidOfInfoXml takes the uid out of the stream's XML. The functions get plain values,
 * so no network is needed.
 */
#include "recording/networkrule.h"

#include <QtTest>

// Lets QTest keep a ResolvedStream in a QVariant, which addColumn and QFETCH need. It has to stand
// outside any namespace.
Q_DECLARE_METATYPE(ResolvedStream)

namespace {

ResolvedStream gaze()
{
    ResolvedStream stream;
    stream.name = QStringLiteral("Gaze");
    stream.type = QStringLiteral("Gaze");
    stream.sourceId = QStringLiteral("tracker-7");
    stream.uid = QStringLiteral("uid-1");
    stream.hostname = QStringLiteral("stim-pc");
    stream.channelCount = 3;
    stream.channelFormat = 2;
    stream.nominalRate = 120.0;
    return stream;
}

} // namespace

class TestNetworkRule : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void keys_data();
    void keys();
    void actions_data();
    void actions();
    void uidOfXml();
};

void TestNetworkRule::keys_data()
{
    // Whether a second instance continues the first one's stream of the file.
    QTest::addColumn<ResolvedStream>("second");
    QTest::addColumn<bool>("continues");
    ResolvedStream restarted = gaze();
    restarted.uid = QStringLiteral("uid-2");
    restarted.hostname = QStringLiteral("other-pc");
    QTest::newRow("restarted: new uid, same source id") << restarted << true;
    // The rows from here on copy restarted, so beyond the new uid and host name, which may differ,
    // a single field breaks the match.
    ResolvedStream other = restarted;
    other.sourceId = QStringLiteral("tracker-8");
    QTest::newRow("another source id") << other << false;
    ResolvedStream renamed = restarted;
    renamed.name = QStringLiteral("Gaze2");
    QTest::newRow("same source id, another name") << renamed << false;
    ResolvedStream wider = restarted;
    wider.channelCount = 4;
    QTest::newRow("same source id, more channels") << wider << false;
    ResolvedStream format = restarted;
    format.channelFormat = 1;
    QTest::newRow("same source id, another format") << format << false;
    ResolvedStream rate = restarted;
    rate.nominalRate = 60.0;
    QTest::newRow("same source id, another rate") << rate << false;
}

void TestNetworkRule::keys()
{
    QFETCH(ResolvedStream, second);
    QFETCH(bool, continues);
    QCOMPARE(continuationKey(second) == continuationKey(gaze()), continues);
}

// While an instance is read, u1 and u2 are both ignored. Once it is lost, lostUid decides: u1
// again is the old instance still being reported, u2 is a new one and reopens the stream.
void TestNetworkRule::actions_data()
{
    QTest::addColumn<bool>("known");
    QTest::addColumn<bool>("reading");
    QTest::addColumn<QString>("lostUid");
    QTest::addColumn<QString>("uid");
    QTest::addColumn<int>("action");
    QTest::newRow("new") << false << false << "" << "u1" << int(ResolvedAction::Open);
    QTest::newRow("read already") << true << true << "" << "u1" << int(ResolvedAction::Ignore);
    QTest::newRow("another instance while read: not twice")
        << true << true << "" << "u2" << int(ResolvedAction::Ignore);
    QTest::newRow("the lost instance, still remembered")
        << true << false << "u1" << "u1" << int(ResolvedAction::Ignore);
    QTest::newRow("back as a new instance")
        << true << false << "u1" << "u2" << int(ResolvedAction::Reopen);
}

void TestNetworkRule::actions()
{
    QFETCH(bool, known);
    QFETCH(bool, reading);
    QFETCH(QString, lostUid);
    QFETCH(QString, uid);
    QFETCH(int, action);
    QCOMPARE(int(resolvedAction(KnownStream{known, reading, lostUid}, uid)), action);
}

void TestNetworkRule::uidOfXml()
{
    QCOMPARE(uidOfInfoXml(QStringLiteral("<info><name>a</name><uid>ab-12</uid></info>")),
             QStringLiteral("ab-12"));
    // QCOMPARE takes a null and an empty QString as equal, so this row does not tell them apart.
    QCOMPARE(uidOfInfoXml(QStringLiteral("<info><name>a</name></info>")), QString());
}

QTEST_GUILESS_MAIN(TestNetworkRule)
#include "tst_networkrule.moc"
