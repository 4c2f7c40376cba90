/*
 * Starts one installer, follows it to its end through signals and a timer instead of blocking, and
 * records the outcome in the visit log. start() makes the first try through startTry(), which
 * retry() uses again after a pause; the watched program's ended signal leads to tryEnded(), which
 * either arms the timer or hands the result to finish(). The list of tries drives the retry count,
 * the result and the record alike. Once m_stopped is set the outcome is decided: later calls to
 * start(), cancel() or retry() return early, and end() sends the closing signals.
 */
#include "install/InstallerRun.h"

#include "install/VisitLog.h"
#include "platform/Error.h"
#include "platform/FileSystem.h"
#include "platform/HeldFile.h"
#include "platform/InstallRoot.h"
#include "platform/PlainText.h"

#include <QRandomGenerator>

#include <algorithm>

namespace vela {

namespace {

// Only quoted in the line that announces a new try; whether a code counts as busy is for
// verdictOn() to say.
constexpr quint32 kBusy = 1618;

// Whole seconds read as seconds, anything else stays exact: 30000 gives "30 s", 1500 gives "1500
// ms".
QString seconds(int ms) {
    return ms % 1000 == 0 ? QStringLiteral("%1 s").arg(ms / 1000) : QStringLiteral("%1 ms").arg(ms);
}

// "kod 1603: kobna greška tokom instalacije", "kod 77", "izlazni kod nije poznat"
QString codeWords(std::optional<quint32> code, const QString &meaning) {
    if (!code)
        return QStringLiteral("izlazni kod nije poznat");
    if (meaning.isEmpty())
        return QStringLiteral("kod %1").arg(exitCodeText(*code));
    return QStringLiteral("kod %1: %2").arg(exitCodeText(*code), meaning);
}

} // namespace

InstallerLaunch launchFor(const InstallerLink &link, const QString &root) {
    InstallerLaunch launch;
    launch.package =
        placeOf(root, QString::fromUtf16(link.packageFile), QString::fromUtf16(kInstallersFolder));
    // A link without a program of its own starts its package directly, with no arguments and no
    // log.
    if (link.program) {
        launch.program = QString::fromUtf16(link.program);
        launch.arguments = QStringList{QStringLiteral("/i"), launch.package, QStringLiteral("/passive")};
        launch.msiLog = true;
    } else {
        launch.program = launch.package;
    }
    return launch;
}

InstallerRun::InstallerRun(InstallerLaunch launch, InstallerEnvironment environment, QObject *parent)
    : Job(parent), m_launch(std::move(launch)), m_env(std::move(environment)) {
    qRegisterMetaType<InstallerResult>();
    // tryEnded() arms the timer anew for each pause; a repeating timer would fire again while the
    // try it started is still running.
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &InstallerRun::retry);
}

InstallerRun::~InstallerRun() = default;

// Only this tool's own file access goes through here. Messages, records and the arguments handed
// to the program keep the path as the user knows it.
QString InstallerRun::native(const QString &shown) const {
    return m_env.platform.nativePath(shown);
}

void InstallerRun::start() {
    // A run is good for one start: a second call does nothing, nor does a call after cancel().
    if (m_started.isValid() || m_stopped)
        return;
    m_started = visitTime();
    m_starting = true;
    const bool started = startTry(&m_notStarted);
    m_starting = false;
    if (started) {
        m_notStarted.clear();
        return;
    }
    // Set before the end is queued, so a cancel() arriving in between neither writes a second
    // record nor queues a second result.
    m_stopped = true;
    writeVisitRecord(QStringLiteral("nije pokrenuto: ") + escapeControls(m_tries.last().problem));
    InstallerResult result;
    result.outcome = InstallerOutcome::NotStarted;
    result.problem = m_notStarted;
    result.package = m_launch.package;
    // Queued so that the caller can read notStarted() before finished() arrives. With this as the
    // context, the call is dropped if the run is deleted first.
    QMetaObject::invokeMethod(
        this, [this, result] { end(result); }, Qt::QueuedConnection);
}

void InstallerRun::say(const QString &line) {
    if (!m_starting) {
        Q_EMIT logLine(line);
        return;
    }
    QMetaObject::invokeMethod(
        this, [this, line] { Q_EMIT logLine(line); }, Qt::QueuedConnection);
}

void InstallerRun::end(const InstallerResult &result) {
    if (!beginEnd())
        return;
    Q_EMIT finished(result);
    Q_EMIT ended();
}

