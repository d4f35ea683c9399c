// Writes the folder getExeDir() finds for this executable to stdout, UTF-8, nothing else: the
// exedir test copies it into folders the test runner itself does not live in.
#include "base/exedir.h"

#include <cstdio>

int main()
{
    const QByteArray folder = getExeDir().toUtf8();
    std::fwrite(folder.constData(), 1, std::size_t(folder.size()), stdout);
    return folder.isEmpty() ? 1 : 0;
}
