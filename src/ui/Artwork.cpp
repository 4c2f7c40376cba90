/*
 * Paints icons and logos in code with QPainter. An icon is a drawing function in fixed design
 * units, wrapped in an engine that scales it to the size requested, so the function runs anew for
 * each painting. A logo is painted straight into a pixmap at a given pixel density; a keeper
 * object attached to the label watches its events and replaces the pixmap once its size or density
 * no longer fits.
 */
#include "Artwork.h"

#include <QEvent>
#include <QFont>
#include <QIconEngine>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cmath>
#include <functional>
#include <memory>

namespace vela::ui::artwork {

namespace {

using Drawing = std::function<void(QPainter &)>;

// Draws a picture given in design units (DESIGN) at whatever size is asked for, keeping its shape.
class PaintedIcon : public QIconEngine {
public:
    PaintedIcon(QSize design, Drawing draw) : m_design(design), m_draw(std::move(draw)) {}

    // A 96 x 48 design asked for at 64 x 64 gives 64 x 32.
    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override {
        return m_design.scaled(size, Qt::KeepAspectRatio);
    }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State) override {
        const QSize size = m_design.scaled(rect.size(), Qt::KeepAspectRatio);
        // Centres the picture in the space its shape leaves over: 64 x 32 in a 64 x 64 rectangle
        // starts 16 down.
        const QRectF box(rect.x() + (rect.width() - size.width()) / 2.0,
                         rect.y() + (rect.height() - size.height()) / 2.0, size.width(), size.height());
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setRenderHint(QPainter::TextAntialiasing);
        if (mode == QIcon::Disabled)
            painter->setOpacity(0.4);
        painter->translate(box.topLeft());
        // From here the drawing works in design units. Neither side of the design may be zero, as
        // both are divisors.
        painter->scale(box.width() / m_design.width(), box.height() / m_design.height());
        m_draw(*painter);
        painter->restore();
    }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override {
        QPixmap pixmap(actualSize(size, mode, state));
        // A new pixmap holds undefined pixels, and the drawing need not cover its corners.
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        paint(&p, pixmap.rect(), mode, state);
        return pixmap;
    }

    QIconEngine *clone() const override { return new PaintedIcon(m_design, m_draw); }

private:
    QSize m_design;
    Drawing m_draw;
};

QIcon painted(QSize design, Drawing draw) {
    // The QIcon takes ownership of the engine.
    return QIcon(new PaintedIcon(design, std::move(draw)));
}

// Tries sizes from maxPixel down to 7 and keeps the first at which the text fits the box's width.
// Height is not measured, so the caller has to pick a maxPixel that suits the box.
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
    // The drawing outlives this call, so it captures by value; references to the text or colour
    // would dangle.
    return painted(QSize(width, height), [=](QPainter &p) {
        QLinearGradient gradient(0, 0, 0, height);
        gradient.setColorAt(0, colour.lighter(125));
        gradient.setColorAt(1, colour.darker(115));
        QPainterPath path;
        path.addRoundedRect(QRectF(1, 1, width - 2, height - 2), 8, 8);
        p.fillPath(path, gradient);
        p.setPen(Qt::white);
        fitText(p, QRectF(4, 2, width - 8, height - 4), text, height / 2);
    });
}

QPixmap logo(const QString &title, const QString &subtitle, const QColor &colour, int width, int height,
             qreal dpr) {
    // 200 x 100 at a density of 1.5 makes 300 x 150 device pixels. With the ratio set, the painter
    // below still counts in logical units.
    QPixmap pixmap(QSize(width, height) * dpr);
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    // An empty size gives a null pixmap, which no painter can begin on.
    if (width <= 0 || height <= 0)
        return pixmap;
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(2, 2, width - 4, height - 4), 14, 14);
    QLinearGradient gradient(0, 0, width, height);
    gradient.setColorAt(0, colour.lighter(160));
    gradient.setColorAt(1, colour);
    p.fillPath(path, gradient);
    p.setPen(Qt::white);
    // With a subtitle at height 100 the title gets 62 and at most 37 pixels of type, and the
    // subtitle at most 14; without one the title may reach 60.
    const qreal titleHeight = subtitle.isEmpty() ? height : height * 0.62;
    fitText(p, QRectF(8, 4, width - 16, titleHeight - 4), title, qMin(64, int(titleHeight * 0.6)));
    if (!subtitle.isEmpty())
        fitText(p, QRectF(8, titleHeight - 6, width - 16, height - titleHeight), subtitle, int(height * 0.14),
                false);
    return pixmap;
}

