#pragma once

#include <QChar>
#include <QString>

namespace vela {

// "1,023 Bytes", "1.5 KB", "1,024.0 KB", "1.0 MB", "2.0 GB" with the given separators.
QString FormatByteSize(qint64 bytes, QChar thousandSeparator, QChar decimalSeparator);

} // namespace vela
