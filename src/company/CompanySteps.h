#pragma once

#include "company/CompanyStore.h"
#include "database/Database.h"
#include "platform/Platform.h"

#include <QFuture>
#include <QList>
#include <QString>
#include <QStringList>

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
};

// The company window's steps, each on a pool thread with a connection of its own (a connection
// belongs to the thread that opened it), closed when the step ends. Cancelling the future stops the
// step before its next statement; a statement already waiting on the server ends by the connection's
// wait.
class CompanySteps {
public:
    explicit CompanySteps(ConnectionSettings settings) : m_settings(std::move(settings)) {}

    // The record, its VAT status, then the accounts.
    QFuture<StepOutcome> load() const;
    // The station row is looked up first: when the server is gone, nothing is written.
    QFuture<StepOutcome> save(const CompanyRecord &typed, int station) const;
    QFuture<StepOutcome> addAccount(const QString &banka, const QString &tekuciRacun) const;
    // No account chosen: nothing to delete, the list is only read again.
    QFuture<StepOutcome> deleteAccount(std::optional<int> rbr) const;
    // The list is read again only when the switch went through.
    QFuture<StepOutcome> switchVat(VatStatus status) const;

private:
    ConnectionSettings m_settings;
};

// Removes the files (as the user knows them, "C:\\Castell\\Python\\…"; a missing one is passed over) on a
// pool thread through the file layer, which waits for a file someone holds: the window's quit does not
// wait for it. platform maps the paths there, and must outlive the work.
QFuture<void> removeFiles(Platform &platform, const QStringList &files);

} // namespace vela::company
