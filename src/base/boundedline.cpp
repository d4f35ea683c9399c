/*
 * Shortens an overlong text and notes its size: "abcdef" at 4 gives "abcd ... (6 characters)".
 */
#include "base/boundedline.h"

QString boundedLine(const QString& text, int maxChars)
{
    if (text.size() <= maxChars)
        return text;
    int keep = qMax(0, maxChars);
    if (keep > 0 && text.at(keep - 1).isHighSurrogate())
        --keep;
    return text.left(keep) + QStringLiteral(" ... (%1 characters)").arg(text.size());
}
