/*
 * Checks the two steps a data description goes through: parseNativeDataInfo reads the split
 * command into numbers by the form of its family, and nativeDataInfoFits then decides whether
 * those numbers are acceptable. Reading is lenient, so text that is no number becomes 0 and it is
 * left to the second step to refuse what cannot be used. Two tables cover each step with fixed
 * commands, and a last test builds commands from the family table itself, so a family added there
 * is covered too.
 */
#include "devices/devicefamily.h"
#include "relay/nativedatainfo.h"
#include "relay/servercommand.h"

#include <QtTest>

// Qt Test runs a slot once for each row that its namesake ending in _data adds.
class TestNativeDataInfo : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void parse_data();
    void parse();
    void fits_data();
    void fits();
    void everyFamilyReadsItsForm();
};

// Rows that are not recognised still fill the remaining columns, but parse() returns before it
// fetches them.
void TestNativeDataInfo::parse_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("recognised");
    QTest::addColumn<QString>("family");
    QTest::addColumn<QList<int>>("numbers"); // typeCode, samplesPerPacket, channels, rate, bits
    QTest::addColumn<double>("scale");
    QTest::addColumn<QString>("names");

    QTest::newRow("RQ") << "native_data_info/RQ/16/10/8/250/24/0.5" << true << "RQ"
                        << QList<int>{16, 10, 8, 250, 24} << 0.5 << QString();
    // The ninth part holds the channel names and may be left out; what follows it is dropped.
    QTest::newRow("RQ with names, extra parts ignored")
        << "native_data_info/RQ/16/10/8/250/24/0.5/A|B/x" << true << "RQ"
        << QList<int>{16, 10, 8, 250, 24} << 0.5 << "A|B";
    // The type code "x" and the empty channel count both read 0. So does "1,5", because the
    // decimal sign has to be a point. The parts around them keep their values.
    QTest::newRow("RQ text that is no number reads 0")
        << "native_data_info/RQ/x/10//250/24/1,5" << true << "RQ" << QList<int>{0, 10, 0, 250, 24}
        << 0.0 << QString();
    QTest::newRow("RQ with 7 parts") << "native_data_info/RQ/16/10/8/250/24" << false << QString()
                                     << QList<int>{} << 0.0 << QString();
    // The command carries only type code, channels and rate. The 16 bits and the scale of 1 come
    // from the family, and the samples per packet from dividing a packet of fixed size by the
    // channels.
    QTest::newRow("KZRT") << "native_data_info/KZRT/136/8/500" << true << "KZRT"
                          << QList<int>{136, 8, 8, 500, 16} << 1.0 << QString();
    // The division drops its remainder: 64 values over 3 channels make 21 samples each, with one
    // value left over. The trailing part is not taken for names, as this form has none.
    QTest::newRow("KZRT 3 channels") << "native_data_info/KZRT/136/3/500/names" << true << "KZRT"
                                     << QList<int>{136, 21, 3, 500, 16} << 1.0 << QString();
    // Still recognised, with 0 samples per packet in place of a division by zero. Refusing it is
    // left to nativeDataInfoFits.
    QTest::newRow("KZRT 0 channels does not divide")
        << "native_data_info/KZRT/136/0/500" << true << "KZRT" << QList<int>{136, 0, 0, 500, 16}
        << 1.0 << QString();
    QTest::newRow("KZRT with 4 parts") << "native_data_info/KZRT/136/8" << false << QString()
                                       << QList<int>{} << 0.0 << QString();
    // Has the eight parts the RQ form needs, so it is the unknown name that gets it refused and
    // not the length.
    QTest::newRow("other family") << "native_data_info/XYZ/1/2/3/4/5/6" << false << QString()
                                  << QList<int>{} << 0.0 << QString();
    QTest::newRow("family compared case-sensitively")
        << "native_data_info/rq/16/10/8/250/24/0.5" << false << QString() << QList<int>{} << 0.0
        << QString();
}

void TestNativeDataInfo::parse()
{
    QFETCH(QString, command);
    QFETCH(bool, recognised);
    const std::optional<NativeDataInfo> info = parseNativeDataInfo(splitCommand(command));
    QCOMPARE(info.has_value(), recognised);
    // The comparison above has already settled that an empty result was expected, so such a row
    // ends here as passed.
    if (!info)
        return;
    QFETCH(QString, family);
    QFETCH(QList<int>, numbers);
    QFETCH(double, scale);
    QFETCH(QString, names);
    // The family is a pointer and is followed on the next line.
    QVERIFY(info->family);
    QCOMPARE(QLatin1String(info->family->name), family);
    // The outer parentheses keep the commas inside the braces from being taken as separate
    // arguments of the macro.
    QCOMPARE((QList<int>{info->typeCode, info->samplesPerPacket, info->channelCount,
                         info->sampleRate, info->bitsPerValue}),
             numbers);
    // Doubles are compared with a relative tolerance, which leaves no room around an expected 0.0:
    // only zero matches it.
    QCOMPARE(info->scale, scale);
    QCOMPARE(info->channelNames, names);
}

