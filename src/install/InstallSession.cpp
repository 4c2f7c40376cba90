/*
 * Starts the long-running work behind an installer's window and turns its results into signals:
 * connection checks, one download-and-unpack job at a time, database creation, installer packages
 * and a support bundle. Each start call checks its preconditions first and returns a reason if it
 * refuses, or an empty refusal once the work is under way. Progress from the job passes through a
 * throttling text formatter before it is shown. When a job ends, the digests of files on the
 * depot's list are remembered by local path, and later database and installer runs receive them
 * for the same paths. Findings of the early checks are kept for the support bundle.
 */
#include "install/InstallSession.h"

#include "depot/DepotKey.h"
#include "depot/FolderSource.h"
#include "download/Catalogue.h"
#include "download/DownloadProxy.h"
#include "download/Downloader.h"
#include "download/FileSource.h"
#include "platform/SystemPlatform.h"

#include <QSysInfo>
#include <QUrl>
#include <QtConcurrent>

#include <utility>

namespace vela {

// m_depot is built on *m_http, and members are initialised in declaration order, so the class must
// declare m_http before m_depot.
InstallSession::InstallSession(Platform &platform, const Settings &settings, const FormatSettings &formats,
                               QObject *parent)
    : QObject(parent), m_platform(platform), m_settings(settings), m_formats(formats),
      m_anyFolderDepot(DepotLocation::anyFolderIn(settings.downloadBaseUrl)), m_http(new Downloader(this)),
      m_depot(depotSource(settings.downloadBaseUrl, *m_http)),
      m_connection(ConnectionSettings::fromSettings(settings)) {
    // Every request of the run, the checks before the visit included, goes the way the setting says;
    // one that is none of its forms refuses each job, and meanwhile the system's way holds.
    useProxyChoice(parseProxySetting(settings.downloadProxy).value_or(ProxyChoice{}));
    // Registered so that these types can also travel through queued connections, which copy their
    // arguments.
    qRegisterMetaType<JobEnd>();
    qRegisterMetaType<SessionQuestion>();
    qRegisterMetaType<ProgressSnapshot>();
    qRegisterMetaType<ProgressTexts>();
    qRegisterMetaType<SupportBundleResult>();
    // Shows the last progress that throttling held back, if no newer one has come through. The
    // timer belongs to the session, while m_progressLine does not exist until the first job
    // starts.
    m_progressHeld = new QTimer(this);
    m_progressHeld->setSingleShot(true);
    connect(m_progressHeld, &QTimer::timeout, this, [this] {
        if (!m_progressLine)
            return;
        if (const std::optional<ProgressSnapshot> held = m_progressLine->pending(m_jobClock.elapsed()))
            showProgress(*held);
    });
}

// Child objects are otherwise deleted by the QObject base, after this class's own members are
// gone, and the job holds a reference to the depot source. Deleting the job waits for its
// unpacking worker, so this can block for a moment.
InstallSession::~InstallSession() {
    // The job goes before the source and the client it fetches through.
    delete m_job.data();
    m_http->abort();
}

// Runs once per session; later calls do nothing. Findings go to the log as they are, and a tidied
// copy is kept for the support bundle.
void InstallSession::startPreflight() {
    if (m_preflightStarted)
        return;
    m_preflightStarted = true;
    PreflightSetup setup{m_platform, *m_depot};
    setup.serverUrls = DepotLocation::serversIn(m_settings.downloadBaseUrl);
    setup.formats = m_formats;
    auto *preflight = new Preflight(setup, this);
    whenFinished(preflight, this, [this](const PreflightResult &result) {
        for (const PreflightFinding &finding : result.findings) {
            QString line =
                finding.line.startsWith(QLatin1String("\r\n")) ? finding.line.mid(2) : finding.line;
            // The kept copy loses a leading line break and has its further lines indented:
            // "\r\nA\r\nB" is stored as "A\r\n  B".
            m_findings << line.replace(QLatin1String("\r\n"), QLatin1String("\r\n  "));
            Q_EMIT logLine(finding.line);
        }
    });
    preflight->start();
}

// The checks run in order and the first that fails is returned. No state of the session changes
// until they have all passed, so a refused call leaves the progress of the previous job alone.
SessionRefusal InstallSession::startJob(const InstallPlan &plan, const QString &folderText,
                                        std::optional<LinkId> revealsLink) {
    using Reason = SessionRefusal::Reason;
    if (isBusy())
        return {Reason::Busy, {}};
    if (needsConnection() && !m_platform.isConnected())
        return {Reason::NoConnection, {}};
    if (QString problem = folderTextProblem(folderText); !problem.isEmpty())
        return {Reason::InvalidFolder, problem};
    const DepotKeyChoice depotKey = depotKeyOf(m_settings);
    if (!depotKey.problem.isEmpty())
        return {Reason::DepotKey, depotKey.problem};
    if (QString problem; !parseProxySetting(m_settings.downloadProxy, &problem))
        return {Reason::ProxySetting, problem};

    m_progressLine = std::make_unique<ProgressLine>(m_formats);
    m_jobClock.start();
    m_jobReveals = revealsLink;
    // No download has index -1, so the first running snapshot of the new job counts as a new
    // transfer.
    m_progressDownload = -1;
    JobEnvironment environment{m_platform, *m_depot, m_settings.maxDownloadBytes};
    // Filled by position: the order here must match the field order of TransferPolicy.
    environment.transfers = {m_settings.downloadAttempts, m_settings.retryPauseMs, m_settings.stallMs,
                             m_settings.lowSpeedBytesPerSecond, m_settings.lowSpeedWindowMs};
    environment.formats = m_formats;
    environment.depotKey = depotKey.key;
    m_job = new InstallJob(plan, folderText, environment, this);
    // Each job may report the list's signature again; the flag outlives the job, so listeners hear
    // of it once per session.
    connect(m_job, &InstallJob::depotSigned, this, [this](const QString &comment) {
        if (m_signedShown)
            return;
        m_signedShown = true;
        Q_EMIT depotSigned(comment);
    });
    connect(m_job, &InstallJob::progress, this, &InstallSession::progressed);
    connect(m_job, &InstallJob::downloaded, this, [this] { Q_EMIT downloaded(m_jobReveals); });
    connect(m_job, &InstallJob::logLine, this, &InstallSession::logLine);
    // Every question gets a fresh number, so an answer to an earlier one can be told apart. 0
    // stands for no open question.
    connect(m_job, &InstallJob::asked, this, [this](const QString &text) {
        m_openQuestion = ++m_lastQuestion;
        Q_EMIT asked({m_openQuestion, text});
    });
    whenFinished(m_job.data(), this, [this](const JobResult &result) { jobEnded(result); });
    // Listeners can reset their display here, before the job produces anything. The connections
    // above are also made before start(), so nothing emitted during it is lost.
    Q_EMIT jobStarting();
    m_job->start();
    return {};
}

// An update that comes too soon after the last yields no snapshot and waits for the timer. A timer
// already running is not restarted, or a steady stream of small pieces could postpone it again and
// again.
void InstallSession::progressed(const JobProgress &progress) {
    if (const std::optional<ProgressSnapshot> snapshot =
            m_progressLine->update(progress, m_jobClock.elapsed()))
        showProgress(*snapshot);
    else if (!m_progressHeld->isActive())
        // A transfer that stops right after a held-back piece still shows where it stopped.
        m_progressHeld->start(int(ProgressLine::kIntervalMs));
}

void InstallSession::showProgress(const ProgressSnapshot &snapshot) {
    // Every transfer starts the bar from nothing.
    const bool newTransfer = snapshot.end == ProgressSnapshot::End::Running &&
                             snapshot.stage == JobProgress::Stage::Downloading &&
                             snapshot.download != m_progressDownload;
    // Remembered so that the flag is true once per download: after -1, index 0 gives true, the
    // next snapshot of 0 gives false, and index 1 gives true again. Verifying, unpacking and end
    // snapshots never set it.
    if (newTransfer)
        m_progressDownload = snapshot.download;
    Q_EMIT jobProgress(snapshot, {m_progressLine->statusText(snapshot), m_progressLine->text(snapshot)},
                       newTransfer);
}

// m_job is cleared before any signal goes out, so a slot that calls cancelJob() or answer() from
// here finds no job to act on.
void InstallSession::jobEnded(const JobResult &result) {
    m_job = nullptr;
    // A question can still be open when a cancel ends the job. Its number is cleared first, then
    // listeners are told to take the question down.
    if (const quint64 open = std::exchange(m_openQuestion, 0))
        Q_EMIT questionClosed(open);
    // The last word of the line: how it ended, without a speed or a time left that no longer hold.
    m_progressHeld->stop();
    using End = ProgressSnapshot::End;
    const End how = result.outcome == JobResult::Outcome::Succeeded   ? End::Finished
                    : result.outcome == JobResult::Outcome::Cancelled ? End::Cancelled
                                                                      : End::Failed;
    showProgress(m_progressLine->ended(how, m_jobClock.elapsed()));
    // A file whose job failed after fetching it is no longer the one the list named.
    for (const FetchedFile &file : result.files)
        if (file.listed)
            m_publishedDigests.insert(file.localFile, file.digest);
        else
            m_publishedDigests.remove(file.localFile);
    // Sent after the digests are recorded, so a slot that starts an installer or the database
    // creation at once already gets them.
    Q_EMIT jobFinished(result, jobEnd(result));
}

void InstallSession::cancelJob() {
    if (m_job)
        m_job->cancel();
}

// Ignores an answer that is late, repeated or meant for an earlier question. The test for 0
// matters because m_openQuestion is itself 0 while nothing is open.
void InstallSession::answer(quint64 id, bool ok) {
    if (id == 0 || id != m_openQuestion || !m_job)
        return;
    // Cleared before the job hears the answer: if a retry asks again during the call, clearing
    // afterwards would wipe the new question's number.
    m_openQuestion = 0;
    m_job->answer(ok);
}

// Covers the install job and the database creation. Installers are ended through
// abandonInstallers(), and a support bundle runs to its end.
void InstallSession::cancel() {
    cancelJob();
    if (m_creation)
        m_creation->cancel(); // at once; the statement under way is not waited for
}

// The failed step picks the box and its advice, then the outcome picks the log line. Success and
// cancellation return early, so reason is filled for failures alone.
JobEnd InstallSession::jobEnd(const JobResult &result) {
    JobEnd end;
    switch (result.step) {
    case JobResult::Step::None:
        break;
    case JobResult::Step::ChecksumList:
    case JobResult::Step::Download:
    case JobResult::Step::Checksum:
        end.box = JobEnd::Box::DownloadError;
        // A digest mismatch outranks the HTTP status. Otherwise 404 gives CheckServer, since the
        // server did answer, while 503, or 0 for no response, gives CheckConnection.
        if (result.step == JobResult::Step::Checksum)
            end.advice = JobEnd::Advice::DownloadAgain;
        else if (result.httpStatus >= 300 && result.httpStatus < 500)
            end.advice = JobEnd::Advice::CheckServer;
        else
            end.advice = JobEnd::Advice::CheckConnection;
        break;
    case JobResult::Step::Space:
        end.box = JobEnd::Box::NoSpace;
        break;
    case JobResult::Step::LocalFile:
    case JobResult::Step::Unpack:
        end.box = JobEnd::Box::HandlerError;
        break;
    }
    switch (result.outcome) {
    case JobResult::Outcome::Succeeded:
        end.line = JobEnd::Line::None;
        return end;
    case JobResult::Outcome::Cancelled:
        // Unpacking is tested first, so bytes kept from a download do not matter once the job has
        // reached that stage.
        end.line = result.unpacking         ? JobEnd::Line::UnpackCancelled
                   : result.partialKept > 0 ? JobEnd::Line::DownloadCancelledKept
                                            : JobEnd::Line::DownloadCancelled;
        return end;
    case JobResult::Outcome::Failed:
        break;
    }
    // The log has one line for it; the box has room for the whole message. A line may end in CR LF; a
    // lone CR stays, for the pane to show escaped.
    end.reason = result.message.section(QLatin1Char('\n'), 0, 0);
    // For "A\r\nB" the cut at the line feed leaves "A\r", and this makes it "A".
    if (end.reason.endsWith(QLatin1Char('\r')))
        end.reason.chop(1);
    // Lack of space has a box of its own above, but in the log it falls under the default and
    // reads as a failed download.
    switch (result.step) {
    case JobResult::Step::Unpack:
        end.line = JobEnd::Line::UnpackFailed;
        break;
    case JobResult::Step::LocalFile:
        end.line = JobEnd::Line::LocalFileFailed;
        break;
    default:
        end.line = JobEnd::Line::DownloadFailed;
        break;
    }
    return end;
}

// The key is the exact local path the job reported, so callers must pass a path already mapped by
// nativeOf(). Empty means that no listed digest is on record for the file.
std::optional<Digest> InstallSession::publishedDigest(const QString &nativeFile) const {
    const auto found = m_publishedDigests.constFind(nativeFile);
    return found == m_publishedDigests.constEnd() ? std::nullopt : std::optional(*found);
}

QList<SqlScript> InstallSession::databaseScripts(const QString &folderText) const {
    const QString root = installRoot(folderText);
    QList<SqlScript> scripts;
    // The order of the ids is the order in which the creation job receives the scripts. A script
    // without a recorded digest is still included, with an empty one.
    for (const ToolId id : {ToolId::Database, ToolId::Tables}) {
        const ToolEntry &entry = toolEntry(id);
        const QString path = nativeOf(root + QString::fromUtf16(entry.localFile));
        scripts.append({path, QString::fromUtf16(entry.caption), publishedDigest(path)});
    }
    return scripts;
}

SessionRefusal InstallSession::startDatabaseCreation(const QString &folderText) {
    using Reason = SessionRefusal::Reason;
    if (isBusy())
        return {Reason::Busy, {}};
    if (QString problem = folderTextProblem(folderText); !problem.isEmpty())
        return {Reason::InvalidFolder, problem};
    auto *creation = new DatabaseCreationJob(m_connection, databaseScripts(folderText), this);
    // Set before start() so that cancel() can reach the job from the beginning; the handler clears
    // it before reporting, so a slot does not meet a finished creation.
    m_creation = creation;
    whenFinished(creation, this, [this](const DatabaseCreation &result) {
        m_creation = nullptr;
        Q_EMIT databaseCreated(result, result.cancelled);
    });
    creation->start();
    return {};
}

// There is no busy check here, so several installers can be under way together, each tracked in
// m_installers.
SessionRefusal InstallSession::startInstaller(const InstallerLink &link, const QString &folderText) {
    using Reason = SessionRefusal::Reason;
    if (QString problem = folderTextProblem(folderText); !problem.isEmpty())
        return {Reason::InvalidFolder, problem};
    const QString root = installRoot(folderText);
    const InstallerLaunch launch = launchFor(link, root);
    const InstallerEnvironment environment{m_platform, root, publishedDigest(nativeOf(launch.package)),
                                           m_settings.requireSignedInstallers};
    auto *run = new InstallerRun(launch, environment, this);
    connect(run, &InstallerRun::logLine, this, &InstallSession::logLine);
    whenFinished(run, this, [this, run](const InstallerResult &result) {
        m_installers.removeAll(run);
        // A cancelled run is dropped silently, and one that never started has already been
        // reported through the returned refusal.
        if (!result.cancelled && run->notStarted().isEmpty())
            Q_EMIT installerFinished(result);
    });
    run->start();
    if (const QString problem = run->notStarted(); !problem.isEmpty())
        return {Reason::NotStarted, problem}; // its lines still come; its end says nothing more
    m_installers.append(run);
    return {};
}

// Refuses only while another bundle is being made, so a bundle can be written during a job, too.
SessionRefusal InstallSession::startSupportBundle(const QString &folderText) {
    using Reason = SessionRefusal::Reason;
    if (m_bundle)
        return {Reason::Busy, {}};
    if (QString problem = folderTextProblem(folderText); !problem.isEmpty())
        return {Reason::InvalidFolder, problem};
    SupportBundleInput input;
    input.rootShown = installRoot(folderText);
    input.root = nativeOf(input.rootShown);
    input.findings = m_findings;
    if (const std::optional<WindowsVersion> v = runningWindowsVersion())
        input.windowsVersion = QStringLiteral("%1.%2, servisni paket %3 (%4)")
                                   .arg(v->major)
                                   .arg(v->minor)
                                   .arg(v->servicePack)
                                   .arg(QSysInfo::prettyProductName());
    else
        input.windowsVersion = QStringLiteral("nije Windows: %1").arg(QSysInfo::prettyProductName());
    input.toolVersion = toolVersionText();
    // Taken here rather than on the worker, so the bundle carries the time of the request.
    input.now = QDateTime::currentDateTime();
    auto *watcher = new QFutureWatcher<SupportBundleResult>(this);
    m_bundle = watcher;
    // Connected before setFuture(), so that even a very quick worker's end is noticed.
    // deleteLater() waits for the event loop, which keeps the watcher valid for result() below.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        watcher->deleteLater();
        m_bundle = nullptr;
        Q_EMIT supportBundleMade(watcher->result());
    });
    // The settings are read on the worker too: on Windows they are the registry.
    watcher->setFuture(QtConcurrent::run([input]() mutable {
        // Fills in the lambda's own copy of the input, hence mutable; the worker touches nothing
        // that belongs to the session.
        input.settings = settingsForBundle(QStringLiteral("Vela"), QStringLiteral("VelaInstall"));
        return writeSupportBundle(input);
    }));
    return {};
}

// Cancels the tracked runs and returns their packages, split into those running and those waiting
// to retry. Each state is read before cancel(), which may change it, and the list is emptied so
// that a second call reports nothing.
InstallersLeft InstallSession::abandonInstallers() {
    InstallersLeft left;
    for (const QPointer<InstallerRun> &run : std::as_const(m_installers)) {
        if (!run)
            continue;
        if (run->isInstallerRunning())
            left.running << run->package();
        else if (run->isWaitingToRetry())
            left.waiting << run->package();
        run->cancel();
    }
    m_installers.clear();
    return left;
}

} // namespace vela
