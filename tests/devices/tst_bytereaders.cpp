/*
 * Checks the functions that turn a device packet into numbers, roughly in the order a packet meets
 * them: Base64 text to bytes, sequence number, length check, raw integers, scaled values. Nearly
 * every test is a table whose rows sit on the limits, with the expected numbers written out. The
 * last two tests compare instead: the Base64 decoder with Qt's, and the block reader with reading
 * one value at a time.
 */
#include "devices/bytereaders.h"

#include <QRandomGenerator>
#include <QtTest>

#include <limits>
#include <vector>

// Registers the type with Qt's meta type system, so that a test data column can hold it and QFETCH
// can read it back.
Q_DECLARE_METATYPE(Value16Form)

class TestByteReaders : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void rawValue_data();
    void rawValue();
    void physicalValue_data();
    void physicalValue();
    void packetHoldsSamples_data();
    void packetHoldsSamples();
    void decoderCanHold_data();
    void decoderCanHold();
    void sequence_data();
    void sequence();
    void wrappingMulAdd_data();
    void wrappingMulAdd();
    void decodeNativePayload_data();
    void decodeNativePayload();
    void decodeNativePayloadAgreesWithQt();
    void physicalValuesAreEachValueRead_data();
    void physicalValuesAreEachValueRead();
};

// Each row gives the bytes of one value, its width and form, the integer expected and the bytes it
// takes up. A width other than 8, 16 or 24 takes no bytes and reads as 0.
void TestByteReaders::rawValue_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("bits");
    QTest::addColumn<Value16Form>("form");
    QTest::addColumn<int>("expected");
    QTest::addColumn<int>("consumed");

    const auto plain = Value16Form::SignedLittleEndian;
    const auto packed = Value16Form::Compressed;
    // 24-bit values are stored with an offset: the big-endian number minus 0x800000. So 80 00 00
    // is 0, 7F FF FF is -1 and 81 23 45 is 0x012345.
    QTest::newRow("24 bit 80 00 00 is zero") << QByteArray::fromHex("800000") << 24 << plain << 0 << 3;
    QTest::newRow("24 bit 00 00 00 is lowest")
        << QByteArray::fromHex("000000") << 24 << plain << -8388608 << 3;
    QTest::newRow("24 bit FF FF FF is highest")
        << QByteArray::fromHex("FFFFFF") << 24 << plain << 8388607 << 3;
    QTest::newRow("24 bit is big-endian")
        << QByteArray::fromHex("812345") << 24 << plain << 0x012345 << 3;
    QTest::newRow("24 bit below the middle")
        << QByteArray::fromHex("7FFFFF") << 24 << plain << -1 << 3;
    // 16-bit values are little-endian two's complement: 01 80 is 0x8001, which is 32769 - 65536 =
    // -32767.
    QTest::newRow("16 bit 01 80") << QByteArray::fromHex("0180") << 16 << plain << -32767 << 2;
    QTest::newRow("16 bit is little-endian")
        << QByteArray::fromHex("3412") << 16 << plain << 0x1234 << 2;
    QTest::newRow("16 bit highest") << QByteArray::fromHex("FF7F") << 16 << plain << 32767 << 2;
    QTest::newRow("16 bit lowest") << QByteArray::fromHex("0080") << 16 << plain << -32768 << 2;
    QTest::newRow("8 bit FF") << QByteArray::fromHex("FF") << 8 << plain << -1 << 1;
    QTest::newRow("8 bit 80") << QByteArray::fromHex("80") << 8 << plain << -128 << 1;
    QTest::newRow("8 bit 7F") << QByteArray::fromHex("7F") << 8 << plain << 127 << 1;
    QTest::newRow("width 12 reads nothing") << QByteArray::fromHex("FFFF") << 12 << plain << 0 << 0;
    QTest::newRow("width 0 reads nothing") << QByteArray() << 0 << plain << 0 << 0;
    QTest::newRow("width 32 reads nothing") << QByteArray::fromHex("FFFFFFFF") << 32 << plain << 0
                                            << 0;
    QTest::newRow("width -8 reads nothing") << QByteArray::fromHex("FF") << -8 << plain << 0 << 0;

    // The compressed form keeps a shift count in the low 4 bits and a signed 12-bit mantissa above
    // them. 13 00 is 0x0013: mantissa 1, shift 3, so 1 * 8 = 8.
    QTest::newRow("compressed 13 00") << QByteArray::fromHex("1300") << 16 << packed << 8 << 2;
    QTest::newRow("compressed 21 00") << QByteArray::fromHex("2100") << 16 << packed << 4 << 2;
    QTest::newRow("compressed F0 FF") << QByteArray::fromHex("F0FF") << 16 << packed << -1 << 2;
    // The largest value: 0x7FFF has mantissa 2047 and shift 15, so 2047 * 32768 = 67076096. The
    // lowest, 0x800F below, is -2048 * 32768.
    QTest::newRow("compressed FF 7F") << QByteArray::fromHex("FF7F") << 16 << packed << 67076096
                                      << 2;
    QTest::newRow("compressed 0F 80") << QByteArray::fromHex("0F80") << 16 << packed
                                      << -67108864 << 2;
    QTest::newRow("compressed mantissa only")
        << QByteArray::fromHex("3012") << 16 << packed << 0x123 << 2;
    // 0xFFE2 has mantissa 0xFFE, which is -2, and shift 2: -2 * 4 = -8. The sign has to survive
    // the split.
    QTest::newRow("compressed negative with exponent")
        << QByteArray::fromHex("E2FF") << 16 << packed << -8 << 2;
    // The form concerns the 16-bit width only; 8-bit and 24-bit values read the same with either
    // form.
    QTest::newRow("compressed leaves 8 bit alone")
        << QByteArray::fromHex("FF") << 8 << packed << -1 << 1;
    QTest::newRow("compressed leaves 24 bit alone")
        << QByteArray::fromHex("000000") << 24 << packed << -8388608 << 3;
}