// The package is held from its check until its program has ended: what starts is what the depot's
// list named (and, when required, what its maker signed), and msiexec reads that file to the end, not
// one swapped in since.
bool InstallerRun::startTry(QString *error) {
    // The attempt joins m_tries whether it starts or not, so m_tries.last() is valid for whoever
    // handles the outcome.
    Try attempt;
    attempt.started = visitTime();
    QString signer;
    QString problem;
    std::unique_ptr<HeldFile> held =
        holdForUse(native(m_launch.package), m_env.expectedDigest, m_env.requireSignature, &signer, &problem);
    QStringList arguments = m_launch.arguments;
    // msiexec runs with administrators' rights and writes its log where it is told: the folder is
    // held as a real one, only administrators may change it, until the try has ended.
    std::vector<fs::Handle> logFolders;
    if (held && m_launch.msiLog) {
        const OwnPlaces places = ownPlaces(m_env.root);
        QList<TreeFolder> way = wayTo([this](const QString &path) { return native(path); }, places.records,
                                      places.separate ? 1 : 0);
        const QString logs = places.records + QStringLiteral("logs\\");
        way.append({native(logs), logs, true});
        QStringList notes;
        // A refused folder becomes a try that did not start: dropping held skips the log file and
        // the start below, and m_program stays null.
        try {
            logFolders = holdInstallFolders(way, &notes);
        } catch (const Error &refused) {
            held.reset();
            problem = refused.text();
        }
        for (const QString &note : std::as_const(notes))
            say(QStringLiteral("\r\n") + note);
    }
    if (held && m_launch.msiLog) {
        // Named only once the folders are held, because the search for a free name looks into the
        // logs folder.
        attempt.msiLog = newLogFile();
        arguments << QStringLiteral("/l*v") << attempt.msiLog;
    }
    // m_tries is still empty during the first try, so the signer is named once and not again at
    // each retry.
    if (held && m_tries.isEmpty() && !signer.isEmpty())
        say(QStringLiteral("\r\n- %1: potpisao %2").arg(m_launch.package, signer));
    if (held)
        m_program = m_env.platform.startWatched(m_launch.program, arguments, &problem);
    // tryEnded() gave up the previous program, so a null pointer here means that this try did not
    // start.
    if (!m_program) {
        // No program ran to write the log, so neither the result nor the visit log may point to
        // it.
        attempt.msiLog.clear();
        attempt.problem = problem;
        m_tries.append(attempt);
        if (error)
            *error = problem;
        return false;
    }
    m_tries.append(attempt);
    m_held = std::move(held);
    m_logFolders = std::move(logFolders);
    // Connected after the attempt is in the list, since tryEnded() stores the exit code in its
    // last entry.
    connect(m_program.get(), &WatchedProgram::ended, this, &InstallerRun::tryEnded);
    return true;
}

// "<root>logs\<package>-<date>-<time>-<random>.log": the time for the reader, the rest so that no try
// of this tool or of another one at the same second writes over an earlier log.
QString InstallerRun::newLogFile() const {
    QString name = m_launch.package.section(QLatin1Char('\\'), -1);
    // Only the last extension goes: "mariadb-10.1.11-winx64.msi" becomes "mariadb-10.1.11-winx64".
    // A name without a dot would come out empty, hence the test.
    if (name.contains(QLatin1Char('.')))
        name = name.section(QLatin1Char('.'), 0, -2);
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString file;
    do {
        file = QStringLiteral("%1logs\\%2-%3-%4.log")
                   .arg(ownPlaces(m_env.root).records, name, stamp)
                   .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
    } while (fs::kindAt(native(file)) != fs::Kind::Missing);
    return file;
}

void InstallerRun::tryEnded(std::optional<quint32> exitCode) {
    // The watcher may be the sender; it goes once its signal has returned.
    m_program.release()->deleteLater();
    // Let go before any pause, not kept across it: the next try holds and checks the package and
    // the folders anew.
    m_held.reset();
    m_logFolders.clear();
    if (m_stopped)
        return;
    m_tries.last().exitCode = exitCode;
    const ExitCodeVerdict verdict = verdictOn(exitCode);
    InstallerResult result;
    result.outcome = verdict.outcome;
    result.exitCode = exitCode;
    result.meaning = verdict.meaning;
    // Tries after the first, which is also the index of the next pause. With pauses of 30000,
    // 60000 and 90000, the first busy end gives 0 and announces "30 s (1/3)"; the fourth gives 3,
    // no pause is left, and the run finishes as Busy after 4 tries.
    const int retries = int(m_tries.size()) - 1;
    if (verdict.outcome == InstallerOutcome::Busy && retries < m_env.busyRetryDelaysMs.size()) {
        const int delay = m_env.busyRetryDelaysMs.at(retries);
        Q_EMIT logLine(
            QStringLiteral("\r\n- U toku je druga instalacija (kod %1); novi pokušaj za %2 (%3/%4): %5")
                .arg(kBusy)
                .arg(seconds(delay))
                .arg(retries + 1)
                .arg(m_env.busyRetryDelaysMs.size())
                .arg(m_launch.package));
        m_retry.start(delay);
        return;
    }
    finish(result);
}

void InstallerRun::retry() {
    if (m_stopped)
        return;
    QString problem;
    if (startTry(&problem))
        return;
    // Unlike a failure in start(), no caller is waiting to read the reason, so finish() also puts
    // it in the log pane.
    InstallerResult result;
    result.outcome = InstallerOutcome::NotStarted;
    result.problem = problem;
    finish(result);
}

