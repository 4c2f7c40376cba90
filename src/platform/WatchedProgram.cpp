/*
 * Passes on only the first report of a program's end.
 */
#include "platform/WatchedProgram.h"

namespace vela {

void WatchedProgram::reportEnd(std::optional<quint32> exitCode) {
    if (m_ended)
        return;
    // Set before the signal, so slots see hasEnded() true and a nested report returns.
    m_ended = true;
    Q_EMIT ended(exitCode);
}

} // namespace vela