void TestByteReaders::rawValue()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, bits);
    QFETCH(Value16Form, form);
    QFETCH(int, expected);
    QFETCH(int, consumed);

    // For an unknown width this is 0, so the array below is empty and the reader has to return 0
    // without touching a byte.
    QCOMPARE(bytesPerValue(bits), consumed);
    // Exactly as many bytes as the width takes, so an over-read shows under the sanitizers.
    const QByteArray exact = bytes.left(consumed);
    QCOMPARE(readRawValue(reinterpret_cast<const uchar*>(exact.constData()), bits, form),
             expected);
}

void TestByteReaders::physicalValue_data()
{
    QTest::addColumn<int>("raw");
    QTest::addColumn<double>("scale");
    QTest::addColumn<double>("expected");

    QTest::newRow("exact") << -8388608 << 0.5 << -4194304.0;
    QTest::newRow("scale one") << 67076096 << 1.0 << 67076096.0;
    // The product is rounded to single precision: 3 * 0.1 becomes the float nearest to 0.3, which
    // written as a double has these digits.
    QTest::newRow("rounded to single precision") << 3 << 0.1 << 0.30000001192092896;
    QTest::newRow("highest 24 bit at a typical scale")
        << 8388607 << 0.02235174 << 187499.96875;
    // 16777217 is 2^24 + 1, the first whole number a float cannot hold; it rounds to the even
    // neighbour 16777216.
    QTest::newRow("beyond single precision integers") << 16777217 << 1.0 << 16777216.0;
    QTest::newRow("zero scale") << 123 << 0.0 << 0.0;
}

void TestByteReaders::physicalValue()
{
    QFETCH(int, raw);
    QFETCH(double, scale);
    QFETCH(double, expected);
    // The leading :: names the free function; inside the class the plain name would find the test
    // slot of the same name. The other tests use it for the same reason.
    QCOMPARE(::physicalValue(raw, scale), expected);
}

