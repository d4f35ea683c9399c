#include "base/exedir.h"

#include <vector>

namespace {

// The classic path limit, where the first attempt starts, and the longest path Windows has.
constexpr qsizetype firstPathCapacity = 260;
constexpr qsizetype longestPathUnits = 32767;

} // namespace

QString readGrowingPath(const PathFill& fill)
{
    std::vector<char16_t> buffer;
    // The last attempt holds the longest path and its terminating null.
    for (qsizetype capacity = firstPathCapacity; capacity <= 2 * (longestPathUnits + 1);
         capacity *= 2) {
        buffer.assign(std::size_t(capacity), u'\0');
        const qsizetype length = fill(buffer.data(), capacity);
        if (length <= 0)
            return QString();
        if (length < capacity)
            return QString::fromUtf16(buffer.data(), length);
    }
    return QString();
}

QString folderOfWindowsPath(const QString& modulePath)
{
    QString path = modulePath;
    const QLatin1String longUnc("\\\\?\\UNC\\");
    const QLatin1String longForm("\\\\?\\");
    if (path.startsWith(longUnc, Qt::CaseInsensitive))
        path = QStringLiteral("\\\\") + path.mid(longUnc.size());
    else if (path.startsWith(longForm))
        path = path.mid(longForm.size());
    const qsizetype cut = path.lastIndexOf(QLatin1Char('\\'));
    return cut < 0 ? QString() : path.left(cut);
}
