/*
 * Checks how the query strings of /trace and /history are read and refused. A row's query text
 * goes through parameters(), which splits it into name and value pairs, and then into
 * readTraceQuery() or checkHistoryQuery(). An error text has to match to the letter, and an empty
 * one means the query was accepted. Qt Test runs trace() and history() once per row of the _data
 * slot with the same name, so the column names and types there must agree with the QFETCH lines.
 */
#include "status/tracequery.h"

#include <QtTest>

namespace {

// "a=1&b=2" as the request reader hands it over.
QueryParameters parameters(const QByteArray& query)
{
    QueryParameters list;
    for (const QByteArray& pair : query.split('&')) {
        // Splitting an empty query still gives one empty piece; skipping it makes "" an empty list
        // instead of one nameless parameter.
        if (pair.isEmpty())
            continue;
        const int equals = pair.indexOf('=');
        // The cut is at the first '=', so "a=b=c" gives the value "b=c". A name without '=' and
        // one with nothing after it both come out with an empty value.
        list.append({equals < 0 ? pair : pair.left(equals),
                     equals < 0 ? QByteArray() : pair.mid(equals + 1)});
    }
    return list;
}

} // namespace

class TestTraceQuery : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void trace_data();
    void trace();
    void history_data();
    void history();
};

void TestTraceQuery::trace_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<quint64>("device");
    QTest::addColumn<int>("width");
    QTest::addColumn<qint64>("from");
    QTest::addColumn<QByteArray>("error");

    const QByteArray width = "width must be a whole number from 16 to 4096";
    const QByteArray from = "from must be -1 or a whole number from 0 to 9007199254740991";
    const QByteArray device = "device must be a device's id from /status, a whole number from 1 up";
    QTest::newRow("the page's first poll") << QByteArray("device=3&width=800&from=-1") << quint64(3)
                                           << 800 << qint64(-1) << QByteArray();
    QTest::newRow("defaults") << QByteArray("device=3") << quint64(3) << 800 << qint64(-1)
                              << QByteArray();
    QTest::newRow("with the token") << QByteArray("token=abc&device=3&width=16&from=0")
                                    << quint64(3) << 16 << qint64(0) << QByteArray();
    // The top of both ranges: 2^64 - 1 for the device, and 2^53 - 1 for from, up to which a double
    // holds each whole number exactly.
    QTest::newRow("widest and furthest") << QByteArray("device=18446744073709551615&width=4096&from=9007199254740991")
                                         << quint64(18446744073709551615ULL) << 4096
                                         << qint64(9007199254740991LL) << QByteArray();
    // In the rows that expect an error, the zeros for device, width and from are fillers: trace()
    // returns before comparing them.
    QTest::newRow("width below its range") << QByteArray("device=3&width=15") << quint64(0) << 0
                                           << qint64(0) << width;
    QTest::newRow("width 0") << QByteArray("device=3&width=0") << quint64(0) << 0 << qint64(0)
                             << width;
    QTest::newRow("width negative") << QByteArray("device=3&width=-100") << quint64(0) << 0
                                    << qint64(0) << width;
    QTest::newRow("width above its range") << QByteArray("device=3&width=4097") << quint64(0) << 0
                                           << qint64(0) << width;
    QTest::newRow("width a word") << QByteArray("device=3&width=wide") << quint64(0) << 0
                                  << qint64(0) << width;
    // A width that is given but empty is an error; the default of 800 is for a width left out.
    QTest::newRow("width empty") << QByteArray("device=3&width=") << quint64(0) << 0 << qint64(0)
                                 << width;
    QTest::newRow("width with a point") << QByteArray("device=3&width=800.0") << quint64(0) << 0
                                        << qint64(0) << width;
    // Parsers such as strtol accept a leading plus or blank and would read 800 in this row and the
    // next, so these two pin down that digits must stand alone.
    QTest::newRow("width with a plus") << QByteArray("device=3&width=+800") << quint64(0) << 0
                                       << qint64(0) << width;
    QTest::newRow("width with a blank") << QByteArray("device=3&width= 800") << quint64(0) << 0
                                        << qint64(0) << width;
    QTest::newRow("width past 64 bits") << QByteArray("device=3&width=99999999999999999999")
                                        << quint64(0) << 0 << qint64(0) << width;
    QTest::newRow("from below -1") << QByteArray("device=3&from=-2") << quint64(0) << 0
                                   << qint64(0) << from;
    // 2^53, one past the largest value accepted.
    QTest::newRow("from past its range") << QByteArray("device=3&from=9007199254740992")
                                         << quint64(0) << 0 << qint64(0) << from;
    QTest::newRow("from a word") << QByteArray("device=3&from=soon") << quint64(0) << 0
                                 << qint64(0) << from;
    // Read as a floating point number this would be 1000, well within the range, yet it must be
    // refused.
    QTest::newRow("from in exponent form") << QByteArray("device=3&from=1e3") << quint64(0) << 0
                                           << qint64(0) << from;
    // Unlike width and from, device has no default, and leaving it out has its own message,
    // different from the one for a bad id.
    QTest::newRow("no device") << QByteArray("width=800") << quint64(0) << 0 << qint64(0)
                               << QByteArray("device is missing: /trace?device=ID, the id from /status");
    QTest::newRow("device 0") << QByteArray("device=0") << quint64(0) << 0 << qint64(0) << device;
    QTest::newRow("device negative") << QByteArray("device=-3") << quint64(0) << 0 << qint64(0)
                                     << device;
    QTest::newRow("device a word") << QByteArray("device=first") << quint64(0) << 0 << qint64(0)
                                   << device;
    // 2^64, which would wrap round to 0 in 64 bits; it must be reported like other bad ids.
    QTest::newRow("device past 64 bits") << QByteArray("device=18446744073709551616")
                                         << quint64(0) << 0 << qint64(0) << device;
    // Ignoring the unknown name would quietly answer with the default width.
    QTest::newRow("a misspelt parameter") << QByteArray("device=3&widht=800") << quint64(0) << 0
                                          << qint64(0)
                                          << QByteArray("unknown parameter \"widht\"; /trace takes device, width and from");
    // The name is echoed in the error, so its newline and its quote each become '?': a, newline,
    // b, quote, c is shown as a?b?c.
    QTest::newRow("a name that would break the line") << QByteArray("device=3&a\nb\"c=1")
                                                      << quint64(0) << 0 << qint64(0)
                                                      << QByteArray("unknown parameter \"a?b?c\"; /trace takes device, width and from");
    // Both values are within range; the repetition alone is the error, so neither the first nor
    // the last wins.
    QTest::newRow("a parameter twice") << QByteArray("device=3&width=800&width=100") << quint64(0)
                                       << 0 << qint64(0)
                                       << QByteArray("width is given more than once");
}

