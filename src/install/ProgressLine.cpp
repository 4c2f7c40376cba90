#include "install/ProgressLine.h"

#include "download/ByteSize.h"

namespace vela {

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

std::optional<QString> ProgressLine::update(const JobProgress &progress, qint64 nowMs) {
    const bool fresh = progress.stage != m_stage || progress.file != m_file ||
                       (!m_samples.isEmpty() && progress.done < m_samples.last().done);
    if (fresh) {
        m_stage = progress.stage;
        m_file = progress.file;
        m_samples.clear();
        m_shownAt = -1;
    }
    m_samples.append({nowMs, progress.done});
    // One sample older than the window stays, so that the speed spans the whole window.
    while (m_samples.size() > 2 && nowMs - m_samples.at(1).atMs >= kSpeedWindowMs)
        m_samples.removeFirst();
    const bool complete = progress.total >= 0 && progress.done >= progress.total;
    if (m_shownAt >= 0 && nowMs - m_shownAt < kIntervalMs && !complete)
        return std::nullopt;
    m_shownAt = nowMs;
    return text(progress);
}

QString ProgressLine::text(const JobProgress &progress) const {
    const QString name = progress.file.mid(progress.file.lastIndexOf(QLatin1Char('\\')) + 1);
    QString amount = size(progress.done);
    if (progress.total > 0)
        amount = QStringLiteral("%1 od %2 (%3 %)")
                     .arg(amount, size(progress.total))
                     .arg(std::min<qint64>(progress.done * 100 / progress.total, 100));
    switch (progress.stage) {
    case JobProgress::Stage::Unpacking:
        if (progress.total < 0)
            return QStringLiteral("Raspakivanje %1").arg(name);
        return QStringLiteral("Raspakivanje %1: %2").arg(name, amount);
    case JobProgress::Stage::Verifying:
        return QStringLiteral("%1: %2, SHA-256 ispravan").arg(name, size(progress.done));
    case JobProgress::Stage::Downloading:
        break;
    }
    QString line = QStringLiteral("Preuzimanje %1: %2").arg(name, amount);
    const Sample &first = m_samples.first();
    const Sample &last = m_samples.last();
    // Less than half a second says little about the line.
    if (last.atMs - first.atMs < 500)
        return line;
    const double perSecond = double(last.done - first.done) * 1000.0 / double(last.atMs - first.atMs);
    line += QStringLiteral(" — %1/s").arg(size(qint64(perSecond)));
    if (progress.total > 0 && perSecond >= 1.0)
        line += QStringLiteral(", još %1")
                    .arg(durationText(qint64(double(progress.total - progress.done) / perSecond + 0.5)));
    return line;
}

} // namespace vela
