#pragma once

#include <QString>

// text when it has at most maxChars UTF-16 units; otherwise its first maxChars units (one
// fewer when the cut would split a surrogate pair) followed by " ... (" + the original size +
// " characters)". A line of a log is for people: a frame of a megabyte quoted whole helps no
// one and costs every reader of the log.
QString boundedLine(const QString& text, int maxChars);
