#pragma once

#include "platform/HeldFile.h"
#include "platform/Job.h"
#include "platform/Platform.h"
#include "tools/InstallerOutcome.h"
#include "tools/ToolCatalogue.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QTimer>
#include <memory>
#include <optional>
#include <vector>

namespace vela {

class HeldFile;

// What an installer link starts, before the options of each try.
struct InstallerLaunch {
    QString package; // as the user knows it: "C:\Castell\tools\mariadb-10.1.11-winx64.msi"
    QString program; // handed to the platform: "msiexec.exe", or the package itself
    QStringList arguments;
    bool msiLog = false; // each try adds "/l*v" and a log file of its own in the root's "logs" folder
};

// The launch of link in the install root root ("C:\Castell\"): a Windows Installer package through
// msiexec.exe with "/i <package> /passive" and a verbose log; any other installer by itself.
InstallerLaunch launchFor(const InstallerLink &link, const QString &root);

struct InstallerResult {
    InstallerOutcome outcome = InstallerOutcome::Failed;
    std::optional<quint32> exitCode; // of the last try; none when it did not start or could not be learned
    QString meaning;                 // the table's words on the code; empty for a code outside it
    QString package;                 // as the user knows it
    QString msiLog;                  // of the last try, as the user knows it; empty without one
    QString problem;                 // NotStarted: why
    int retries = 0;                 // tries after the first, each after another installation was running
    // cancel() stopped the following (outcome Cancelled, no code): the installer may run on.
    bool cancelled = false;
};

struct InstallerEnvironment {
    Platform &platform;
    QString root;                         // the install root as the user knows it ("C:\Castell\")
    std::optional<Digest> expectedDigest; // of the package, when the depot's list named it
    bool requireSignature = false;
    // The pause before each new try while another installation runs; as many tries follow the first.
    QList<int> busyRetryDelaysMs = {30000, 60000, 90000};
};

// Starts one installer and follows it to its end without blocking its thread: the package is held and
// checked before each try, each try is watched until it ends, and a try that found another installation
// running is made again after a pause. The end goes into the log pane (logLine) and the visit log.
class InstallerRun : public Job {
    Q_OBJECT
public:
    using Result = InstallerResult;

    InstallerRun(InstallerLaunch launch, InstallerEnvironment environment, QObject *parent = nullptr);
    // Stops the watching; the installer runs on.
    ~InstallerRun() override;

    // Makes the first try: the package is held, checked and started here, on this thread. When it does
    // not start, notStarted() says why right after the call, the visit log has it, and finished()
    // follows with NotStarted but without a line of its own (whoever started it tells the user). What
    // the try has to say comes after the call, never from inside it.
    void start() override;
    QString notStarted() const { return m_notStarted; }

    // The tool quits meanwhile: the visit log says that the outcome is not known, nothing more is
    // started, and finished() comes with a cancelled result and no line. The installer runs on.
    void cancel() override;

    bool isInstallerRunning() const { return m_program != nullptr; }
    bool isWaitingToRetry() const { return m_retry.isActive(); }
    const QString &package() const { return m_launch.package; }

Q_SIGNALS:
    void logLine(const QString &line);
    void finished(const vela::InstallerResult &result);

private:
    struct Try {
        QDateTime started;
        std::optional<quint32> exitCode;
        QString msiLog;
        QString problem; // why it did not start
    };

    bool startTry(QString *error);
    void say(const QString &line);
    QString newLogFile() const;
    void tryEnded(std::optional<quint32> exitCode);
    void retry();
    void finish(InstallerResult result);
    void end(const InstallerResult &result);
    void writeVisitRecord(const QString &outcome, const QString &unfinished = QString()) const;
    QString native(const QString &shown) const;

    InstallerLaunch m_launch;
    InstallerEnvironment m_env;
    std::unique_ptr<WatchedProgram> m_program; // while a try runs
    std::unique_ptr<HeldFile> m_held;          // the package, as long as its program runs
    std::vector<fs::Handle> m_logFolders;      // the way to the logs folder, as long as its program runs
    QTimer m_retry;
    QList<Try> m_tries;
    QDateTime m_started;
    QString m_notStarted;
    bool m_starting = false; // inside start(): what the try says waits for the event loop
    bool m_stopped = false;  // no more tries, no more words: the end is decided
};

static_assert(JobKind<InstallerRun>);

} // namespace vela

Q_DECLARE_METATYPE(vela::InstallerResult)