// Needs at least one try in m_tries; both callers come after startTry() has appended one. The log
// and the retry count are filled in here, so callers set only the outcome and what explains it.
void InstallerRun::finish(InstallerResult result) {
    m_stopped = true;
    result.package = m_launch.package;
    result.msiLog = m_tries.last().msiLog;
    result.retries = int(m_tries.size()) - 1;
    const QString &p = m_launch.package;
    const QString code = result.exitCode ? exitCodeText(*result.exitCode) : QString();
    QString line;
    QString record;
    // line goes to the log pane and quotes the code where it helps; record leaves the code out,
    // because writeVisitRecord() lists it with each try.
    switch (result.outcome) {
    case InstallerOutcome::Finished:
        line = QStringLiteral("Instalacija je završena: %1").arg(p);
        record = QStringLiteral("završeno");
        break;
    case InstallerOutcome::RestartNeeded:
        line = QStringLiteral("Instalacija je završena, Windows treba ponovo pokrenuti: %1 (kod %2)")
                   .arg(p, code);
        record = QStringLiteral("završeno, Windows treba ponovo pokrenuti");
        break;
    case InstallerOutcome::Cancelled:
        line = QStringLiteral("Instalaciju je prekinuo korisnik: %1 (kod %2)").arg(p, code);
        record = QStringLiteral("prekinuo korisnik");
        break;
    case InstallerOutcome::Busy:
        line =
            QStringLiteral("Instalacija nije izvršena, u toku je druga instalacija: %1 (kod %2, pokušaja %3)")
                .arg(p, code)
                .arg(m_tries.size());
        record = QStringLiteral("nije izvršeno: u toku je druga instalacija");
        break;
    case InstallerOutcome::Failed:
        line = QStringLiteral("Instalacija nije uspela: %1 (%2)")
                   .arg(p, codeWords(result.exitCode, result.meaning));
        record = result.meaning.isEmpty() ? QStringLiteral("neuspešno")
                                          : QStringLiteral("neuspešno: ") + result.meaning;
        break;
    case InstallerOutcome::NotStarted:
        line = QStringLiteral("Instalacija nije pokrenuta: %1 (%2)").arg(p, escapeControls(result.problem));
        record = QStringLiteral("nije pokrenuto: ") + escapeControls(result.problem);
        break;
    }
    // Written before the signals, so the visit log already has the outcome when a listener hears
    // of it.
    writeVisitRecord(record);
    Q_EMIT logLine(QStringLiteral("\r\n- ") + line);
    end(result);
}

void InstallerRun::cancel() {
    if (m_stopped || hasEnded())
        return;
    m_stopped = true;
    m_retry.stop();
    // Read before the reset below, which would make a running installer look like a pause between
    // tries.
    const bool running = m_program != nullptr;
    m_program.reset(); // the package stays held as long as this run is there
    // Before start() nothing was tried, and there is nothing to record.
    if (!m_tries.isEmpty())
        writeVisitRecord(running
                             ? QStringLiteral("ishod nije poznat: alat je zatvoren dok je instalacija radila")
                             : QStringLiteral("ishod nije poznat: alat je zatvoren pre ponovnog pokušaja"),
                         running ? QStringLiteral("još radi") : QString());
    InstallerResult result;
    result.outcome = InstallerOutcome::Cancelled;
    // Tells this end from the one where the user cancelled inside the installer, which has the
    // same outcome but comes with an exit code.
    result.cancelled = true;
    result.package = m_launch.package;
    result.msiLog = m_tries.isEmpty() ? QString() : m_tries.last().msiLog;
    // Without any try the difference would be -1.
    result.retries = std::max(0, int(m_tries.size()) - 1);
    QMetaObject::invokeMethod(
        this, [this, result] { end(result); }, Qt::QueuedConnection);
}

// A line for the run, then one for each try: when it started, its code or why it did not start, and
// its log. unfinished stands for the code of a try that was still running.
void InstallerRun::writeVisitRecord(const QString &outcome, const QString &unfinished) const {
    QString record = QStringLiteral("%1  instalacija %2  %3\n")
                         .arg(m_started.toString(Qt::ISODate), escapeControls(m_launch.package), outcome);
    for (qsizetype i = 0; i < m_tries.size(); ++i) {
        const Try &attempt = m_tries.at(i);
        QString end;
        // The order matters: a start problem first, then a known code, then unfinished, which only
        // the last try can take. Cancelled during the second try, the record shows the first with
        // its busy code and the second as "još radi".
        if (!attempt.problem.isEmpty())
            end = QStringLiteral("nije pokrenut: ") + escapeControls(attempt.problem);
        else if (attempt.exitCode)
            end = QStringLiteral("kod ") + exitCodeText(*attempt.exitCode);
        else if (i == m_tries.size() - 1 && !unfinished.isEmpty())
            end = unfinished;
        else
            end = QStringLiteral("kod nije poznat");
        record +=
            QStringLiteral("  pokušaj %1  %2  %3").arg(i + 1).arg(attempt.started.toString(Qt::ISODate), end);
        if (!attempt.msiLog.isEmpty())
            record += QStringLiteral("  dnevnik ") + escapeControls(attempt.msiLog);
        record += QLatin1Char('\n');
    }
    // The run's line and those of its tries are handed over in one call, as one record.
    appendVisitRecord(m_env.platform, ownPlaces(m_env.root).records, record);
}

} // namespace vela
