#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

namespace vela::test {

// A valid ZIP archive in memory holding the given files (name with "/" separators, content).
QByteArray makeZip(const QList<QPair<QString, QByteArray>> &files, bool deflate = true);

// Writes bytes to path, creating its folder; returns false on failure.
bool writeFile(const QString &path, const QByteArray &bytes);
QByteArray readFile(const QString &path);

} // namespace vela::test
