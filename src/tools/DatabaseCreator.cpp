/*
 * Splits SQL scripts into single statements and runs them on a database server from a worker,
 * collecting report lines for the user. The job hands its scripts to the creator, whose worker
 * reads and splits all of them before it connects, then executes them in order until one fails or
 * the run is cancelled. The worker fills a result of its own and shares no state with the job
 * except the future. The job turns that future, or a cancel, into its closing signals.
 */
#include "DatabaseCreator.h"
#include "platform/QtCompat.h"

#include "platform/Error.h"
#include "platform/FileSystem.h"
#include "platform/HeldFile.h"
#include "platform/PlainText.h"

#include <QAtomicInt>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlQuery>
#include <QtConcurrent>

namespace vela {

QList<ScriptStatement> splitSqlScript(const QString &script) {
    enum class State { Normal, Quoted, LineComment, BlockComment, KeptComment };
    QList<ScriptStatement> statements;
    QString current;
    int line = 1;
    int startLine = 0;
    State state = State::Normal;
    QChar quote;

    // Blank text between two semicolons gives no statement. The start line goes back to 0, which
    // means that nothing but blanks has been seen yet.
    auto finish = [&] {
        const QString text = current.trimmed();
        if (!text.isEmpty())
            statements.append({text, startLine});
        current.clear();
        startLine = 0;
    };
    auto add = [&](QChar c) {
        if (startLine == 0 && !c.isSpace())
            startLine = line;
        current.append(c);
    };

    const qsizetype n = script.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = script.at(i);
        const QChar next = i + 1 < n ? script.at(i + 1) : QChar();
        switch (state) {
        case State::Normal:
            if (c == QLatin1Char(';')) {
                finish();
            } else if (c == QLatin1Char('\'') || c == QLatin1Char('"') || c == QLatin1Char('`')) {
                quote = c;
                state = State::Quoted;
                // The opening quote is part of the statement, so it is added like the text that
                // follows.
                add(c);
            } else if (c == QLatin1Char('#') || (c == QLatin1Char('-') && next == QLatin1Char('-') &&
                                                 (i + 2 >= n || script.at(i + 2).isSpace()))) {
                // MySQL takes "--" as a comment only before a blank or at the end, so "5--1" stays
                // an expression.
                state = State::LineComment;
            } else if (c == QLatin1Char('/') && next == QLatin1Char('*')) {
                if (i + 2 < n && script.at(i + 2) == QLatin1Char('!')) {
                    state = State::KeptComment;
                    add(c);
                } else {
                    state = State::BlockComment;
                    ++i;
                }
            } else {
                add(c);
            }
            break;
        case State::Quoted:
            add(c);
            // A backslash protects the next character in strings but not in backtick names, so the
            // quote in 'it\'s' does not end the string. Both characters are consumed here, and a
            // protected newline must be counted here because the check at the end of the loop sees
            // only the backslash.
            if (c == QLatin1Char('\\') && quote != QLatin1Char('`') && i + 1 < n) {
                if (next == QLatin1Char('\n'))
                    ++line;
                add(next);
                ++i;
            } else if (c == quote) {
                state = State::Normal; // a doubled quote simply reopens at the next character
            }
            break;
        case State::LineComment:
            if (c == QLatin1Char('\n')) {
                state = State::Normal;
                // The newline outlives the comment and keeps the words on either side of it apart.
                add(c);
            }
            break;
        case State::BlockComment:
            if (c == QLatin1Char('*') && next == QLatin1Char('/')) {
                state = State::Normal;
                ++i;
                add(QLatin1Char(' '));
            }
            break;
        case State::KeptComment:
            add(c);
            if (c == QLatin1Char('*') && next == QLatin1Char('/')) {
                add(next);
                ++i;
                state = State::Normal;
            }
            break;
        }
        if (c == QLatin1Char('\n'))
            ++line;
    }
    // The last statement may lack its semicolon.
    finish();
    return statements;
}

QString creationHeading(const QDateTime &started) {
    return QStringLiteral("- Pravljenje baze tavor, %1")
        .arg(started.toString(QStringLiteral("dd.MM.yyyy. HH:mm:ss")));
}