void TestTraceQuery::trace()
{
    QFETCH(QByteArray, query);
    QFETCH(quint64, device);
    QFETCH(int, width);
    QFETCH(qint64, from);
    QFETCH(QByteArray, error);
    const TraceQuery read = readTraceQuery(parameters(query));
    QCOMPARE(read.error, error);
    // The error has to stay a single line, whatever the query contained.
    QVERIFY(!read.error.contains('\n'));
    if (!error.isEmpty())
        return;
    QCOMPARE(read.request.device, device);
    QCOMPARE(read.request.width, width);
    QCOMPARE(read.request.from, from);
}

void TestTraceQuery::history_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QByteArray>("error");
    QTest::newRow("none") << QByteArray() << QByteArray();
    QTest::newRow("the token") << QByteArray("token=abc") << QByteArray();
    // The token passes here as it does for /trace, so the error names device, which /trace accepts
    // but /history does not.
    QTest::newRow("anything else") << QByteArray("token=abc&device=3")
                                   << QByteArray("unknown parameter \"device\"; /history takes none");
}

void TestTraceQuery::history()
{
    QFETCH(QByteArray, query);
    QFETCH(QByteArray, error);
    QCOMPARE(checkHistoryQuery(parameters(query)), error);
}

// Q_OBJECT stands in a .cpp file here, so moc's output has to be included below, after the class
// it describes.
QTEST_MAIN(TestTraceQuery)
#include "tst_tracequery.moc"
