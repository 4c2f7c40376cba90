#pragma once

#include "company/CompanyStore.h"
#include "database/Database.h"
#include "platform/Job.h"
#include "platform/Platform.h"

#include <QFuture>
#include <QFutureWatcher>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace vela::company {

// What one step of the company window found, for the window to show. Each part is empty when the
// step did not get that far.
struct StepOutcome {
    std::optional<StoredCompany> stored;        // the load: the record as stored
    std::optional<bool> changed;                // a change: committed, or rolled back
    std::optional<QList<BankAccount>> accounts; // the account list, read again after the step
    QString readError;                          // a read that raised: its text (the step stops there)
    QString changeError;                        // a change rolled back: why, where the server said
    bool cancelled = false;                     // the step was cancelled: the rest says nothing
};

// One step of the company window as a job. Its work runs on a pool thread with a connection of its
// own (a connection belongs to the thread that opened it), closed when the work ends; the job itself
// only starts it and hands over what it found. cancel() ends the job at once with a cancelled
// outcome: the worker stops before its next statement, and one already waiting on the server ends
// by the connection's wait, what it found dropped.
class CompanyStep : public Job {
    Q_OBJECT
public:
    using Result = StepOutcome;
    using Cancelled = std::function<bool()>;
    using Body = std::function<void(CompanyStore &, StepOutcome &, const Cancelled &)>;

    CompanyStep(ConnectionSettings settings, Body body, QObject *parent = nullptr);
    // A worker still running stops before its next statement; nothing more is reported.
    ~CompanyStep() override;

    void start() override;
    void cancel() override;

Q_SIGNALS:
    void finished(const vela::company::StepOutcome &outcome);

private:
    void finish(const StepOutcome &outcome);

    ConnectionSettings m_settings;
    Body m_body;
    QFutureWatcher<StepOutcome> m_watcher;
};

static_assert(JobKind<CompanyStep>);

// The company window's steps. Each is returned unstarted, a child of parent.
class CompanySteps {
public:
    explicit CompanySteps(ConnectionSettings settings) : m_settings(std::move(settings)) {}

    // The record, its VAT status, then the accounts.
    CompanyStep *load(QObject *parent) const;
    // The station row is looked up first: when the server is gone, nothing is written.
    CompanyStep *save(const CompanyRecord &typed, int station, QObject *parent) const;
    CompanyStep *addAccount(const QString &banka, const QString &tekuciRacun, QObject *parent) const;
    // No account chosen: nothing to delete, the list is only read again.
    CompanyStep *deleteAccount(std::optional<int> rbr, QObject *parent) const;
    // The list is read again only when the switch went through.
    CompanyStep *switchVat(VatStatus status, QObject *parent) const;

private:
    ConnectionSettings m_settings;
};

// Removes the files (as the user knows them, "C:\\Castell\\Python\\…"; a missing one is passed over) on a
// pool thread through the file layer, which waits for a file someone holds: the window's quit does not
// wait for it. platform maps the paths there, and must outlive the work.
QFuture<void> removeFiles(Platform &platform, const QStringList &files);

} // namespace vela::company