// Picks the Serbian plural form from the last digit, with 11 to 14 as exceptions. 1 and 21 take
// the first form, 2 and 22 the second, and 0, 5, 11 and 112 the third. Despite its name, tens
// holds the last two digits: for 112 it is 12, which rules out the second form.
QString statementsExecuted(qint64 count) {
    const qint64 tens = count % 100;
    const qint64 ones = count % 10;
    if (ones == 1 && tens != 11)
        return QStringLiteral("%1 naredba izvršena").arg(count);
    if (ones >= 2 && ones <= 4 && (tens < 12 || tens > 14))
        return QStringLiteral("%1 naredbe izvršene").arg(count);
    return QStringLiteral("%1 naredbi izvršeno").arg(count);
}

namespace {

// Qt keeps connections in one table per process, by name, so two runs must not share one. The
// counter is atomic because runs may overlap on different threads.
QString connectionNameForRun() {
    static QAtomicInt counter;
    return QStringLiteral("vela-create-database-%1").arg(counter.fetchAndAddRelaxed(1));
}

QString firstLine(const QString &statement) {
    return statement.section(QLatin1Char('\n'), 0, 0).trimmed();
}

// What the settings ask for: with "localhost" and a socket the client goes through the socket.
QString requestedServer(const ConnectionSettings &settings) {
    if (settings.host == QLatin1String("localhost") && !settings.socket.isEmpty())
        return settings.socket;
    return QStringLiteral("%1:%2").arg(settings.host).arg(settings.port);
}

// What the open connection really uses: the server lists a socket (or pipe) client as a bare
// "localhost", a TCP client with its port.
QString connectedServer(QSqlDatabase &db, const ConnectionSettings &settings) {
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("SELECT HOST, @@socket FROM information_schema.PROCESSLIST WHERE ID = "
                                   "CONNECTION_ID()")) ||
        !query.next())
        return requestedServer(settings);
    // A TCP client is listed as "host:port", so a colon tells the two kinds apart. Otherwise the
    // socket path the server reported is shown.
    if (query.value(0).toString().contains(QLatin1Char(':')))
        return QStringLiteral("%1:%2").arg(settings.host).arg(settings.port);
    return query.value(1).toString();
}

QString serverLine(const QString &server, const ConnectionSettings &settings) {
    return QStringLiteral("Server: %1, korisnik %2").arg(server, settings.user);
}

// Every script is read before anything runs: a missing one must not leave half a database behind.
bool readScripts(const QList<SqlScript> &scripts, QList<QList<ScriptStatement>> &statements,
                 QStringList &lines) {
    for (const SqlScript &script : scripts) {
        const QString name = QFileInfo(script.path).fileName();
        if (fs::kindAt(script.path) == fs::Kind::Missing && !script.menuEntry.isEmpty()) {
            lines.append(
                QStringLiteral("Nema datoteke %1 (%2).").arg(name, QDir::toNativeSeparators(script.path)));
            lines.append(
                QStringLiteral("Prvo preuzmite %1 iz menija Tavor - Database").arg(script.menuEntry));
            return false;
        }
        // Held while it is checked and read: what is applied is what was verified, not a file swapped in.
        QString why;
        const std::unique_ptr<HeldFile> file =
            holdForUse(script.path, script.expectedDigest, false, nullptr, &why);
        const std::optional<QByteArray> bytes = file ? file->readAll() : std::nullopt;
        if (!bytes) {
            lines.append(
                QStringLiteral("%1: skripta se ne može pročitati (%2): %3").arg(name, script.path, why));
            return false;
        }
        // One list is added per script, in the same order; applyScripts() relies on this to pair
        // statements with script names by index.
        statements.append(splitSqlScript(QString::fromUtf8(*bytes)));
    }
    return true;
}

// A reason of several lines (ours, then the server's words) keeps them: one line each, escaped.
void appendReason(QStringList &lines, const QString &prefix, const QString &reason) {
    // The text is split before it is escaped, so its line breaks become separate report lines. The
    // prefix stands only before the first.
    const QStringList parts = reason.split(QLatin1Char('\n'));
    lines.append(prefix + escapeControls(parts.first()));
    for (qsizetype i = 1; i < parts.size(); ++i)
        lines.append(escapeControls(parts.at(i)));
}

