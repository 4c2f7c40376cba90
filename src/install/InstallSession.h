#pragma once

#include "database/Database.h"
#include "depot/DepotLocation.h"
#include "install/InstallJob.h"
#include "install/InstallerRun.h"
#include "install/Preflight.h"
#include "install/ProgressLine.h"
#include "install/SupportBundle.h"
#include "platform/Platform.h"
#include "platform/Settings.h"
#include "tools/DatabaseCreator.h"
#include "tools/InstallPlan.h"
#include "tools/ToolCatalogue.h"

#include <QElapsedTimer>
#include <QFutureWatcher>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <optional>

namespace vela {

class Downloader;
class FileSource;

// Why the session did not start what was asked; the window says so in its box.
struct SessionRefusal {
    enum class Reason { None, Busy, NoConnection, InvalidFolder, DepotKey, ProxySetting, NotStarted };
    Reason reason = Reason::None;
    QString problem; // InvalidFolder, DepotKey, ProxySetting, NotStarted: the words for the user
    explicit operator bool() const { return reason != Reason::None; }
};

// What a job's end asks of the window: a line for the log pane, a box, and the words they quote.
struct JobEnd {
    enum class Line {
        None, // a job that succeeded has said its line already
        UnpackCancelled,
        DownloadCancelled,
        DownloadCancelledKept, // part of the file stays for the next click
        UnpackFailed,
        LocalFileFailed,
        DownloadFailed,
    };
    enum class Box { None, DownloadError, NoSpace, HandlerError };
    // What the download box advises after its facts.
    enum class Advice { None, DownloadAgain, CheckServer, CheckConnection };
    Line line = Line::None;
    Box box = Box::None;
    Advice advice = Advice::None;
    QString reason; // the message's first line, for the log line; the box shows the whole message
};

// A question the session needs answered (OK or Cancel) before the step it parked goes on. The id
// is new for each question: an answer to one that is no longer open does nothing.
struct SessionQuestion {
    quint64 id = 0;
    QString text;
};

// What is left of the installers started from the links when the tool quits.
struct InstallersLeft {
    QStringList running; // their installer still runs; the outcome will not be followed
    QStringList waiting; // waited to be tried again; will not start
};

// One run of the tool on one machine, without a window: the depot and its key, the jobs it runs one
// at a time, the digests its list published for the files this run fetched, the installers started
// from the links and the creation of the database. The window shows what the signals carry.
class InstallSession : public QObject {
    Q_OBJECT
public:
    InstallSession(Platform &platform, const Settings &settings, const FormatSettings &formats,
                   QObject *parent = nullptr);
    // A job still running ends first; the installers run on.
    ~InstallSession() override;

    FileSource &depot() const { return *m_depot; }
    // A depot in a folder needs no internet: only a depot over HTTP asks for the connection first.
    bool needsConnection() const { return !m_anyFolderDepot; }

    // The checks before a visit, once per run; their lines come as logLine.
    void startPreflight();

    // A job or the database creation is running.
    bool isBusy() const { return m_job || m_creation; }
    // Runs plan into the install root typed as folderText; revealsLink comes back with downloaded().
    // Refused while busy, without a connection to an HTTP depot, for a folder text that is not one,
    // for a depot key that is unusable and for a DownloadProxy that is none of its forms. jobStarting() comes
    // before the job's first signal.
    SessionRefusal startJob(const InstallPlan &plan, const QString &folderText,
                            std::optional<LinkId> revealsLink = std::nullopt);
    // Ends the running job; jobFinished follows. Also while a question of the job is open.
    void cancelJob();
    // The answer to the question of id: ok tries the parked step again, else it fails as it would have
    // without the question. Nothing for a question that is no longer open.
    void answer(quint64 id, bool ok);
    // Ends whatever runs, as when the tool quits: the job, and the database creation at once (its
    // statement under way ends on its pool thread by the connection's wait).
    void cancel();

    // The digest the depot's list gave for a file this run fetched (this machine's path); none for a
    // file it did not fetch or whose last job failed.
    std::optional<Digest> publishedDigest(const QString &nativeFile) const;

