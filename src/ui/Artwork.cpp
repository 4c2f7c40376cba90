#include "Artwork.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace vela::ui::artwork {

namespace {

QPixmap canvas(int width, int height) {
    QPixmap pixmap(width, height);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

void fitText(QPainter &p, const QRectF &box, const QString &text, int maxPixel, bool bold = true) {
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setBold(bold);
    int pixel = maxPixel;
    for (; pixel > 6; --pixel) {
        font.setPixelSize(pixel);
        if (QFontMetricsF(font).horizontalAdvance(text) <= box.width())
            break;
    }
    p.setFont(font);
    p.drawText(box, Qt::AlignCenter, text);
}

} // namespace

QIcon tile(const QString &text, const QColor &colour, int width, int height) {
    QPixmap pixmap = canvas(width, height);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient gradient(0, 0, 0, height);
    gradient.setColorAt(0, colour.lighter(125));
    gradient.setColorAt(1, colour.darker(115));
    QPainterPath path;
    path.addRoundedRect(QRectF(1, 1, width - 2, height - 2), 8, 8);
    p.fillPath(path, gradient);
    p.setPen(Qt::white);
    fitText(p, QRectF(4, 2, width - 8, height - 4), text, height / 2);
    return QIcon(pixmap);
}

QPixmap logo(const QString &title, const QString &subtitle, const QColor &colour, int width, int height) {
    QPixmap pixmap = canvas(width, height);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(2, 2, width - 4, height - 4), 14, 14);
    QLinearGradient gradient(0, 0, width, height);
    gradient.setColorAt(0, colour.lighter(160));
    gradient.setColorAt(1, colour);
    p.fillPath(path, gradient);
    p.setPen(Qt::white);
    const qreal titleHeight = subtitle.isEmpty() ? height : height * 0.62;
    fitText(p, QRectF(8, 4, width - 16, titleHeight - 4), title, qMin(64, int(titleHeight * 0.6)));
    if (!subtitle.isEmpty())
        fitText(p, QRectF(8, titleHeight - 6, width - 16, height - titleHeight), subtitle, int(height * 0.14),
                false);
    return pixmap;
}

namespace {

QIcon symbol(const QColor &colour, const std::function<void(QPainter &, int)> &draw, int size = 64) {
    QPixmap pixmap = canvas(size, size);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(colour);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QRectF(2, 2, size - 4, size - 4));
    QPen pen(Qt::white, size / 10.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    draw(p, size);
    return QIcon(pixmap);
}

} // namespace

QIcon check() {
    return symbol(QColor(0, 128, 0), [](QPainter &p, int s) {
        p.drawPolyline(QPolygonF(
            {QPointF(s * 0.27, s * 0.52), QPointF(s * 0.44, s * 0.69), QPointF(s * 0.74, s * 0.33)}));
    });
}

QIcon clear() {
    return symbol(QColor(196, 0, 0), [](QPainter &p, int s) {
        p.drawLine(QPointF(s * 0.32, s * 0.32), QPointF(s * 0.68, s * 0.68));
        p.drawLine(QPointF(s * 0.68, s * 0.32), QPointF(s * 0.32, s * 0.68));
    });
}

QIcon exit() {
    return symbol(QColor(160, 40, 40), [](QPainter &p, int s) {
        p.drawArc(QRectF(s * 0.28, s * 0.3, s * 0.44, s * 0.44), 120 * 16, 300 * 16);
        p.drawLine(QPointF(s * 0.5, s * 0.22), QPointF(s * 0.5, s * 0.5));
    });
}

QIcon tools() {
    return symbol(QColor(67, 105, 148), [](QPainter &p, int s) {
        p.drawLine(QPointF(s * 0.3, s * 0.7), QPointF(s * 0.62, s * 0.38));
        p.drawEllipse(QRectF(s * 0.56, s * 0.22, s * 0.22, s * 0.22));
    });
}

QIcon menuEntry(const QColor &colour, const QString &glyph) {
    QPixmap pixmap = canvas(32, 32);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(colour);
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRectF(1, 1, 30, 30), 6, 6);
    p.setPen(Qt::white);
    fitText(p, QRectF(2, 2, 28, 28), glyph, 16);
    return QIcon(pixmap);
}

} // namespace vela::ui::artwork
