/*
 * Turns one text line of the remote control into a RemoteLine, and works filename options into the
 * naming from which the next recording's relative path is built. readRemoteLine only splits a line
 * into a kind and raw options. applyFilename checks those options on a copy of the naming, and the
 * copy replaces the caller's naming only after remoteFile has made a path from it. A start later
 * calls remoteFile again on the accepted naming. Paths are handled as text, without looking at the
 * disk.
 */
#include "recording/remotecommand.h"

#include <QDir>
#include <QRegularExpression>

namespace {

// Accepts ASCII a to z only, compared by UTF-16 code unit, so "é" fails and so does empty text.
bool isLowerLetters(const QString& text)
{
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        if (c.unicode() < u'a' || c.unicode() > u'z')
            return false;
    }
    return true;
}

// A path component a template may produce: letters, digits, "-", "_" and ".", not "." or "..".
bool isSafeComponent(const QString& part)
{
    if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
        return false;
    for (const QChar c : part) {
        const char16_t u = c.unicode();
        const bool ok = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z')
            || (u >= u'0' && u <= u'9') || u == u'-' || u == u'_' || u == u'.';
        if (!ok)
            return false;
    }
    return true;
}

// Tells by text alone whether `path` is `folder` or lies below it. The slash added to the base
// keeps "/data/rec2" from counting as inside "/data/rec"; a base such as "/" already ends in one.
// Only `folder` is cleaned here, so `path` must come in cleaned. An empty folder contains nothing.
bool within(const QString& path, const QString& folder)
{
    const QString base = QDir::cleanPath(folder);
    return !base.isEmpty()
        && (path == base || path.startsWith(base.endsWith(QLatin1Char('/')) ? base
                                                                              : base + '/'));
}

} // namespace

RemoteLine readRemoteLine(const QString& line)
{
    RemoteLine read;
    const QString text = line.trimmed();
    if (text.isEmpty()) {
        read.kind = RemoteLine::Blank;
        return read;
    }
    static const struct {
        const char* text;
        RemoteLine::Kind kind;
    } words[] = {{"select all", RemoteLine::SelectAll}, {"select none", RemoteLine::SelectNone},
                 {"update", RemoteLine::Update},        {"start", RemoteLine::Start},
                 {"stop", RemoteLine::Stop},            {"status", RemoteLine::Status}};
    // The whole trimmed line must match, so "start now" falls through and ends as Unknown.
    for (const auto& word : words) {
        if (text == QLatin1String(word.text)) {
            read.kind = word.kind;
            return read;
        }
    }
    if (text == QLatin1String("filename") || text.startsWith(QLatin1String("filename "))
        || text.startsWith(QLatin1String("filename{"))) {
        // LabRecorder's own reading: {name:value}, names of word characters, values up to "}".
        static const QRegularExpression option(QStringLiteral("\\{(\\w+?):([^}]*)\\}"));
        read.kind = RemoteLine::Filename;
        auto matches = option.globalMatch(text);
        // Text outside the brace groups is skipped. A name ends at the first colon, so
        // "{root:C:\Data}" gives "root" and "C:\Data".
        while (matches.hasNext()) {
            const QRegularExpressionMatch match = matches.next();
            read.options.append({match.captured(1).toLower(), match.captured(2)});
        }
        return read;
    }
    read.kind = RemoteLine::Unknown;
    return read;
}