DatabaseCreation applyScripts(const ConnectionSettings &settings, const QList<SqlScript> &scripts,
                              const std::function<bool()> &cancelled) {
    DatabaseCreation result;
    result.started = QDateTime::currentDateTime();
    QList<QList<ScriptStatement>> statements;
    if (!readScripts(scripts, statements, result.lines))
        return result;
    // Set once all scripts have been read; an unreadable one returns earlier, before any
    // connection is tried.
    result.begun = true;

    const QString name = connectionNameForRun();
    {
        ConnectionSettings server = settings;
        // The database may not exist until the scripts create it, so the connection must not ask
        // for it.
        server.databaseName.clear();
        QSqlDatabase db;
        try {
            // If this throws, db stays an invalid handle, isOpen() is false, and the run goes
            // straight on to removing the connection name.
            db = openConnection(server, name);
        } catch (const Error &e) {
            result.lines.append(serverLine(requestedServer(settings), settings));
            appendReason(result.lines, QStringLiteral("Povezivanje sa serverom nije uspelo: "), e.text());
        }
        if (db.isOpen()) {
            result.lines.append(serverLine(connectedServer(db, settings), settings));
            bool failed = false;
            for (qsizetype s = 0; s < statements.size() && !failed; ++s) {
                const QString script = QFileInfo(scripts.at(s).path).fileName();
                const QList<ScriptStatement> &list = statements.at(s);
                for (qsizetype k = 0; k < list.size() && !failed; ++k) {
                    // Cancelled: nobody reads the result any more.
                    if (cancelled()) {
                        // Counts as a failure, so that both loops stop, no success line is written
                        // and ok becomes false. A statement already running is not interrupted;
                        // the check comes between statements.
                        failed = true;
                        break;
                    }
                    try {
                        executeStatement(db, list.at(k).text);
                    } catch (const Error &e) {
                        // Gives both the statement's place in the script, counted from 1, and the
                        // script line where it starts.
                        result.lines.append(QStringLiteral("%1: naredba %2 (red %3) nije izvršena: %4")
                                                .arg(script)
                                                .arg(k + 1)
                                                .arg(list.at(k).line)
                                                .arg(escapeControls(firstLine(list.at(k).text))));
                        appendReason(result.lines, QStringLiteral("Razlog: "), e.text());
                        failed = true;
                    }
                }
                if (!failed)
                    result.lines.append(
                        QStringLiteral("%1: %2").arg(script, statementsExecuted(list.size())));
            }
            result.ok = !failed;
            closeConnection(db);
        }
    }
    // Qt wants no handle to a connection left when its name is removed. The block above exists so
    // that db is destroyed first.
    QSqlDatabase::removeDatabase(name);
    return result;
}

} // namespace

DatabaseCreator::DatabaseCreator(ConnectionSettings settings) : m_settings(std::move(settings)) {}

// Settings and scripts are captured by value: the work runs on the database pool and may outlast
// this object and the caller's list.
QFuture<DatabaseCreation> DatabaseCreator::run(const QList<SqlScript> &scripts) const {
    return runCancellable<DatabaseCreation>(
        [settings = m_settings, scripts](const std::function<bool()> &cancelled) {
            return applyScripts(settings, scripts, cancelled);
        },
        databasePool());
}

DatabaseCreationJob::DatabaseCreationJob(ConnectionSettings settings, QList<SqlScript> scripts,
                                         QObject *parent)
    : Job(parent), m_creator(std::move(settings)), m_scripts(std::move(scripts)) {
    // A cancelled future may have no result to fetch, and cancel() sends its own, so that case is
    // passed over here.
    connect(&m_watcher, &QFutureWatcherBase::finished, this, [this] {
        if (!m_watcher.isCanceled())
            finish(m_watcher.result());
    });
}

DatabaseCreationJob::~DatabaseCreationJob() {
    m_watcher.cancel(); // the pool's worker stops before its next statement
}

void DatabaseCreationJob::start() {
    // Once, and never after a cancel: no statement of a cancelled creation reaches the server.
    if (m_started || m_cancelled)
        return;
    m_started = true;
    // The watcher was connected in the constructor, so even a run that ends at once is noticed.
    m_watcher.setFuture(m_creator.run(m_scripts));
}

// Also ends a job that was never started. The report carries only the cancelled flag, not the
// lines gathered so far, and does not wait for the worker. The queued call is bound to this object
// and is dropped if the job is destroyed first.
void DatabaseCreationJob::cancel() {
    if (hasEnded() || m_cancelled)
        return;
    m_cancelled = true;
    m_watcher.cancel();
    DatabaseCreation cancelled;
    cancelled.cancelled = true;
    // Never from inside the call.
    QMetaObject::invokeMethod(
        this, [this, cancelled] { finish(cancelled); }, Qt::QueuedConnection);
}

// Both the watcher and the queued cancel can arrive here, and beginEnd() decides whether the
// signals go out. The result is sent before ended().
void DatabaseCreationJob::finish(DatabaseCreation result) {
    if (!beginEnd())
        return;
    Q_EMIT finished(result);
    Q_EMIT ended();
}

} // namespace vela