namespace {

// Keeps a label's logo at its box's size and its screen's pixel density.
class LogoKeeper : public QObject {
public:
    // The label is parent as well as subject: it deletes the keeper, so m_label stays valid while
    // the keeper lives.
    LogoKeeper(QLabel *label, QString title, QString subtitle, QColor colour, double share)
        : QObject(label), m_label(label), m_title(std::move(title)), m_subtitle(std::move(subtitle)),
          m_colour(colour), m_share(share) {
        label->setAlignment(Qt::AlignCenter);
        label->installEventFilter(this);
        draw();
    }

    // The paint check catches a change of density that brings no resize. The pixmap is replaced
    // before the label paints, and as the fresh one is not stale, the next paint leaves it alone.
    // The event still goes on to the label.
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (watched == m_label && (event->type() == QEvent::Resize || event->type() == QEvent::Show ||
                                   (event->type() == QEvent::Paint && stale())))
            draw();
        return QObject::eventFilter(watched, event);
    }

private:
    QSize wanted() const { return {int(m_label->width() * m_share), int(m_label->height() * m_share)}; }
    bool stale() const {
        const QPixmap shown = m_label->pixmap();
        if (shown.isNull() || !qFuzzyCompare(shown.devicePixelRatio(), m_label->devicePixelRatioF()))
            return true;
        // Pixmaps have whole device pixels, so a fitting logo can be off by a fraction: 101 wide
        // at 1.5 becomes 152 pixels, or 101.33 logical. The tolerance of one keeps that from
        // causing redraws.
        const QSizeF drawn = QSizeF(shown.size()) / shown.devicePixelRatio();
        return std::abs(drawn.width() - wanted().width()) > 1 ||
               std::abs(drawn.height() - wanted().height()) > 1;
    }
    void draw() {
        // Resize and Show can arrive while the picture still fits; then nothing is drawn.
        if (!stale())
            return;
        const QSize size = wanted();
        m_label->setPixmap(
            logo(m_title, m_subtitle, m_colour, size.width(), size.height(), m_label->devicePixelRatioF()));
    }

    QLabel *m_label;
    QString m_title, m_subtitle;
    QColor m_colour;
    double m_share;
};

} // namespace

void showLogo(QLabel *label, const QString &title, const QString &subtitle, const QColor &colour,
              double share) {
    // Each call adds a keeper, so call this once for a label.
    new LogoKeeper(label, title, subtitle, colour, share);
}

namespace {

// Paints a filled disc, then hands over a round white pen, 6.4 wide at size 64, and no brush, so
// the symbols are outlines. They get the size in order to place their points as fractions of it.
QIcon symbol(const QColor &colour, const std::function<void(QPainter &, int)> &draw, int size = 64) {
    return painted(QSize(size, size), [=](QPainter &p) {
        p.setBrush(colour);
        p.setPen(Qt::NoPen);
        p.drawEllipse(QRectF(2, 2, size - 4, size - 4));
        QPen pen(Qt::white, size / 10.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        draw(p, size);
    });
}

} // namespace

QIcon check() {
    return symbol(QColor(0, 128, 0), [](QPainter &p, int s) {
        // y grows downwards: the stroke drops to its lowest point at 0.69, then rises to the
        // right.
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
        // Angles are in sixteenths of a degree, counter-clockwise from three o'clock. From 120
        // degrees the arc sweeps 300 and ends at 60, leaving a gap at the top for the line.
        p.drawArc(QRectF(s * 0.28, s * 0.3, s * 0.44, s * 0.44), 120 * 16, 300 * 16);
        p.drawLine(QPointF(s * 0.5, s * 0.22), QPointF(s * 0.5, s * 0.5));
    });
}

QIcon tools() {
    return symbol(QColor(67, 105, 148), [](QPainter &p, int s) {
        // The line ends inside the ring, about 0.07 from its centre against a radius of 0.11, so
        // the two join without a gap.
        p.drawLine(QPointF(s * 0.3, s * 0.7), QPointF(s * 0.62, s * 0.38));
        p.drawEllipse(QRectF(s * 0.56, s * 0.22, s * 0.22, s * 0.22));
    });
}

QIcon menuEntry(const QColor &colour, const QString &glyph) {
    return painted(QSize(32, 32), [=](QPainter &p) {
        p.setBrush(colour);
        p.setPen(Qt::NoPen);
        p.drawRoundedRect(QRectF(1, 1, 30, 30), 6, 6);
        p.setPen(Qt::white);
        fitText(p, QRectF(2, 2, 28, 28), glyph, 16);
    });
}

} // namespace vela::ui::artwork
