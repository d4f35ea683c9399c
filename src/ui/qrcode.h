#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

// One encoded QR symbol: width x width module bytes, row by row; bit 0 set marks a dark module.
struct QrSymbol {
    int width = 0;
    QByteArray modules;

    bool isNull() const { return modules.isEmpty(); }
    bool isDark(int x, int y) const { return modules.at(y * width + x) & 1; }
};

// Encodes the UTF-8 bytes of text at minimum version 2, level Q, with the 8-bit mode hint
// (libqrencode still packs runs of digits or upper-case letters densely), case-sensitive.
// Null when libqrencode gives no symbol (the text needs more than version 40 holds at level Q).
QrSymbol encodeQrSymbol(const QString& text);

// Paints the symbol over the whole width x height image, modules edge to edge with no quiet
// zone. Module edges are computed in double precision, so they fall on fractional pixels.
QImage paintQrSymbol(const QrSymbol& symbol, int width, int height);

// The two steps above; a null image when the text cannot be encoded.
QImage renderQrCode(const QString& text, int width, int height);