void TestNativeDataInfo::fits_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("fits");

    QTest::newRow("ordinary RQ") << "native_data_info/RQ/16/10/8/250/24/0.5" << true;
    // No channels is acceptable for RQ, whose samples per packet are given in the command. KZRT
    // below is refused with 0, because its samples are worked out from the channels.
    QTest::newRow("RQ without channels") << "native_data_info/RQ/16/10/0/250/24/0.5" << true;
    // The most channels accepted is 64; the next row goes one over.
    QTest::newRow("RQ 64 channels") << "native_data_info/RQ/16/1/64/1000/24/1" << true;
    QTest::newRow("RQ 65 channels") << "native_data_info/RQ/16/1/65/1000/24/1" << false;
    QTest::newRow("RQ negative channels") << "native_data_info/RQ/16/1/-1/1000/24/1" << false;
    QTest::newRow("RQ rate 0") << "native_data_info/RQ/16/10/8/0/24/0.5" << false;
    QTest::newRow("RQ rate negative") << "native_data_info/RQ/16/10/8/-250/24/0.5" << false;
    // Each number is positive, but 40000 samples of 8 channels make 320000 values in a packet,
    // which is too many.
    QTest::newRow("RQ uncountable packet") << "native_data_info/RQ/16/40000/8/250/24/1" << false;
    QTest::newRow("KZRT 8 channels") << "native_data_info/KZRT/136/8/500" << true;
    QTest::newRow("KZRT 64 channels") << "native_data_info/KZRT/136/64/500" << true;
    QTest::newRow("KZRT 0 channels") << "native_data_info/KZRT/136/0/500" << false;
    QTest::newRow("KZRT negative channels") << "native_data_info/KZRT/136/-8/500" << false;
    QTest::newRow("KZRT 65 channels") << "native_data_info/KZRT/136/65/500" << false;
    QTest::newRow("KZRT rate 0") << "native_data_info/KZRT/136/8/0" << false;
    QTest::newRow("RQ no samples per packet") << "native_data_info/RQ/16/0/8/250/24/1" << false;
    QTest::newRow("RQ -10 samples per packet") << "native_data_info/RQ/16/-10/8/250/24/1"
                                               << false;
    QTest::newRow("RQ one sample per packet") << "native_data_info/RQ/16/1/8/250/24/1" << true;
    // Widths of 8, 16 and 24 bits are accepted. Being a whole number of bytes is not enough, as
    // the row with 32 shows.
    QTest::newRow("RQ 8 bits") << "native_data_info/RQ/16/10/8/250/8/1" << true;
    QTest::newRow("RQ 16 bits") << "native_data_info/RQ/16/10/8/250/16/1" << true;
    QTest::newRow("RQ 7 bits") << "native_data_info/RQ/16/10/8/250/7/1" << false;
    QTest::newRow("RQ 12 bits") << "native_data_info/RQ/16/10/8/250/12/1" << false;
    QTest::newRow("RQ 32 bits") << "native_data_info/RQ/16/10/8/250/32/1" << false;
    QTest::newRow("RQ 0 bits") << "native_data_info/RQ/16/10/8/250/0/1" << false;
    // "nan" and "inf" are read as valid doubles and not as 0, so the check has to look for finite
    // values itself.
    QTest::newRow("RQ NaN scale") << "native_data_info/RQ/16/10/8/250/24/nan" << false;
    QTest::newRow("RQ infinite scale") << "native_data_info/RQ/16/10/8/250/24/inf" << false;
    QTest::newRow("RQ minus infinite scale") << "native_data_info/RQ/16/10/8/250/24/-inf"
                                             << false;
    QTest::newRow("RQ negative scale") << "native_data_info/RQ/16/10/8/250/24/-0.5" << true;
    // The text becomes a scale of 0, and 0 is accepted: the scale only has to be finite, whatever
    // its sign or size.
    QTest::newRow("RQ scale that is no number reads 0")
        << "native_data_info/RQ/16/10/8/250/24/x" << true;
    QTest::newRow("RQ tiny scale") << "native_data_info/RQ/16/10/8/250/24/1e-300" << true;
    // The upper limit itself is still accepted; 100001 in the next row is not.
    QTest::newRow("RQ 100 kHz") << "native_data_info/RQ/16/10/8/100000/24/1" << true;
    QTest::newRow("RQ above 100 kHz") << "native_data_info/RQ/16/10/8/100001/24/1" << false;
    QTest::newRow("RQ rate of a million") << "native_data_info/RQ/16/10/8/1000000/24/1"
                                          << false;
    QTest::newRow("RQ 2048 Hz") << "native_data_info/RQ/16/10/8/2048/24/1" << true;
    QTest::newRow("KZRT above 100 kHz") << "native_data_info/KZRT/136/8/100001" << false;
    // Built from the constant, so this row and the next stay on either side of the limit if it
    // changes.
    QTest::newRow("RQ longest channel names")
        << "native_data_info/RQ/16/10/8/250/24/1/" + QString(maxChannelNamesLength, 'A')
        << true;
    QTest::newRow("RQ channel names one too long")
        << "native_data_info/RQ/16/10/8/250/24/1/" + QString(maxChannelNamesLength + 1, 'A')
        << false;
    // 1 << 20 is 1048576 characters, all of them separators, so the limit has to hold for the
    // length of the text and not just for the names in it.
    QTest::newRow("RQ a megabyte of channel names")
        << "native_data_info/RQ/16/10/8/250/24/1/" + QString(1 << 20, '|') << false;
    // A description for the other family keeps being answered (and then ignored).
    QTest::newRow("RQ with the KZRT type code") << "native_data_info/RQ/136/10/8/250/24/1"
                                                << true;
}

