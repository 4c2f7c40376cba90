#pragma once

#include "depot/Minisign.h"
#include "download/Downloader.h"
#include "download/ZipProbe.h"
#include "platform/FileSystem.h"
#include "platform/Job.h"
#include "platform/Platform.h"
#include "tools/Checksums.h"
#include "tools/InstallPlan.h"

#include <QDateTime>
#include <QFutureWatcher>
#include <QObject>
#include <QPointer>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vela {

class ArchiveExtractor;
class DownloadHandler;
class FileSource;
class HeldFile;
class SignedListFetch;
struct SignedListOutcome;
class Platform;
struct DownloadResult;

struct JobProgress {
    enum class Stage { Downloading, Verifying, Unpacking };
    Stage stage = Stage::Downloading;
    int download = 0; // index into the plan's downloads; the archive's while unpacking
    QString file;     // as the user knows it ("C:\Castell\tools\AnyDesk.exe")
    qint64 done = 0;
    qint64 total = -1; // -1: not known
};

// A file the job fetched and kept.
struct FetchedFile {
    QString urlPath;
    QString localFile; // this machine's path
    qint64 bytes = 0;
    Digest digest;       // of the bytes kept
    bool listed = false; // the depot's list named it and the digest matched
    int attempts = 1;
    qint64 resumedFrom = 0; // bytes a partial file from earlier held when the last attempt began
    QString shown;          // the local file as the user knows it
    QString depot;          // the depot that served it, when several are set; empty otherwise
};

struct JobResult {
    enum class Outcome { Succeeded, Failed, Cancelled };
    // The step that failed, which decides the kind of box the user sees.
    enum class Step { None, ChecksumList, Download, Checksum, LocalFile, Unpack, Space };
    Outcome outcome = Outcome::Succeeded;
    Step step = Step::None;
    QString message;        // for the user
    QString file;           // what the job was at when it ended, as the user knows it
    bool unpacking = false; // it ended while unpacking
    qint64 partialKept = 0; // bytes of the file kept for the next try to go on from
    QString source;         // where the files come from ("http://depot.example:8080")
    int httpStatus = 0;     // of the last response, 0 without one
    QList<FetchedFile> files;
    bool ok() const { return outcome == Outcome::Succeeded; }
};

struct JobEnvironment {
    Platform &platform; // maps the install root's paths to this machine
    FileSource &source;
    qint64 maxFileBytes = qint64(4) << 30; // for a file whose size the depot's list does not give
    // Makes the extractor for the unpacking; the ZIP extractor when empty.
    std::function<std::unique_ptr<ArchiveExtractor>()> makeExtractor = {};
    // Attempts, pauses and the stall limit of every request; files are resumed across attempts and runs.
    TransferPolicy transfers = {};
    FormatSettings formats = {}; // for sizes in messages
    // Set: the list must be there and signed by this key, and every file fetched must be on it.
    std::optional<minisign::PublicKey> depotKey = {};
};

// Runs one plan without blocking its thread: folders, the depot's checksum list, each download
// (hashed as it arrives), then the unpacking on a worker thread and the archive's removal.
// A failed step ends the job; what earlier steps kept stays.
class InstallJob : public Job {
    Q_OBJECT
public:
    using Result = JobResult;
    using Progress = JobProgress;

    static constexpr qint64 kChecksumListLimit = 1024 * 1024;
    static inline const QString kChecksumListPath = QStringLiteral("install/SHA256SUMS");

    InstallJob(InstallPlan plan, QString folderText, JobEnvironment environment, QObject *parent = nullptr);
    // Cancels what still runs and waits for the unpacking worker.
    ~InstallJob() override;

    void start() override;
    // Ends whatever runs; finished() follows with Cancelled unless the job had already ended.
    void cancel() override;
    bool isRunning() const { return m_running; }
    // The answer to asked(): retry tries the step again, else it fails as it would have without the
    // question. Nothing while no question is open (a late answer after a cancel, say).
    void answer(bool retry);
    bool isAsking() const { return m_parked.has_value(); }

Q_SIGNALS:
    void progress(const vela::JobProgress &progress);
    // Every file is fetched and checked; the log line follows, then the unpacking.
    void downloaded();
    void logLine(const QString &line);
    // The list's signature is valid; trustedComment is what the office signed with it, with its date.
    void depotSigned(const QString &trustedComment);
    // The step is parked until answer(): another program (a scanner) still holds the place of a file
    // that has arrived whole, beyond the file layer's waits. text asks whether to try again; a cancel
    // meanwhile ends the job as usual.
    void asked(const QString &text);
    void finished(const vela::JobResult &result);

private:
    struct Unpacked {
        bool cancelled = false;
        bool changed = false; // the archive is not the file its download checked
        QString error;
    };

    bool makeFolders();
    void fetchChecksumList();
    void checksumListArrived(const SignedListOutcome &outcome);
    void nextDownload();
    void probeArchive();
    void archiveProbed(const ZipSize &size);
    void downloadEnded(const DownloadResult &result);
    void settleDownload(const DownloadResult &result);
    void placeAgain(const DownloadResult &parked);
    void downloadsDone();
    void unpack();
    void unpacked(const Unpacked &outcome);
    void watchRetries(const QString &what);
    void logRetry(const QString &what, int attempt, int attempts, const QString &reason);
    QString spaceProblem(qint64 bytesToCome) const;
    void writeVisitRecord(const JobResult &result) const;
    void fail(JobResult::Step step, const QString &message);
    void end(JobResult::Outcome outcome, JobResult::Step step = JobResult::Step::None,
             const QString &message = QString());
    QString native(const QString &windowsPath) const;
    QString root(const QString &drive) const;
    // A tail of the plan as a path: under the root, or in the tool's own folder (placeOf()).
    QString place(const QString &tail) const;

    InstallPlan m_plan;
    QString m_folderText;
    JobEnvironment m_env;
    ChecksumList m_checksums;
    QList<FetchedFile> m_files;
    QPointer<DownloadHandler> m_handler;
    QPointer<SignedListFetch> m_listFetch;
    std::vector<fs::Handle> m_heldFolders; // the way to the root and the installers' folder
    bool m_rootHeld = false;
    std::shared_ptr<HeldFile> m_archive; // from its download to its unpacking
    // Unpacked, still held: set on the unpacking's thread before its end, taken by unpacked().
    std::shared_ptr<HeldFile> m_unpackedArchive;
    QFutureWatcher<Unpacked> m_unpacking;
    std::optional<DownloadResult> m_parked; // the download whose question is open
    QFutureWatcher<DownloadResult> m_placing;
    std::atomic<bool> m_cancel{false};
    QString m_current; // the file the job is at
    int m_httpStatus = 0;
    bool m_inUnpacking = false;
    qint64 m_partialKept = 0;
    int m_attempts = 0; // of the file the job is at
    QDateTime m_started;
    int m_next = 0;
    bool m_running = false;
    bool m_ended = false;
    QString m_listDepot; // the location of the depot the list came from; empty without one
    QPointer<ZipProbe> m_probe;
    bool m_probed = false;
    qint64 m_unpackedBytes = 0; // of the plan's archive, as its end gave it; 0: not known
};

static_assert(JobKind<InstallJob>);

} // namespace vela

Q_DECLARE_METATYPE(vela::JobProgress)
Q_DECLARE_METATYPE(vela::JobResult)
