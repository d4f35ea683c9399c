#include "relay/memberselection.h"

#include <QtTest>

#include <memory>
#include <vector>

// Selection is run over a roster that mixes two groups, so the rule's own group check is
// exercised too.
class TestMemberSelection : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void selects_data();
    void selects();
};

namespace {

// A group "G" and a group "H"; "sender" is the first entry.
struct Roster {
    std::vector<std::unique_ptr<MemberRecord>> owned;
    QVector<MemberRecord*> members;

    void add(const QString& appId, const QString& deviceType, const QString& serial)
    {
        auto record = std::make_unique<MemberRecord>();
        record->client = ClientId(owned.size() + 1);
        record->appId = appId;
        record->deviceType = deviceType;
        record->serial = serial;
        members.append(record.get());
        owned.push_back(std::move(record));
    }
};

} // namespace

void TestMemberSelection::selects_data()
{
    // Roster, by index: 0 G RQ/SA (the sender), 1 H KZRT/SB, 2 G KZRT/SB, 3 G KZRT/SC,
    // 4 G RQ/"", 5 G KZRT/SB, 6 H RQ/SH
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("targetType");
    QTest::addColumn<int>("chosen"); // index into the roster, -1 for none

    QTest::newRow("both match, first of the group") << "SB" << "KZRT" << 2;
    QTest::newRow("both given, type differs") << "SB" << "RQ" << -1;
    QTest::newRow("both given, serial differs") << "SX" << "KZRT" << -1;
    QTest::newRow("serial only") << "SC" << "" << 3;
    QTest::newRow("type only") << "" << "KZRT" << 2;
    QTest::newRow("type only, the sender skipped") << "" << "RQ" << 4;
    QTest::newRow("nothing given matches an empty serial") << "" << "" << 4;
    QTest::newRow("the sender is never chosen") << "SA" << "RQ" << -1;
    QTest::newRow("serial of the sender only") << "SA" << "" << -1;
    QTest::newRow("serial only in another group") << "SH" << "" << -1;
    QTest::newRow("case-sensitive") << "sb" << "kzrt" << -1;
}

void TestMemberSelection::selects()
{
    QFETCH(QString, target);
    QFETCH(QString, targetType);
    QFETCH(int, chosen);

    Roster roster;
    roster.add("G", "RQ", "SA");
    roster.add("H", "KZRT", "SB");
    roster.add("G", "KZRT", "SB");
    roster.add("G", "KZRT", "SC");
    roster.add("G", "RQ", "");
    roster.add("G", "KZRT", "SB");
    roster.add("H", "RQ", "SH");
    const MemberRecord* expected = chosen < 0 ? nullptr : roster.members.at(chosen);
    QCOMPARE(selectMember(roster.members, *roster.members.at(0), target, targetType), expected);
}

QTEST_APPLESS_MAIN(TestMemberSelection)
#include "tst_memberselection.moc"
