#pragma once

#include "install/InstallSession.h"

#include <QObject>
#include <QThread>

#include <atomic>
#include <optional>

namespace vela {

// The request a refusal answers.
enum class SessionRequest { Job, DatabaseCreation, Installer, SupportBundle };

// The install session on a thread of its own, for a window: every request goes to it queued and every
// report comes back queued, so the window's thread never waits on a file, a hash, a held file or the
// database. What the session refuses comes back as refused(); what starts, as the session's signals.
class SessionHost : public QObject {
    Q_OBJECT
public:
    SessionHost(Platform &platform, const Settings &settings, const FormatSettings &formats,
                QObject *parent = nullptr);
    // Ends whatever runs, as quit() does, and waits for the session's thread: a job stops within a
    // fraction of a second, also one that waits for a held file; a database step's result is dropped.
    ~SessionHost() override;

    // A depot in a folder needs no internet: only a depot over HTTP asks for the connection first.
    bool needsConnection() const { return m_needsConnection; }

    void startPreflight();
    // As InstallSession::startJob; a refusal comes as refused(Job, …), else jobStarting() and the rest.
    void startJob(const InstallPlan &plan, const QString &folderText,
                  std::optional<LinkId> revealsLink = std::nullopt);
    void cancelJob();
    // The window's answer to asked(question): goes to the session queued; one to a question no longer
    // open, or after quit(), does nothing.
    void answer(quint64 questionId, bool ok);
    // Ends the job and the database creation, as when the tool quits.
    void cancel();
    // databaseCreationStarted(), or refused(DatabaseCreation, …).
    void startDatabaseCreation(const QString &folderText);
    // installerStarted(link), or refused(Installer, …).
    void startInstaller(const InstallerLink &link, const QString &folderText);
    // supportBundleMade(), or refused(SupportBundle, …).
    void startSupportBundle(const QString &folderText);
    // The tool quits: whatever runs ends, the installers are left to themselves and quitReady() says
    // which of them still ran or waited. Nothing is started after it.
    void quit();

    // A job or the database creation has been asked for and has not reported its end.
    bool isBusy() const { return m_jobs > 0 || m_creations > 0; }
    bool hasJob() const { return m_jobs > 0; }
    // An installer link's click has not been answered yet (started or refused).
    bool installerStarting() const { return m_installerStarts > 0; }
    // Installers asked for or followed whose end has not been reported.
    int installersRunning() const { return m_installers; }

Q_SIGNALS:
    void refused(vela::SessionRequest request, const vela::SessionRefusal &refusal);
    void logLine(const QString &line);
    void depotSigned(const QString &trustedComment);
    void jobStarting();
    void jobProgress(const vela::ProgressSnapshot &snapshot, const vela::ProgressTexts &texts,
                     bool newTransfer);
    void downloaded(std::optional<vela::LinkId> revealsLink);
    void jobFinished(const vela::JobResult &result, const vela::JobEnd &end);
    // The session asks the window (a box); the session goes on with its other work meanwhile.
    // questionClosed(id) withdraws a question the session no longer needs answered.
    void asked(const vela::SessionQuestion &question);
    void questionClosed(quint64 questionId);
    void databaseCreationStarted();
    void databaseCreated(const vela::DatabaseCreation &result, bool cancelled);
    void installerStarted(vela::LinkId link);
    void installerFinished(const vela::InstallerResult &result);
    void supportBundleMade(const vela::SupportBundleResult &result);
    void quitReady(const vela::InstallersLeft &left);

private:
    // Runs work with the session on its thread, after every request made before.
    template <typename Work> void onSession(Work work);
    // Runs report on this object's thread, unless this object is gone by then.
    template <typename Report> void toWindow(Report report);
    void connectSession();
    // On the session's thread: which requests end its waits for a held file and its hashes.
    void stopWaitsOnCancel(bool cancelToo);
    void stopSession();

    QThread m_thread;
    QObject *m_anchor;                   // lives on m_thread: what the requests are queued to
    InstallSession *m_session = nullptr; // made, used and deleted on m_thread alone
    // Set from this thread: the session's thread gives up waiting for a held file at once.
    std::atomic<bool> m_quitWaits{false};
    std::atomic<bool> m_cancelWaits{false};
    bool m_needsConnection;
    bool m_quitting = false;
    int m_jobs = 0;
    int m_creations = 0;
    int m_installers = 0;
    int m_installerStarts = 0;
};

} // namespace vela
