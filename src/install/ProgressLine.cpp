/*
 * Thins out a job's progress reports and puts them into words. update() stores each report and
 * returns a snapshot when one is due; a report held back stays available through pending(), and
 * ended() makes the closing snapshot from the latest report. All three build it with snapshot(),
 * which takes the speed from the samples kept. text() and statusText() use nothing but the
 * snapshot passed in and the number formats. Time comes from the caller, so the nowMs values of
 * one job must be on the same clock.
 */
#include "install/ProgressLine.h"

#include "download/ByteSize.h"

namespace vela {

// Cuts off, never rounds up, and names two units at most: 59 gives "59 s", 3599 gives "59 min 59
// s". For 4800 the minutes are 4800 % 3600 = 1200, then 1200 / 60 = 20, so "1 h 20 min".
QString durationText(qint64 seconds) {
    if (seconds < 60)
        return QStringLiteral("%1 s").arg(seconds);
    if (seconds < 3600)
        return QStringLiteral("%1 min %2 s").arg(seconds / 60).arg(seconds % 60);
    return QStringLiteral("%1 h %2 min").arg(seconds / 3600).arg(seconds % 3600 / 60);
}

QString ProgressLine::size(qint64 bytes) const {
    return FormatByteSize(bytes, m_formats.thousandSeparator, m_formats.decimalSeparator);
}

std::optional<ProgressSnapshot> ProgressLine::update(const JobProgress &progress, qint64 nowMs) {
    // A count that goes backwards within the same file means it began again; samples from before
    // would give a negative speed.
    const bool fresh = !m_seen || progress.stage != m_last.stage || progress.file != m_last.file ||
                       (!m_samples.isEmpty() && progress.done < m_samples.last().done);
    if (fresh) {
        m_samples.clear();
        // Makes the interval test below fail, so the first report of a file or stage shows without
        // delay.
        m_shownAt = -1;
    }
    m_last = progress;
    m_seen = true;
    // While unpacking, done no longer counts the transfer, so the size it reached is kept here.
    if (progress.stage != JobProgress::Stage::Unpacking)
        m_downloaded = progress.done;
    // With samples a second apart from 0 to 4000 ms and a window of 3000, the one at 0 goes,
    // because the one at 1000 already covers the window. The one at 1000 stays.
    m_samples.append({nowMs, progress.done});
    // One sample older than the window stays, so that the speed spans the whole window.
    while (m_samples.size() > 2 && nowMs - m_samples.at(1).atMs >= kSpeedWindowMs)
        m_samples.removeFirst();
    // An unknown total is -1 and never counts as complete; a total of 0 does at once.
    const bool complete = progress.total >= 0 && progress.done >= progress.total;
    // The first bytes of a file show at once: the transfer is under way, and the bar says how.
    const bool firstBytes = m_shownDone == 0 && progress.done > 0;
    if (m_shownAt >= 0 && nowMs - m_shownAt < kIntervalMs && !complete && !firstBytes) {
        m_held = true;
        return std::nullopt;
    }
    m_held = false;
    m_shownAt = nowMs;
    m_shownDone = progress.done;
    return snapshot(nowMs);
}

// Does not look at the interval: the caller decides when a held report is due.
std::optional<ProgressSnapshot> ProgressLine::pending(qint64 nowMs) {
    if (!m_held)
        return std::nullopt;
    m_held = false;
    m_shownAt = nowMs;
    m_shownDone = m_last.done;
    return snapshot(nowMs);
}

ProgressSnapshot ProgressLine::ended(ProgressSnapshot::End end, qint64 nowMs) {
    // Built from m_last, so a report that was held back still counts in the final amount.
    ProgressSnapshot s = snapshot(nowMs);
    s.bytesPerSecond = -1;
    s.secondsLeft = -1;
    s.end = end;
    m_held = false;
    return s;
}

ProgressSnapshot ProgressLine::snapshot(qint64 nowMs) const {
    ProgressSnapshot s;
    s.stage = m_last.stage;
    s.download = m_last.download;
    s.file = m_last.file;
    s.done = m_last.done;
    s.total = m_last.total;
    s.atMs = nowMs;
    s.downloaded = m_downloaded;
    // Outside a download the speed and the time left keep their default of -1.
    if (m_samples.isEmpty() || s.stage != JobProgress::Stage::Downloading)
        return s;
    const Sample &first = m_samples.first();
    const Sample &last = m_samples.last();
    // Less than half a second says little about the line.
    if (last.atMs - first.atMs < 500)
        return s;
    const double perSecond = double(last.done - first.done) * 1000.0 / double(last.atMs - first.atMs);
    s.bytesPerSecond = qint64(perSecond);
    // At 1000000 bytes a second with 2500000 left this gives 2.5 + 0.5, cut to 3 s. Below one byte
    // a second no time is given, which also keeps a stalled transfer from dividing by zero.
    if (s.total > 0 && perSecond >= 1.0)
        s.secondsLeft = qint64(double(s.total - s.done) / perSecond + 0.5);
    return s;
}

// The percentage is cut, not rounded, so 999 of 1000 still reads 99, and it stops at 100 if more
// arrives than announced. Without a total above 0 only the size is given.
QString ProgressLine::amount(const ProgressSnapshot &s) const {
    QString amount = size(s.done);
    if (s.total > 0)
        amount = QStringLiteral("%1 od %2 (%3 %)")
                     .arg(amount, size(s.total))
                     .arg(std::min<qint64>(s.done * 100 / s.total, 100));
    return amount;
}

QString ProgressLine::text(const ProgressSnapshot &s) const {
    if (s.file.isEmpty())
        return QString();
    // Without a backslash lastIndexOf() gives -1, so mid(0) keeps the whole name.
    const QString name = s.file.mid(s.file.lastIndexOf(QLatin1Char('\\')) + 1);
    using End = ProgressSnapshot::End;
    const bool unpacking = s.stage == JobProgress::Stage::Unpacking;
    const QString what =
        (unpacking ? QStringLiteral("Raspakivanje %1") : QStringLiteral("Preuzimanje %1")).arg(name);
    switch (s.end) {
    case End::Finished:
        // The transfer's size, not done, which may have counted unpacking since.
        if (s.downloaded >= 0)
            return QStringLiteral("%1: završeno, %2").arg(name, size(s.downloaded));
        return QStringLiteral("%1: završeno").arg(name);
    case End::Failed:
        // Unpacking without a known total has no amount worth showing, so the line ends at the
        // word.
        if (unpacking && s.total < 0)
            return QStringLiteral("%1: greška").arg(what);
        return QStringLiteral("%1: greška, %2").arg(what, amount(s));
    case End::Cancelled:
        if (unpacking && s.total < 0)
            return QStringLiteral("%1: prekinuto").arg(what);
        return QStringLiteral("%1: prekinuto, %2").arg(what, amount(s));
    case End::Running:
        break;
    }
    switch (s.stage) {
    case JobProgress::Stage::Unpacking:
        if (s.total < 0)
            return what;
        return QStringLiteral("%1: %2").arg(what, amount(s));
    case JobProgress::Stage::Verifying:
        return QStringLiteral("%1: %2, kontrolni zbir ispravan").arg(name, size(s.done));
    case JobProgress::Stage::Downloading:
        break;
    }
    QString line = QStringLiteral("%1: %2").arg(what, amount(s));
    // Until snapshot() has a speed, the line stops at the amount; the time left is added only
    // after a speed.
    if (s.bytesPerSecond < 0)
        return line;
    line += QStringLiteral(" — %1/s").arg(size(s.bytesPerSecond));
    if (s.secondsLeft >= 0)
        line += QStringLiteral(", još %1").arg(durationText(s.secondsLeft));
    return line;
}

QString ProgressLine::statusText(const ProgressSnapshot &s) const {
    if (s.downloaded <= 0)
        return QString();
    return QStringLiteral("Downloaded so far: ") + size(s.downloaded);
}

} // namespace vela
