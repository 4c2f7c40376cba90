#pragma once

#include "support/Heartbeat.h"

#include <QString>
#include <QStringList>

#include <algorithm>
#include <optional>
#include <vector>

namespace vela::bench {

// A positive byte count with an optional K, M or G suffix (powers of 1024).
inline std::optional<qint64> parseSize(QString text) {
    qint64 unit = 1;
    const QChar last = text.isEmpty() ? QChar() : text.back().toUpper();
    if (last == u'K' || last == u'M' || last == u'G') {
        unit = last == u'K' ? 1024 : last == u'M' ? 1024 * 1024 : 1024 * 1024 * 1024;
        text.chop(1);
    }
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    return ok && value > 0 ? std::optional(value * unit) : std::nullopt;
}

// The word after option name in args, or fallback when it is not given.
inline QString optionValue(const QStringList &args, const char *name, const QString &fallback = {}) {
    const qsizetype i = args.indexOf(QLatin1String(name));
    return i >= 0 && i + 1 < args.size() ? args.at(i + 1) : fallback;
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The UI heartbeat is shared with the tests.
using vela::test::Heartbeat;

} // namespace vela::bench
