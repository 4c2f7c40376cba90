#pragma once

#include <QChar>
#include <QString>

namespace vela {

// "1,023 Bytes", "1.5 KB", "1,024.0 KB", "1.0 MB", "2.0 GB" with the given separators.
QString FormatByteSize(qint64 bytes, QChar thousandSeparator, QChar decimalSeparator);

// a + b for sizes (neither negative), held at the largest value instead of wrapping: a size from
// outside (a list's "#size", an announced length, an archive's directory) can be as large as it likes,
// and a sum that wrapped would look like little.
qint64 saturatingAdd(qint64 a, qint64 b);

} // namespace vela