// The rule under test: the size must reach offset + samples * channels * bytes per value. Trailing
// bytes are allowed.
void TestByteReaders::packetHoldsSamples_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("samples");
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("bits");
    QTest::addColumn<bool>("expected");

    // 3 + 10 * 8 * 3 = 243 bytes. The 16-bit rows below follow the same sum: 3 + 8 * 8 * 2 = 131
    // and 3 + 21 * 3 * 2 = 129.
    QTest::newRow("exact 24 bit packet") << 243 << 3 << 10 << 8 << 24 << true;
    QTest::newRow("one byte short") << 242 << 3 << 10 << 8 << 24 << false;
    QTest::newRow("trailing bytes allowed") << 300 << 3 << 10 << 8 << 24 << true;
    QTest::newRow("KZRT 8 channels") << 131 << 3 << 8 << 8 << 16 << true;
    QTest::newRow("KZRT 3 channels") << 129 << 3 << 21 << 3 << 16 << true;
    QTest::newRow("KZRT 3 channels short") << 128 << 3 << 21 << 3 << 16 << false;
    QTest::newRow("width 12 needs the header only") << 3 << 3 << 10 << 8 << 12 << true;
    QTest::newRow("no channels need the header only") << 3 << 3 << 10 << 0 << 24 << true;
    // With no samples to read nothing is needed, not even the header, so a size of 0 passes; a
    // negative sample count is treated alike, while a negative offset or channel count is refused.
    QTest::newRow("no samples") << 0 << 3 << 0 << 8 << 24 << true;
    QTest::newRow("negative samples") << 0 << 3 << -5 << 8 << 24 << true;
    QTest::newRow("negative offset") << 100 << -1 << 2 << 2 << 8 << false;
    QTest::newRow("negative channels") << 100 << 3 << 2 << -2 << 8 << false;
    // 32768 * 65536 * 3 is 6442450944. Cut to 32 bits it would turn negative and the packet would
    // seem long enough, so the product needs a wider type.
    QTest::newRow("counts past 32 bits")
        << std::numeric_limits<int>::max() << 3 << 32768 << 65536 << 24 << false;
}

void TestByteReaders::packetHoldsSamples()
{
    QFETCH(int, size);
    QFETCH(int, offset);
    QFETCH(int, samples);
    QFETCH(int, channels);
    QFETCH(int, bits);
    QFETCH(bool, expected);
    QCOMPARE(::packetHoldsSamples(size, offset, samples, channels, bits), expected);
}

// The rows stand on both sides of each limit: 0 to 64 channels, a rate of 1 to 100000 and at most
// 32768 samples per packet.
void TestByteReaders::decoderCanHold_data()
{
    QTest::addColumn<int>("samplesPerPacket");
    QTest::addColumn<int>("channelCount");
    QTest::addColumn<int>("sampleRate");
    QTest::addColumn<bool>("expected");

    QTest::newRow("typical") << 10 << 8 << 250 << true;
    QTest::newRow("no channels") << 10 << 0 << 250 << true;
    QTest::newRow("64 channels") << 1 << 64 << 250 << true;
    QTest::newRow("65 channels") << 1 << 65 << 250 << false;
    QTest::newRow("negative channels") << 1 << -1 << 250 << false;
    QTest::newRow("rate 1") << 1 << 1 << 1 << true;
    QTest::newRow("rate 0") << 1 << 1 << 0 << false;
    QTest::newRow("negative rate") << 1 << 1 << -1 << false;
    QTest::newRow("most samples per packet") << 32768 << 1 << 250 << true;
    QTest::newRow("one sample too many") << 32769 << 1 << 250 << false;
    QTest::newRow("no samples per packet") << 0 << 1 << 250 << true;
    QTest::newRow("rate 100 kHz") << 1 << 1 << 100000 << true;
    QTest::newRow("rate above 100 kHz") << 1 << 1 << 100001 << false;
}

void TestByteReaders::decoderCanHold()
{
    QFETCH(int, samplesPerPacket);
    QFETCH(int, channelCount);
    QFETCH(int, sampleRate);
    QFETCH(bool, expected);
    QCOMPARE(::decoderCanHold(samplesPerPacket, channelCount, sampleRate), expected);
}