QString applyFilename(RemoteNaming& naming, const QList<QPair<QString, QString>>& options,
                      const RemoteRoots& roots)
{
    RemoteNaming next = naming;
    // Options apply in order: a repeated name ends with its last value, but each occurrence must
    // pass its check. Any refusal returns before `naming` is touched.
    for (const auto& option : options) {
        const QString& name = option.first;
        const QString value = option.second.trimmed();
        // Points into `next` for the four plain labels, which share one check and one assignment;
        // null for every other option.
        QString* label = nullptr;
        if (name == QLatin1String("participant"))
            label = &next.labels.participant;
        else if (name == QLatin1String("session"))
            label = &next.labels.session;
        else if (name == QLatin1String("task"))
            label = &next.labels.task;
        else if (name == QLatin1String("acquisition"))
            label = &next.labels.acquisition;
        if (label) {
            // An empty acquisition is none, as in record_start.
            if (!(value.isEmpty() && label == &next.labels.acquisition) && !isBidsLabel(value))
                return QStringLiteral("the %1 label must be letters and digits only").arg(name);
            *label = value;
        } else if (name == QLatin1String("run")) {
            if (!isRunNumber(value))
                return QStringLiteral("the run must be a number");
            next.labels.run = value;
        } else if (name == QLatin1String("modality")) {
            if (!isLowerLetters(value.toLower()))
                return QStringLiteral("the modality must be letters only");
            next.labels.modality = value.toLower();
        } else if (name == QLatin1String("template")) {
            // Not checked here, because later options may still change the labels it uses;
            // remoteFile judges it after the loop. An empty value goes back to the BIDS name.
            next.fileTemplate = value;
        } else if (name == QLatin1String("root")) {
            // A root from a script written on another system ("C:\Data") names no folder here.
            if (value.contains(QLatin1Char('\\')) && QDir::separator() != QLatin1Char('\\'))
                return QStringLiteral("the root %1 is no folder on this computer").arg(value);
            const QString given = QDir::fromNativeSeparators(value);
            // Cleaning must come before within(), which compares text: with recordings in
            // "/data/rec", "../x" becomes "/data/x" and is refused instead of matching the prefix.
            const QString path = QDir::cleanPath(QDir::isAbsolutePath(given)
                                                     ? given
                                                     : QDir(roots.recordings).filePath(given));
            bool allowed = within(path, roots.recordings);
            for (const QString& extra : roots.extra)
                allowed = allowed || within(path, extra);
            // An empty value would resolve to the recordings folder itself and pass, so it is
            // refused explicitly.
            if (value.isEmpty() || !allowed)
                return QStringLiteral("the root must lie within %1")
                    .arg(QStringList(QStringList{roots.recordings} + roots.extra)
                             .join(QStringLiteral(" or ")));
            next.root = path;
        } else {
            return QStringLiteral("unknown filename part {%1:}").arg(name);
        }
    }
    QString refusal;
    if (remoteFile(next, &refusal).isEmpty())
        return refusal;
    naming = next;
    return QString();
}

QString remoteFile(const RemoteNaming& naming, QString* refusal)
{
    if (naming.fileTemplate.isEmpty())
        return bidsRelativePath(naming.labels);
    const RecordingLabels& labels = naming.labels;
    QString name = naming.fileTemplate;
    // LabRecorder's optional part: "[_acq-%a]" stays only with an acquisition label.
    static const QRegularExpression optional(QStringLiteral("\\[([^\\]]*)\\]"));
    // Keeps or drops every bracketed part, whatever it holds: "%p[_acq-%a]" gives "P001" without
    // an acquisition and "P001_acq-rest" with "rest". The brackets have to go either way, as
    // isSafeComponent refuses them.
    name.replace(optional, labels.acquisition.isEmpty() ? QString() : QStringLiteral("\\1"));
    name.replace(QLatin1String("%p"), labels.participant)
        .replace(QLatin1String("%s"), labels.session)
        .replace(QLatin1String("%b"), labels.task)
        .replace(QLatin1String("%n"), labels.run)
        .replace(QLatin1String("%r"), runText(labels.run))
        .replace(QLatin1String("%a"), labels.acquisition)
        .replace(QLatin1String("%m"), labels.modality);
    // Done before the split, so that "a\..\b" is seen as three components and its ".." is caught.
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QStringList parts = name.split(QLatin1Char('/'));
    // The finished text is checked, not the template. A leading, trailing or doubled slash yields
    // an empty component and is refused, which also rules out absolute paths; an unknown
    // placeholder fails through its "%".
    for (const QString& part : parts) {
        if (!isSafeComponent(part)) {
            if (refusal)
                *refusal = QStringLiteral("the template must give a path below the root of "
                                          "letters, digits, \"-\", \"_\" and \".\"");
            return QString();
        }
    }
    if (!name.endsWith(QLatin1String(".xdf")))
        name += QStringLiteral(".xdf");
    return name;
}