    // The scripts "Create tavor database" applies, from the tools menu's entries that fetch them, under
    // the install root typed as folderText, with what the depot's list published for them.
    QList<SqlScript> databaseScripts(const QString &folderText) const;
    // Applies those scripts off this thread; databaseCreated() follows unless cancelled.
    SessionRefusal startDatabaseCreation(const QString &folderText);

    // Starts link's installer from the install root typed as folderText: held and checked against
    // what the depot's list published for it, signed when the settings require it.
    SessionRefusal startInstaller(const InstallerLink &link, const QString &folderText);
    int installersRunning() const { return int(m_installers.size()); }
    // The tool quits: the installers still followed are left to themselves.
    InstallersLeft abandonInstallers();

    // Writes the support bundle beside the visit log of the install root typed as folderText, off this
    // thread; supportBundleMade() follows. Refused for a folder text that is not one, and while one is
    // being written.
    SessionRefusal startSupportBundle(const QString &folderText);

    // The log line and the box a job's end asks for.
    static JobEnd jobEnd(const JobResult &result);

Q_SIGNALS:
    void logLine(const QString &line);
    // The depot's list was signed; comes once per run.
    void depotSigned(const QString &trustedComment);
    void jobStarting();
    // What the job has done, at most ten times a second and once more at its end (before
    // jobFinished); newTransfer: a file's transfer starts anew. The texts come with it, so that every
    // view shows one moment.
    void jobProgress(const vela::ProgressSnapshot &snapshot, const vela::ProgressTexts &texts,
                     bool newTransfer);
    void downloaded(std::optional<vela::LinkId> revealsLink);
    void jobFinished(const vela::JobResult &result, const vela::JobEnd &end);
    // The job asks; its answer comes through answer(). questionClosed(id) follows when the job ends
    // without one (a cancel, the quit), just before jobFinished.
    void asked(const vela::SessionQuestion &question);
    void questionClosed(quint64 id);
    // cancelled: the creation was stopped (only quitting does that) and result says nothing.
    void databaseCreated(const vela::DatabaseCreation &result, bool cancelled);
    void installerFinished(const vela::InstallerResult &result);
    void supportBundleMade(const vela::SupportBundleResult &result);

private:
    void jobEnded(const JobResult &result);
    void progressed(const JobProgress &progress);
    void showProgress(const ProgressSnapshot &snapshot);
    QString nativeOf(const QString &windowsPath) const { return m_platform.nativePath(windowsPath); }

    Platform &m_platform;
    Settings m_settings;
    FormatSettings m_formats;
    bool m_anyFolderDepot;        // one of the depots is a folder, which the jobs can reach without internet
    Downloader *m_http = nullptr; // every job's client, a child of the session
    std::unique_ptr<FileSource> m_depot;
    ConnectionSettings m_connection; // of the server the database is created on
    bool m_preflightStarted = false;
    bool m_signedShown = false;
    QPointer<InstallJob> m_job;
    std::optional<LinkId> m_jobReveals;
    quint64 m_lastQuestion = 0;
    quint64 m_openQuestion = 0; // of the job; 0: none open
    std::unique_ptr<ProgressLine> m_progressLine;
    QTimer *m_progressHeld = nullptr; // shows what the progress line held back, once the interval is over
    QElapsedTimer m_jobClock;
    int m_progressDownload = -1;
    // Native path -> the digest the depot's list gave for a file this run fetched.
    QHash<QString, Digest> m_publishedDigests;
    QPointer<DatabaseCreationJob> m_creation;
    QList<QPointer<InstallerRun>> m_installers; // started from the links, until each has ended
    QStringList m_findings;                     // of the checks before the visit, for the support bundle
    QPointer<QFutureWatcher<SupportBundleResult>> m_bundle;
};

} // namespace vela

Q_DECLARE_METATYPE(vela::JobEnd)
Q_DECLARE_METATYPE(vela::SessionQuestion)