// Sequence numbers count modulo 65536. The gap is the distance forward from the last number to the
// new one: 1 for the next packet, 0 for a repeat.
void TestByteReaders::sequence_data()
{
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<int>("lastSequence");
    QTest::addColumn<int>("seq");
    QTest::addColumn<int>("gap");
    QTest::addColumn<int>("previous");

    // The number lies in the second and third byte, low byte first; the byte in front, here 10, is
    // not part of it.
    QTest::newRow("next after restart") << QByteArray::fromHex("100100") << 0 << 1 << 1 << 0;
    QTest::newRow("0 after restart repeats") << QByteArray::fromHex("100000") << 0 << 0 << 0
                                             << 65535;
    QTest::newRow("4 after restart") << QByteArray::fromHex("100400") << 0 << 4 << 4 << 3;
    QTest::newRow("65535 then 0") << QByteArray::fromHex("100000") << 65535 << 0 << 1 << 65535;
    // A step back by one shows as the longest way forward: 99 - 100 = -1, which is 65535 modulo
    // 65536.
    QTest::newRow("100 then 99") << QByteArray::fromHex("106300") << 100 << 99 << 65535 << 98;
    QTest::newRow("little-endian") << QByteArray::fromHex("883412") << 0x1233 << 0x1234 << 1
                                   << 0x1233;
    QTest::newRow("highest number") << QByteArray::fromHex("88FFFF") << 65535 << 65535 << 0
                                    << 65534;
    // From 65534 to 2 are four steps across the wrap: 65535, 0, 1, 2.
    QTest::newRow("wrap with a gap") << QByteArray::fromHex("100200") << 65534 << 2 << 4 << 1;
}

void TestByteReaders::sequence()
{
    QFETCH(QByteArray, packet);
    QFETCH(int, lastSequence);
    QFETCH(int, seq);
    QFETCH(int, gap);
    QFETCH(int, previous);
    QCOMPARE(readSequence(packet), seq);
    QCOMPARE(sequenceGap(lastSequence, seq), gap);
    QCOMPARE(previousSequence(seq), previous);
}

// a * b + c is kept to its lowest 32 bits, read as a signed number. C++ leaves overflow of a plain
// int undefined, so ordinary int arithmetic could not promise these results.
void TestByteReaders::wrappingMulAdd_data()
{
    QTest::addColumn<int>("a");
    QTest::addColumn<int>("b");
    QTest::addColumn<int>("c");
    QTest::addColumn<int>("expected");
    const int intMax = std::numeric_limits<int>::max();
    const int intMin = std::numeric_limits<int>::min();
    QTest::newRow("plain") << 3 << 4 << 5 << 17;
    QTest::newRow("negative") << -3 << 4 << 5 << -7;
    QTest::newRow("add wraps") << 1 << intMax << 1 << intMin;
    // 65536 * 65536 is 2^32, whose lowest 32 bits are all 0; half of that, 2^31 in the next row,
    // is the sign bit alone and reads as the lowest int.
    QTest::newRow("product wraps to zero") << 65536 << 65536 << 0 << 0;
    QTest::newRow("product wraps negative") << 65536 << 32768 << 0 << intMin;
}

void TestByteReaders::wrappingMulAdd()
{
    QFETCH(int, a);
    QFETCH(int, b);
    QFETCH(int, c);
    QFETCH(int, expected);
    QCOMPARE(::wrappingMulAdd(a, b, c), expected);
}

void TestByteReaders::decodeNativePayload_data()
{
    QTest::addColumn<QString>("payload");
    QTest::addColumn<QByteArray>("expected");
    // E is 4 and A is 0, so EAEA is 000100 000000 000100 000000, regrouped into the bytes 10 01
    // 00.
    QTest::newRow("plain") << QStringLiteral("EAEA") << QByteArray::fromHex("100100");
    QTest::newRow("padded") << QStringLiteral("EAEAAP8=") << QByteArray::fromHex("10010000FF");
    // An equals sign does not end the text; it is skipped like other foreign characters and the
    // bits on both sides join up.
    QTest::newRow("padding inside is skipped")
        << QStringLiteral("EA==EA") << QByteArray::fromHex("100100");
    QTest::newRow("blanks and line breaks skipped")
        << QStringLiteral(" EA\r\nE A\t") << QByteArray::fromHex("100100");
    QTest::newRow("URL alphabet skipped") << QStringLiteral("E-A_EA") << QByteArray::fromHex("100100");
    QTest::newRow("non-ASCII skipped") << QStringLiteral("E\u00e9AE\u20acA")
                                       << QByteArray::fromHex("100100");
    QTest::newRow("plus and slash") << QStringLiteral("+/+/") << QByteArray::fromHex("FBFFBF");
    QTest::newRow("empty") << QString() << QByteArray();
    QTest::newRow("no Base64 character") << QStringLiteral("!!== ?") << QByteArray();
    // Three characters carry 18 bits: two whole bytes, and the 2 bits left over are dropped.
    QTest::newRow("incomplete last byte dropped") << QStringLiteral("EAE")
                                                  << QByteArray::fromHex("1001");
}

