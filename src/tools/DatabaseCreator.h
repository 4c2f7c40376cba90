#pragma once

#include "database/Database.h"
#include "platform/Digest.h"
#include "platform/Job.h"

#include <QDateTime>
#include <QFuture>
#include <QFutureWatcher>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace vela {

// One statement of a script, comments removed, with the line it starts on (1-based).
struct ScriptStatement {
    QString text;
    int line = 0;
};

// Splits an SQL script at the semicolons that end statements. Knows '…', "…" and `…` quoting
// (backslash escapes and doubled quotes), and -- , # and /* */ comments; /*! */ comments are kept,
// since the server runs them.
QList<ScriptStatement> splitSqlScript(const QString &script);

// A script to apply, and the caption of the tools-menu entry that downloads it; a missing script
// is reported with that entry (no caption: only the file is named).
struct SqlScript {
    QString path;
    QString menuEntry;
    // The digest the depot's list gave when this run fetched the script: the script is applied only
    // while it still matches.
    std::optional<Digest> expectedDigest = std::nullopt;
};

struct DatabaseCreation {
    bool ok = false;
    // False while nothing has been asked of the server: a script was missing or could not be read.
    bool begun = false;
    QStringList lines;      // what ran, or where and why it stopped; never the password
    QDateTime started;      // when the work began
    bool cancelled = false; // stopped early (only quitting does that): the rest says nothing
};

// The line that heads one run's output in the log pane, so that one run is told from the one before.
QString creationHeading(const QDateTime &started);

// "1 naredba izvršena", "3 naredbe izvršene", "5 naredbi izvršeno": the Serbian plural forms.
QString statementsExecuted(qint64 count);

// Applies SQL scripts in order, statement by statement, to the server of the given settings,
// without a default database (the scripts choose their own). Stops at the first failure.
class DatabaseCreator {
public:
    explicit DatabaseCreator(ConnectionSettings settings);

    // Starts on a pool thread with a connection of its own. Cancelling the future stops the work
    // before its next statement.
    QFuture<DatabaseCreation> run(const QList<SqlScript> &scripts) const;

private:
    ConnectionSettings m_settings;
};

// The creation as a job. cancel() ends it at once with a cancelled result; the statement under way, on
// its pool thread, ends by the connection's wait and its result is dropped.
class DatabaseCreationJob : public Job {
    Q_OBJECT
public:
    using Result = DatabaseCreation;

    DatabaseCreationJob(ConnectionSettings settings, QList<SqlScript> scripts, QObject *parent = nullptr);
    ~DatabaseCreationJob() override;

    void start() override;
    void cancel() override;

Q_SIGNALS:
    void finished(const vela::DatabaseCreation &result);

private:
    void finish(DatabaseCreation result);

    DatabaseCreator m_creator;
    QList<SqlScript> m_scripts;
    QFutureWatcher<DatabaseCreation> m_watcher;
    bool m_started = false;
    bool m_cancelled = false;
};

static_assert(JobKind<DatabaseCreationJob>);

} // namespace vela
