#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

class QLabel;

namespace vela::ui {

// The tool's pictures are drawn rather than shipped, so they scale and need no resource files.
namespace artwork {

// The icons are drawn at the size asked for, in the screen's pixels: sharp at every scale.

// A button picture: a rounded tile in the given colour with a short word or symbol on it.
QIcon tile(const QString &text, const QColor &colour, int width = 96, int height = 48);

// A logo panel of the gate page, WIDTH x HEIGHT logical pixels drawn at DPR device pixels each.
QPixmap logo(const QString &title, const QString &subtitle, const QColor &colour, int width, int height,
             qreal dpr = 1.0);

// Shows a logo in the middle of LABEL, SHARE of its box wide and high, drawn anew whenever the box
// changes size or moves to a screen of another pixel density.
void showLogo(QLabel *label, const QString &title, const QString &subtitle, const QColor &colour,
              double share);

QIcon check();
QIcon clear();
QIcon exit();
QIcon tools();
QIcon menuEntry(const QColor &colour, const QString &glyph);

} // namespace artwork
} // namespace vela::ui
