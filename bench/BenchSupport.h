#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <QTimer>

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

// A 1 ms timer on the calling thread's event loop; the longest gap between two of its beats tells how
// long that loop was kept from its events.
class Heartbeat {
public:
    Heartbeat() {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { beat(); });
    }
    void start() {
        m_longest = m_last = 0;
        m_clock.start();
        m_timer.start();
    }
    // Stops, counting the time since the last beat too.
    double stopAndLongestGapMs() {
        m_timer.stop();
        beat();
        return double(m_longest) / 1e6;
    }

private:
    void beat() {
        const qint64 now = m_clock.nsecsElapsed();
        m_longest = std::max(m_longest, now - m_last);
        m_last = now;
    }

    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_longest = 0;
};

} // namespace vela::bench