void TestNativeDataInfo::fits()
{
    QFETCH(QString, command);
    QFETCH(bool, fits);
    const std::optional<NativeDataInfo> info = parseNativeDataInfo(splitCommand(command));
    // A row that cannot be read at all fails here and does not pass as one that merely does not
    // fit.
    QVERIFY(info);
    QCOMPARE(nativeDataInfoFits(*info), fits);
}

// Each row of the family table: a description in the row's form reads into that row's layout
// and fits; one part short it is not read; a fixed packet without channels does not fit.
void TestNativeDataInfo::everyFamilyReadsItsForm()
{
    // There are no data rows in this function, so the checks made with QVERIFY2 print the family
    // name to show which row failed.
    for (const DeviceFamily& row : deviceFamilies()) {
        const bool fixed = row.description == DescriptionForm::FixedPacket;
        const QString head = QStringLiteral("native_data_info/%1/%2/")
                                 .arg(QLatin1String(row.name))
                                 .arg(row.typeCode);
        // The fixed form gives channels and rate. The other gives samples per packet, channels,
        // rate, bits, scale and names.
        const QString command = fixed ? head + QStringLiteral("8/500")
                                      : head + QStringLiteral("10/8/500/24/0.5/A|B");
        // The names are optional and not counted by descriptionParts(), hence the one part more.
        // For RQ that is 8 + 1 = 9.
        QCOMPARE(splitCommand(command).size(), row.descriptionParts() + (fixed ? 0 : 1));
        const std::optional<NativeDataInfo> info = parseNativeDataInfo(splitCommand(command));
        QVERIFY2(info, row.name);
        // Compared by address: the result must point at the table's own row, and an equal copy
        // would fail.
        QCOMPARE(info->family, &row);
        QCOMPARE(info->typeCode, row.typeCode);
        QCOMPARE(info->channelCount, 8);
        QCOMPARE(info->sampleRate, 500);
        // The 8 is the channel count written into the command above.
        QCOMPARE(info->samplesPerPacket, fixed ? row.fixedValuesPerPacket / 8 : 10);
        QCOMPARE(info->bitsPerValue, fixed ? row.fixedBitsPerValue : 24);
        QCOMPARE(info->scale, fixed ? row.fixedScale : 0.5);
        // Names are sent to every family without a fixed packet, but they must come back empty
        // where the row does not allow them.
        QCOMPARE(info->channelNames, row.namedChannels && !fixed ? QStringLiteral("A|B")
                                                                 : QString());
        QVERIFY2(nativeDataInfoFits(*info), row.name);

        // Cut by the required count and not by the length of the command, so the optional names go
        // as well as the last required part. For RQ seven parts remain.
        const QStringList oneShort = splitCommand(command).mid(0, row.descriptionParts() - 1);
        QVERIFY2(!parseNativeDataInfo(oneShort), row.name);
        if (fixed) {
            // The description must be read and only then refused; testing none first also keeps an
            // empty result from being dereferenced.
            const auto none = parseNativeDataInfo(splitCommand(head + QStringLiteral("0/500")));
            QVERIFY2(none && !nativeDataInfoFits(*none), row.name);
        }
    }
}

QTEST_GUILESS_MAIN(TestNativeDataInfo)
#include "tst_nativedatainfo.moc"
