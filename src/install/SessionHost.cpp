/*
 * Runs an InstallSession on a thread of its own, so that slow work does not block the window.
 * Requests are posted with onSession() to m_anchor, which lives on that thread, and reports come
 * back with toWindow() as calls queued to this object. m_session is touched on the session's
 * thread only; the counters of jobs, creations and installers change on this object's thread only,
 * up with a request, down with its refusal or its end. The wait flags are the exception: they are
 * set directly, because a session that waits does not get to its queue.
 */
#include "install/SessionHost.h"

#include "depot/DepotLocation.h"
#include "platform/FileHolders.h"

#include <QPointer>

namespace vela {

// The platform is kept by reference and has to outlive the session; settings and formats are
// copied into the first call. m_anchor has no parent, since Qt does not move an object with a
// parent to another thread.
SessionHost::SessionHost(Platform &platform, const Settings &settings, const FormatSettings &formats,
                         QObject *parent)
    : QObject(parent), m_anchor(new QObject),
      m_needsConnection(!DepotLocation::anyFolderIn(settings.downloadBaseUrl)) {
    m_thread.setObjectName(QStringLiteral("vela-session"));
    m_anchor->moveToThread(&m_thread);
    m_thread.start();
    // The session and everything it makes belong to its thread from the start.
    onSession([this, &platform, settings, formats](InstallSession *&session) {
        stopWaitsOnCancel(true);
        platform.prepareDriveC(); // not on the window's thread, which never touches it
        // Requests made right after construction are queued behind this call, so they find the
        // session made and connected.
        session = new InstallSession(platform, settings, formats);
        connectSession();
    });
}

// The thread has ended once stopSession() returns, so m_anchor can be deleted from here.
SessionHost::~SessionHost() {
    stopSession();
    delete m_anchor;
}

// Work gets m_session by reference: the constructor's call and the one in stopSession() replace
// it, the others take a plain pointer. Calls run in the order they were posted.
template <typename Work> void SessionHost::onSession(Work work) {
    QMetaObject::invokeMethod(
        m_anchor, [this, work = std::move(work)]() mutable { work(m_session); }, Qt::QueuedConnection);
}

// With this as the context, Qt drops a report still queued when the object is destroyed.
template <typename Report> void SessionHost::toWindow(Report report) {
    QMetaObject::invokeMethod(this, std::move(report), Qt::QueuedConnection);
}

// On the session's thread: each report is copied into a call queued to this object's thread.
void SessionHost::connectSession() {
    // The session is also the context of the connections, so the lambdas run on its thread and the
    // connections go when it is deleted.
    InstallSession *s = m_session;
    connect(s, &InstallSession::logLine, s,
            [this](const QString &line) { toWindow([this, line] { Q_EMIT logLine(line); }); });
    connect(s, &InstallSession::depotSigned, s,
            [this](const QString &comment) { toWindow([this, comment] { Q_EMIT depotSigned(comment); }); });
    connect(s, &InstallSession::jobStarting, s, [this] { toWindow([this] { Q_EMIT jobStarting(); }); });
    connect(s, &InstallSession::jobProgress, s,
            [this](const ProgressSnapshot &snapshot, const ProgressTexts &texts, bool newTransfer) {
                toWindow([this, snapshot, texts, newTransfer] {
                    Q_EMIT jobProgress(snapshot, texts, newTransfer);
                });
            });
    connect(s, &InstallSession::downloaded, s, [this](std::optional<LinkId> revealsLink) {
        toWindow([this, revealsLink] { Q_EMIT downloaded(revealsLink); });
    });
    connect(s, &InstallSession::jobFinished, s, [this](const JobResult &result, const JobEnd &end) {
        m_cancelWaits = false; // the cancel was for this job
        toWindow([this, result, end] {
            // Counted down before the signal, so that a slot that looks at the count sees the job
            // gone.
            --m_jobs;
            Q_EMIT jobFinished(result, end);
        });
    });
    connect(s, &InstallSession::asked, s, [this](const SessionQuestion &question) {
        toWindow([this, question] { Q_EMIT asked(question); });
    });
    connect(s, &InstallSession::questionClosed, s,
            [this](quint64 id) { toWindow([this, id] { Q_EMIT questionClosed(id); }); });
    connect(s, &InstallSession::databaseCreated, s, [this](const DatabaseCreation &result, bool cancelled) {
        toWindow([this, result, cancelled] {
            --m_creations;
            Q_EMIT databaseCreated(result, cancelled);
        });
    });
    connect(s, &InstallSession::supportBundleMade, s, [this](const SupportBundleResult &result) {
        toWindow([this, result] { Q_EMIT supportBundleMade(result); });
    });
    connect(s, &InstallSession::installerFinished, s, [this](const InstallerResult &result) {
        toWindow([this, result] {
            // quit() sets m_installers to 0 for all that are left; counting one down after that
            // would take it below zero.
            if (m_quitting)
                return; // counted out by quitReady()
            --m_installers;
            Q_EMIT installerFinished(result);
        });
    });
}

// With true, a cancel or quitting ends a wait; with false only quitting does, whatever
// m_cancelWaits holds.
void SessionHost::stopWaitsOnCancel(bool cancelToo) {
    if (cancelToo)
        fs::stopWaitsWhen([this] { return m_quitWaits.load() || m_cancelWaits.load(); });
    else
        fs::stopWaitsWhen([this] { return m_quitWaits.load(); });
}

void SessionHost::startPreflight() {
    onSession([](InstallSession *session) { session->startPreflight(); });
}

void SessionHost::startJob(const InstallPlan &plan, const QString &folderText,
                           std::optional<LinkId> revealsLink) {
    if (m_quitting)
        return;
    // Counted before the session hears of the job, so the window takes it as running at once.
    // Either the refusal below or jobFinished takes it back.
    ++m_jobs;
    onSession([this, plan, folderText, revealsLink](InstallSession *session) {
        m_cancelWaits = false; // a "Prekini" before this job was for the one before
        const SessionRefusal refusal = session->startJob(plan, folderText, revealsLink);
        if (refusal)
            toWindow([this, refusal] {
                --m_jobs;
                Q_EMIT refused(SessionRequest::Job, refusal);
            });
    });
}

void SessionHost::cancelJob() {
    // A job that waits for a held file hears of the cancel only once the wait is over.
    m_cancelWaits = true;
    // The flag above only cuts a wait short; the cancel itself is this call, which runs when the
    // session's thread is free again.
    onSession([](InstallSession *session) { session->cancelJob(); });
}

void SessionHost::answer(quint64 questionId, bool ok) {
    // Once quitting has begun, the session's cancel() is already queued and an answer would come
    // after it.
    if (m_quitting)
        return;
    onSession([questionId, ok](InstallSession *session) { session->answer(questionId, ok); });
}

// Sets the flag first for the same reason as cancelJob(), then cancels through the session as a
// whole.
void SessionHost::cancel() {
    m_cancelWaits = true;
    onSession([](InstallSession *session) { session->cancel(); });
}

void SessionHost::startDatabaseCreation(const QString &folderText) {
    if (m_quitting)
        return;
    ++m_creations;
    onSession([this, folderText](InstallSession *session) {
        const SessionRefusal refusal = session->startDatabaseCreation(folderText);
        // Posted for both outcomes: the window hears either that the creation started or why not.
        // When it started, databaseCreated counts it down later.
        toWindow([this, refusal] {
            if (!refusal) {
                Q_EMIT databaseCreationStarted();
                return;
            }
            --m_creations;
            Q_EMIT refused(SessionRequest::DatabaseCreation, refusal);
        });
    });
}

void SessionHost::startInstaller(const InstallerLink &link, const QString &folderText) {
    if (m_quitting)
        return;
    // Two counts with different spans: m_installerStarts lasts until the session has answered the
    // request, m_installers until the installer itself has finished.
    ++m_installers;
    ++m_installerStarts;
    onSession([this, link, folderText](InstallSession *session) {
        // The package is held and hashed here, off the window's thread; only quitting cuts it short.
        stopWaitsOnCancel(false);
        const SessionRefusal refusal = session->startInstaller(link, folderText);
        // Put back as soon as the start is over, so that a later job's waits heed a cancel again.
        stopWaitsOnCancel(true);
        toWindow([this, refusal, id = link.id] {
            // Taken back for both outcomes, as the request has been answered either way;
            // m_installers goes down here only on a refusal.
            --m_installerStarts;
            if (!refusal) {
                Q_EMIT installerStarted(id);
                return;
            }
            --m_installers;
            Q_EMIT refused(SessionRequest::Installer, refusal);
        });
    });
}

void SessionHost::startSupportBundle(const QString &folderText) {
    if (m_quitting)
        return;
    onSession([this, folderText](InstallSession *session) {
        // Only a refusal is reported from here; a bundle that gets made arrives as
        // supportBundleMade.
        if (const SessionRefusal refusal = session->startSupportBundle(folderText))
            toWindow([this, refusal] { Q_EMIT refused(SessionRequest::SupportBundle, refusal); });
    });
}

void SessionHost::quit() {
    if (m_quitting)
        return;
    // m_quitting turns away new requests on this side; m_quitWaits ends a wait on the session's
    // side, so that the call below gets its turn.
    m_quitting = true;
    m_quitWaits = true;
    onSession([this](InstallSession *session) {
        session->cancel();
        const InstallersLeft left = session->abandonInstallers();
        toWindow([this, left] {
            // Reset before quitReady(), so that its slots find no installer counted. Reports of
            // installers that finish later are dropped in connectSession().
            m_installers = 0;
            Q_EMIT quitReady(left);
        });
    });
}

void SessionHost::stopSession() {
    // Nothing is left to stop once the thread has ended, and a call posted to it would not run.
    if (!m_thread.isRunning())
        return;
    // Set here too, as the object may be destroyed without quit() having been called.
    m_quitting = true;
    m_quitWaits = true;
    onSession([](InstallSession *&session) {
        session->cancel();
        (void)session->abandonInstallers();
        // Deleted on its own thread, where it was made, and after the work queued before it.
        delete session;
        session = nullptr;
        QThread::currentThread()->quit();
    });
    // Blocks until the call above has run and the event loop has ended; until then queued calls
    // still use this object's members.
    m_thread.wait();
}

} // namespace vela
