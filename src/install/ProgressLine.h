#pragma once

#include "install/InstallJob.h"
#include "platform/Platform.h"

#include <QList>
#include <QString>
#include <optional>

namespace vela {

// The line beside the status label: which file, how much of how much, how fast lately and how long
// it will still take; while unpacking, how far that is. At most ten texts a second.
class ProgressLine {
public:
    static constexpr qint64 kIntervalMs = 100;
    static constexpr qint64 kSpeedWindowMs = 3000; // the speed is the one of the last few seconds

    explicit ProgressLine(const FormatSettings &formats) : m_formats(formats) {}

    // The text to show now, or nothing while the last one is recent. A new file or stage, and a file
    // that is complete, always show.
    std::optional<QString> update(const JobProgress &progress, qint64 nowMs);

private:
    struct Sample {
        qint64 atMs;
        qint64 done;
    };
    QString size(qint64 bytes) const;
    QString text(const JobProgress &progress) const;

    FormatSettings m_formats;
    QList<Sample> m_samples; // of the current file, oldest first
    JobProgress::Stage m_stage = JobProgress::Stage::Downloading;
    QString m_file;
    qint64 m_shownAt = -1;
};

// "17 s", "3 min 5 s", "1 h 20 min"
QString durationText(qint64 seconds);

} // namespace vela
