#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace vela::ui {

// The tool's pictures are drawn rather than shipped, so they scale and need no resource files.
namespace artwork {

// A button picture: a rounded tile in the given colour with a short word or symbol on it.
QIcon tile(const QString &text, const QColor &colour, int width = 96, int height = 48);

// A logo panel of the gate page.
QPixmap logo(const QString &title, const QString &subtitle, const QColor &colour, int width, int height);

QIcon check();
QIcon clear();
QIcon exit();
QIcon tools();
QIcon menuEntry(const QColor &colour, const QString &glyph);

} // namespace artwork
} // namespace vela::ui
