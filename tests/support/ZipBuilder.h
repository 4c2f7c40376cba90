#pragma once

#include "support/TestFiles.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

namespace vela::test {

// A valid ZIP archive in memory holding the given files (name with "/" separators, content); the same
// files give the same bytes.
QByteArray makeZip(const QList<QPair<QString, QByteArray>> &files, bool deflate = true);

} // namespace vela::test
