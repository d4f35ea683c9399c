// Log lines per second through the hub's log handler, against the same lines written by a
// handler that opens and closes its file for each line (what a simple handler does), and
// against the floor: the same bytes, already formatted, handed to write(2) one line at a time.
// One thread writes; 3 runs, median and range; lines of a typical length.
//
//   bench_logfile [lines per run]

#include "base/logmessagehandler.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

QString g_reopenPath;

// Opens, appends one line and closes, each time.
void reopeningHandler(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    QFile file(g_reopenPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    QByteArray bytes = formatLogLine(QDateTime::currentDateTime(), type, context.file,
                                     context.line, text)
                           .toUtf8();
    bytes.append("\r\n", 2);
    file.write(bytes);
}

const char* const text = "App 3f2a9c1e stream KZM_EEG_RQ_7 consumer connected (a line of "
                         "typical length)";

double runHandler(QtMessageHandler handler, int lines)
{
    qInstallMessageHandler(handler);
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < lines; ++i)
        qDebug("%s %d", text, i);
    const double seconds = timer.nsecsElapsed() / 1e9;
    qInstallMessageHandler(nullptr);
    return lines / seconds;
}

double runFloor(const QString& path, int lines)
{
    const QByteArray line =
        formatLogLine(QDateTime::currentDateTime(), QtDebugMsg, __FILE__, __LINE__,
                      QString::fromLatin1(text) + QStringLiteral(" 12345"))
            .toUtf8()
        + "\r\n";
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < lines; ++i)
        if (::write(fd, line.constData(), size_t(line.size())) < 0)
            break;
    const double seconds = timer.nsecsElapsed() / 1e9;
    ::close(fd);
    return lines / seconds;
}

struct Figure {
    double median, low, high;
};

Figure summarise(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const int lines = argc > 1 ? std::max(1, atoi(argv[1])) : 100000;
    QTemporaryDir folder;
    std::vector<double> hub, reopen, floor;
    for (int run = 0; run < 3; ++run) {
        const QString prefix = folder.filePath(QStringLiteral("run%1-").arg(run));
        openLogFile(prefix + QStringLiteral("hub.txt"));
        hub.push_back(runHandler(logMessageHandler, lines));
        g_reopenPath = prefix + QStringLiteral("reopen.txt");
        reopen.push_back(runHandler(reopeningHandler, lines));
        floor.push_back(runFloor(prefix + QStringLiteral("floor.txt"), lines));
    }
    const Figure h = summarise(hub), r = summarise(reopen), f = summarise(floor);
    std::printf("%d lines per run, 3 runs: lines/s median [range]\n", lines);
    std::printf("hub handler (file kept open)   %10.0f [%.0f-%.0f]\n", h.median, h.low, h.high);
    std::printf("reopen per line (reference)    %10.0f [%.0f-%.0f]\n", r.median, r.low, r.high);
    std::printf("floor: write(2) per line       %10.0f [%.0f-%.0f]\n", f.median, f.low, f.high);
    std::printf("hub / reopen %.2f, hub / floor %.2f\n", h.median / r.median, h.median / f.median);
    return 0;
}