void TestByteReaders::decodeNativePayload()
{
    QFETCH(QString, payload);
    QFETCH(QByteArray, expected);
    QCOMPARE(::decodeNativePayload(payload).toHex(), expected.toHex());
}

// The decoder reads the text's characters itself; on ASCII text it decodes exactly what Qt's
// lenient Base64 decoder does, garbage, padding and odd lengths included. Its reused storage
// never carries bytes from one packet into the next.
void TestByteReaders::decodeNativePayloadAgreesWithQt()
{
    // The 64 Base64 characters have to stay in front, because the picks below take an index under
    // 64 for a valid character.
    const QByteArray alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=- _\r\n!~\x7f\x01";
    // A fixed seed gives the same texts in each run, so a failure can be repeated.
    QRandomGenerator random(39);
    // Stays outside the loop, so each decode finds the bytes of the previous text, often a longer
    // one, and has to replace them fully.
    QByteArray reused;
    for (int i = 0; i < 20000; ++i) {
        QByteArray text;
        const int length = random.bounded(0, 64);
        for (int k = 0; k < length; ++k) {
            // Mostly the alphabet proper, so that long valid runs occur.
            const int pick = random.bounded(8) ? random.bounded(64) : random.bounded(int(alphabet.size()));
            text += alphabet.at(pick);
        }
        const QByteArray expected = QByteArray::fromBase64(text);
        // The text is pure ASCII, so Latin-1 turns each byte into exactly one character and both
        // decoders see the same input.
        const QString payload = QString::fromLatin1(text);
        ::decodeNativePayload(payload, &reused);
        if (reused != expected || ::decodeNativePayload(payload) != expected)
            QFAIL(qPrintable(QStringLiteral("%1: %2, Qt %3")
                                 .arg(QString::fromLatin1(text),
                                      QString::fromLatin1(reused.toHex()),
                                      QString::fromLatin1(expected.toHex()))));
    }
}

void TestByteReaders::physicalValuesAreEachValueRead_data()
{
    QTest::addColumn<int>("bits");
    QTest::addColumn<Value16Form>("form");
    QTest::addColumn<double>("scale");
    QTest::newRow("8 bit") << 8 << Value16Form::SignedLittleEndian << 0.5;
    QTest::newRow("16 bit") << 16 << Value16Form::SignedLittleEndian << 0.02;
    QTest::newRow("16 bit compressed") << 16 << Value16Form::Compressed << 1.0;
    QTest::newRow("24 bit") << 24 << Value16Form::SignedLittleEndian << 0.0223517;
    QTest::newRow("unknown width reads zeros") << 12 << Value16Form::SignedLittleEndian << 1.0;
}

// The block reader gives, value by value and to the last bit, what reading each value alone
// gives, and writes nothing past its values.
void TestByteReaders::physicalValuesAreEachValueRead()
{
    QFETCH(int, bits);
    QFETCH(Value16Form, form);
    QFETCH(double, scale);
    // 67 is no multiple of 2, 4 or 8, so a reader working in groups would also have to get a
    // remainder right.
    constexpr int count = 67;
    // Three bytes per value suffice for the widest form; narrower widths use only the front part.
    QByteArray bytes(count * 3, '\0');
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 151 + 7) & 0xFF);
    const auto* data = reinterpret_cast<const uchar*>(bytes.constData());
    // One element more than is read, as a guard; the -1 also shows a value that was left
    // unwritten, since an unknown width must still write zeros.
    std::vector<float> out(count + 1, -1.0f);
    ::readPhysicalValues(data, count, bits, form, scale, out.data());
    const int width = ::bytesPerValue(bits);
    for (int i = 0; i < count; ++i) {
        // With an unknown width, width is 0 and each pass reads at the same address, giving 0 each
        // time.
        const float one = float(::physicalValue(::readRawValue(data + i * width, bits, form), scale));
        QVERIFY2(out[std::size_t(i)] == one, qPrintable(QString::number(i))); // exactly, not fuzzily
    }
    // The guard element must be untouched after the block read.
    QVERIFY(out[count] == -1.0f);
}

QTEST_APPLESS_MAIN(TestByteReaders)
#include "tst_bytereaders.moc"
