#include "download/ByteSize.h"

#include <algorithm>
#include <limits>

namespace vela {

namespace {

// Digits of a non-negative value with a separator between groups of three.
QString groupedDigits(quint64 value, QChar thousandSeparator) {
    const QString digits = QString::number(value);
    QString out;
    out.reserve(digits.size() + digits.size() / 3);
    for (qsizetype i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += thousandSeparator;
        out += digits.at(i);
    }
    return out;
}

// bytes / 2^shift with one decimal, rounded half away from zero. Integer arithmetic keeps it exact
// over the whole qint64 range, which a double would not.
QString oneDecimal(qint64 bytes, int shift, QChar thousandSeparator, QChar decimalSeparator) {
    const quint64 n = static_cast<quint64>(bytes); // callers pass bytes >= 1024
    const quint64 unit = quint64(1) << shift;
    const quint64 whole = n >> shift;
    const quint64 scaledRest = (n & (unit - 1)) * 10; // < 10 * 2^30, no overflow
    quint64 tenth = scaledRest >> shift;
    if ((scaledRest - (tenth << shift)) * 2 >= unit)
        ++tenth;
    const quint64 tenths = whole * 10 + tenth;
    return groupedDigits(tenths / 10, thousandSeparator) + decimalSeparator +
           QChar(static_cast<char16_t>(u'0' + tenths % 10));
}

} // namespace

QString FormatByteSize(qint64 bytes, QChar thousandSeparator, QChar decimalSeparator) {
    if (bytes < 1024) {
        QString text = groupedDigits(
            bytes < 0 ? 0 - static_cast<quint64>(bytes) : static_cast<quint64>(bytes), thousandSeparator);
        if (bytes < 0)
            text.prepend(u'-');
        return text + QLatin1String(" Bytes");
    }
    if (bytes < 1048576)
        return oneDecimal(bytes, 10, thousandSeparator, decimalSeparator) + QLatin1String(" KB");
    if (bytes < 1073741824)
        return oneDecimal(bytes, 20, thousandSeparator, decimalSeparator) + QLatin1String(" MB");
    return oneDecimal(bytes, 30, thousandSeparator, decimalSeparator) + QLatin1String(" GB");
}

qint64 saturatingAdd(qint64 a, qint64 b) {
    a = std::max<qint64>(a, 0);
    b = std::max<qint64>(b, 0);
    return a > std::numeric_limits<qint64>::max() - b ? std::numeric_limits<qint64>::max() : a + b;
}

} // namespace vela
