#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>

namespace vela::test {

// A timer (1 ms unless told) on the calling thread's event loop; the longest gap between two of its
// beats tells how long that loop was kept from its events.
class Heartbeat {
public:
    explicit Heartbeat(int intervalMs = 1) {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(intervalMs);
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

// How long the UI thread may go without its events while a step waits on the database: a blocking
// call shows the whole wait, seconds. The sanitizer build paints and answers several times slower.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr double kLongestUiGapMs = 500;
#else
inline constexpr double kLongestUiGapMs = 50;
#endif

} // namespace vela::test
