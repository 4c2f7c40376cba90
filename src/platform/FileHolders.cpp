#include "platform/FileHolders.h"

#include <QDeadlineTimer>
#include <QThread>

#include <algorithm>

namespace vela::fs {

namespace {

thread_local std::function<bool()> waitStop;

} // namespace

void stopWaitsWhen(std::function<bool()> stop) {
    waitStop = std::move(stop);
}

bool waitsStopped() {
    return waitStop && waitStop();
}

bool pauseForHolder(int milliseconds) {
    // In small steps, so that a quitting tool is not kept for the rest of a pause.
    const QDeadlineTimer deadline(milliseconds);
    for (;;) {
        if (waitStop && waitStop())
            return false;
        const qint64 left = deadline.remainingTime();
        if (left <= 0)
            return true;
        QThread::msleep(unsigned(std::min<qint64>(left, 10)));
    }
}

} // namespace vela::fs
