#pragma once

// Beside QtCompat.h: the one version difference that needs the GUI module, for the programs with a
// window (QtCompat.h is included by code without one).

#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <QtGlobal>

namespace vela {

// Called before the application object. Positions and sizes are given in 96-DPI pixels; on a denser
// screen the toolkit multiplies them, fonts and all, by the screen's scale as the system sets it
// (125 %, 150 %: the fraction itself, not rounded to a whole factor), and draws pictures in the
// screen's own pixels. Qt 6 always does; Qt 5 grows only the fonts unless told.
inline void useHighDpiScaling() {
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
#endif
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
}

// An icon's picture for SIZE logical pixels on a screen of DPR device pixels each, as the toolkit
// asks for it when it paints there.
inline QPixmap iconPixmap(const QIcon &icon, QSize size, qreal dpr) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return icon.pixmap(size, dpr);
#else
    QPixmap pixmap = icon.pixmap(size * dpr);
    pixmap.setDevicePixelRatio(dpr);
    return pixmap;
#endif
}

} // namespace vela
