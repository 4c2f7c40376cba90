#pragma once

#include "install/InstallJob.h"
#include "platform/Platform.h"

#include <QList>
#include <QMetaType>
#include <QString>
#include <optional>

namespace vela {

// What a job has done, taken at one moment: the status label, the progress bar and the line beside
// them all show the same one, so that they never disagree.
struct ProgressSnapshot {
    enum class End { Running, Finished, Failed, Cancelled };
    JobProgress::Stage stage = JobProgress::Stage::Downloading;
    int download = 0; // index into the plan's downloads
    QString file;     // as the user knows it
    qint64 done = 0;
    qint64 total = -1;          // -1: not known
    qint64 bytesPerSecond = -1; // of the last few seconds; -1: not known yet, or the job has ended
    qint64 secondsLeft = -1;    // -1: not known, or the job has ended
    qint64 atMs = 0;            // on the job's clock
    End end = End::Running;
    // The size the last transfer reached, for the status label while unpacking and at the end.
    qint64 downloaded = -1; // -1: nothing downloaded yet
};

// A snapshot in words: the status label's and the line's.
struct ProgressTexts {
    QString status; // empty: the label keeps what it shows (or, while downloading, is cleared)
    QString line;
};

// Takes the snapshots of one job: which file, how much of how much, how fast lately and how long
// it will still take; while unpacking, how far that is. At most ten a second.
class ProgressLine {
public:
    static constexpr qint64 kIntervalMs = 100;
    static constexpr qint64 kSpeedWindowMs = 3000; // the speed is the one of the last few seconds

    explicit ProgressLine(const FormatSettings &formats) : m_formats(formats) {}

    // The snapshot to show now, or nothing while the last one is recent. A new file or stage, a file's
    // first bytes and a file that is complete always show.
    std::optional<ProgressSnapshot> update(const JobProgress &progress, qint64 nowMs);
    // The latest progress that update() held back, if any; nothing once it has been shown.
    std::optional<ProgressSnapshot> pending(qint64 nowMs);
    // The job's end: the latest progress, without speed or time left.
    ProgressSnapshot ended(ProgressSnapshot::End end, qint64 nowMs);

    // The line beside the status label.
    QString text(const ProgressSnapshot &snapshot) const;
    // The status label ("Downloaded so far: 14.0 MB"); empty before the first byte of the job.
    QString statusText(const ProgressSnapshot &snapshot) const;

private:
    struct Sample {
        qint64 atMs;
        qint64 done;
    };
    QString size(qint64 bytes) const;
    QString amount(const ProgressSnapshot &snapshot) const;
    ProgressSnapshot snapshot(qint64 nowMs) const;

    FormatSettings m_formats;
    QList<Sample> m_samples; // of the current file, oldest first
    JobProgress m_last;
    bool m_seen = false;
    bool m_held = false; // the latest progress has not been shown
    qint64 m_downloaded = -1;
    qint64 m_shownAt = -1;
    qint64 m_shownDone = -1; // of the last snapshot shown
};

// "17 s", "3 min 5 s", "1 h 20 min"
QString durationText(qint64 seconds);

} // namespace vela

Q_DECLARE_METATYPE(vela::ProgressSnapshot)
Q_DECLARE_METATYPE(vela::ProgressTexts)
