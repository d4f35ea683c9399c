/*
 * Turns a text into a QR picture in two steps: libqrencode computes the modules, then QPainter
 * draws the dark ones as rectangles on white. A failed encoding travels as a null symbol and
 * leaves renderQrCode as a null image.
 */
#include "ui/qrcode.h"

#include <QPainter>
#include <QRectF>

#include <qrencode.h>

QrSymbol encodeQrSymbol(const QString& text)
{
    QrSymbol symbol;
    const QByteArray utf8 = text.toUtf8();
    QRcode* code = QRcode_encodeString(utf8.constData(), 2, QR_ECLEVEL_Q, QR_MODE_8, 1);
    if (!code)
        return symbol;
    // A symbol without a positive width carries no modules; it counts as no symbol.
    if (code->width > 0) {
        symbol.width = code->width;
        // QByteArray copies the modules, so the library's symbol can be freed below.
        symbol.modules = QByteArray(reinterpret_cast<const char*>(code->data),
                                    code->width * code->width);
    }
    QRcode_free(code);
    return symbol;
}

QImage paintQrSymbol(const QrSymbol& symbol, int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(Qt::white);
    // A null symbol gives a plain white image and never reaches the divisions by n.
    if (symbol.isNull())
        return image;

    const int n = symbol.width;
    const double w = width;
    const double h = height;
    QPainter painter(&image);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            // With 25 modules on 220 pixels each is 8.8 wide, so module 1 spans 8.8 to 17.6.
            if (symbol.isDark(x, y))
                painter.drawRect(QRectF(x * w / n, y * h / n, w / n, h / n));
        }
    }
    return image;
}

QImage renderQrCode(const QString& text, int width, int height)
{
    const QrSymbol symbol = encodeQrSymbol(text);
    if (symbol.isNull())
        return QImage();
    return paintQrSymbol(symbol, width, height);
}
