#include "recording/networkrule.h"

#include "recording/xdfformat.h"

#include <QStringList>

QString continuationKey(const ResolvedStream& stream)
{
    if (stream.sourceId.isEmpty())
        return QStringLiteral("uid\n") + stream.uid;
    // Separated by a character no LSL name or source id carries in practice and a header
    // cannot hold unescaped, so two different streams never give one key.
    return QStringList{QStringLiteral("source"), stream.sourceId, stream.name, stream.type,
                       QString::number(stream.channelCount),
                       QString::number(stream.channelFormat),
                       Xdf::numberText(stream.nominalRate)}
        .join(QLatin1Char('\n'));
}

ResolvedAction resolvedAction(const KnownStream& known, const QString& uid)
{
    if (!known.known)
        return ResolvedAction::Open;
    if (known.reading || uid == known.lostUid)
        return ResolvedAction::Ignore;
    return ResolvedAction::Reopen;
}

QString uidOfInfoXml(const QString& xml)
{
    const int open = xml.indexOf(QLatin1String("<uid>"));
    if (open < 0)
        return QString();
    const int begin = open + 5;
    const int close = xml.indexOf(QLatin1String("</uid>"), begin);
    return close < 0 ? QString() : xml.mid(begin, close - begin).trimmed();
}
