// A stand-in crash handler for Windows, where the crash reporting test cannot use a shell
// script: waits for a file "go" beside itself (at most about ten seconds), then writes its
// arguments, one a line, to args.txt beside itself.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QThread>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QDir folder(QCoreApplication::applicationDirPath());
    for (int i = 0; i < 200 && !folder.exists(QStringLiteral("go")); ++i)
        QThread::msleep(50);
    QFile out(folder.filePath(QStringLiteral("args.tmp")));
    if (!out.open(QIODevice::WriteOnly))
        return 1;
    for (const QString& argument : QCoreApplication::arguments().mid(1))
        out.write(argument.toUtf8() + '\n');
    out.close();
    return QFile::rename(out.fileName(), folder.filePath(QStringLiteral("args.txt"))) ? 0 : 1;
}
