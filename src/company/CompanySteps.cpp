/*
 * Runs the company window's database work on pool threads. Each CompanySteps method packs its work
 * into a body, with copies of the values it needs, and returns a job. start() passes settings and
 * body to runStep, whose worker opens a connection, lets the body fill a StepOutcome and returns
 * it. The watcher brings that outcome back to the job, where finish() emits it. A cancel takes a
 * shorter way to finish(), and the first outcome accepted there is the one reported.
 */
#include "CompanySteps.h"

#include "platform/Error.h"
#include "platform/FileSystem.h"
#include "platform/QtCompat.h"

#include <QAtomicInt>
#include <QtConcurrent/QtConcurrentRun>

namespace vela::company {

namespace {

using Cancelled = CompanyStep::Cancelled;

// Steps can overlap on the pool, so each takes a name of its own: the counter's old value gives 0,
// then 1, and so on. Relaxed order is enough, as only uniqueness counts.
QString connectionNameForStep() {
    static QAtomicInt counter;
    return QStringLiteral("vela-company-step-%1").arg(counter.fetchAndAddRelaxed(1));
}

// Reads the account list unless the step was cancelled meanwhile.
void readAccounts(CompanyStore &store, StepOutcome &out, const Cancelled &cancelled) {
    if (!cancelled())
        out.accounts = store.accounts();
}

// After a change the list is read again; not after one that lost its server, where the read would only
// wait and fail the same way: a second box for one failure.
void readAccountsAfter(CompanyStore &store, StepOutcome &out, const Cancelled &cancelled) {
    // A delete with no account chosen leaves changed empty, which value_or turns into true, so the
    // list is read. With changed false the connection decides.
    if (out.changed.value_or(true) || store.connected())
        readAccounts(store, out, cancelled);
}

QFuture<StepOutcome> runStep(const ConnectionSettings &settings, CompanyStep::Body body) {
    return runCancellable<StepOutcome>(
        [settings, body = std::move(body)](const Cancelled &cancelled) {
            // Declared outside the try, so what the body stored before an error is kept: when
            // load() has the record but the accounts fail, stored and readError are both set.
            StepOutcome out;
            // Opened, used and removed on this thread.
            Database db(settings, connectionNameForStep());
            CompanyStore store(db);
            try {
                body(store, out, cancelled);
            } catch (const Error &e) {
                out.readError = e.text();
            } catch (const std::exception &e) {
                out.readError = withoutPassword(QString::fromUtf8(e.what()), settings.password);
            }
            return out;
        },
        databasePool());
}

} // namespace

CompanyStep::CompanyStep(ConnectionSettings settings, Body body, QObject *parent)
    : Job(parent), m_settings(std::move(settings)), m_body(std::move(body)) {
    connect(&m_watcher, &QFutureWatcherBase::finished, this, [this] {
        // A cancelled future may hold no result for result() to return; the cancelled outcome
        // comes from cancel() instead.
        if (!m_watcher.isCanceled())
            finish(m_watcher.result());
    });
}

CompanyStep::~CompanyStep() {
    m_watcher.cancel();
}

void CompanyStep::start() {
    if (hasEnded() || m_watcher.isRunning())
        return;
    m_watcher.setFuture(runStep(m_settings, m_body));
}

void CompanyStep::cancel() {
    if (hasEnded())
        return;
    m_watcher.cancel();
    StepOutcome cancelled;
    cancelled.cancelled = true;
    // Never from inside the call.
    QMetaObject::invokeMethod(
        this, [this, cancelled] { finish(cancelled); }, Qt::QueuedConnection);
}

void CompanyStep::finish(const StepOutcome &outcome) {
    // A queued cancel can meet a worker that had just finished: the later call stops here, so the
    // job reports one outcome.
    if (!beginEnd())
        return;
    Q_EMIT finished(outcome);
    Q_EMIT ended();
}

CompanyStep *CompanySteps::load(QObject *parent) const {
    return new CompanyStep(
        m_settings,
        [](CompanyStore &store, StepOutcome &out, const Cancelled &cancelled) {
            out.stored = store.load();
            readAccounts(store, out, cancelled);
        },
        parent);
}

CompanyStep *CompanySteps::save(const CompanyRecord &typed, int station, QObject *parent) const {
    return new CompanyStep(
        m_settings,
        [typed, station](CompanyStore &store, StepOutcome &out, const Cancelled &cancelled) {
            const bool exists = store.stationExists(station);
            // The last point at which a cancel leaves the data untouched: past it, the save runs
            // through to its commit or rollback.
            if (cancelled())
                return;
            out.changed = store.save(typed, station, !exists, &out.changeError);
            readAccountsAfter(store, out, cancelled);
        },
        parent);
}

CompanyStep *CompanySteps::addAccount(const QString &banka, const QString &tekuciRacun,
                                      QObject *parent) const {
    return new CompanyStep(
        m_settings,
        [banka, tekuciRacun](CompanyStore &store, StepOutcome &out, const Cancelled &cancelled) {
            out.changed = store.addAccount(banka, tekuciRacun, &out.changeError);
            readAccountsAfter(store, out, cancelled);
        },
        parent);
}

CompanyStep *CompanySteps::deleteAccount(std::optional<int> rbr, QObject *parent) const {
    return new CompanyStep(
        m_settings,
        [rbr](CompanyStore &store, StepOutcome &out, const Cancelled &cancelled) {
            if (rbr)
                out.changed = store.deleteAccount(*rbr, &out.changeError);
            readAccountsAfter(store, out, cancelled);
        },
        parent);
}

CompanyStep *CompanySteps::switchVat(VatStatus status, QObject *parent) const {
    return new CompanyStep(
        m_settings,
        [status](CompanyStore &store, StepOutcome &out, const Cancelled &cancelled) {
            out.changed = store.switchVat(status, &out.changeError);
            if (*out.changed)
                readAccounts(store, out, cancelled);
        },
        parent);
}

QFuture<void> removeFiles(Platform &platform, const QStringList &files) {
    // The list is copied into the work, but platform is only referred to. A path that maps to
    // nothing is skipped, and the result of a removal is dropped.
    return QtConcurrent::run([&platform, files] {
        for (const QString &file : files)
            if (const QString path = platform.nativePath(file); !path.isEmpty())
                (void)fs::removeFileAt(path);
    });
}

} // namespace vela::company
