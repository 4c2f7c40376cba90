#include "DatabaseCreator.h"

#include "platform/Error.h"

#include <QAtomicInt>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <memory>

namespace vela {

QList<ScriptStatement> splitSqlScript(const QString &script) {
    enum class State { Normal, Quoted, LineComment, BlockComment, KeptComment };
    QList<ScriptStatement> statements;
    QString current;
    int line = 1;
    int startLine = 0;
    State state = State::Normal;
    QChar quote;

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
                add(c);
            } else if (c == QLatin1Char('#') || (c == QLatin1Char('-') && next == QLatin1Char('-') &&
                                                 (i + 2 >= n || script.at(i + 2).isSpace()))) {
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
    finish();
    return statements;
}

namespace {

QString connectionNameForRun() {
    static QAtomicInt counter;
    return QStringLiteral("vela-create-database-%1").arg(counter.fetchAndAddRelaxed(1));
}

QString firstLine(const QString &statement) {
    return statement.section(QLatin1Char('\n'), 0, 0).trimmed();
}

void applyScripts(const ConnectionSettings &settings, const QStringList &paths, DatabaseCreation &result) {
    result.lines.append(QStringLiteral("Server: %1:%2, korisnik %3")
                            .arg(settings.host)
                            .arg(settings.port)
                            .arg(settings.user));

    // Read every script first: a missing one should not leave half a database behind.
    QList<QList<ScriptStatement>> scripts;
    for (const QString &path : paths) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            result.lines.append(QStringLiteral("%1: skripta se ne može pročitati (%2): %3")
                                    .arg(QFileInfo(path).fileName(), path, file.errorString()));
            return;
        }
        scripts.append(splitSqlScript(QString::fromUtf8(file.readAll())));
    }

    const QString name = connectionNameForRun();
    {
        ConnectionSettings server = settings;
        server.databaseName.clear();
        QSqlDatabase db;
        try {
            db = openConnection(server, name);
        } catch (const Error &e) {
            result.lines.append(QStringLiteral("Povezivanje sa serverom nije uspelo: ") + e.text());
        }
        if (db.isOpen()) {
            bool failed = false;
            for (qsizetype s = 0; s < scripts.size() && !failed; ++s) {
                const QString script = QFileInfo(paths.at(s)).fileName();
                const QList<ScriptStatement> &statements = scripts.at(s);
                for (qsizetype k = 0; k < statements.size(); ++k) {
                    try {
                        executeStatement(db, statements.at(k).text);
                    } catch (const Error &e) {
                        result.lines.append(QStringLiteral("%1: naredba %2 (red %3) nije izvršena: %4")
                                                .arg(script)
                                                .arg(k + 1)
                                                .arg(statements.at(k).line)
                                                .arg(firstLine(statements.at(k).text)));
                        result.lines.append(QStringLiteral("Razlog: ") + e.text());
                        failed = true;
                        break;
                    }
                }
                if (!failed)
                    result.lines.append(
                        QStringLiteral("%1: %2 naredbi izvršeno").arg(script).arg(statements.size()));
            }
            result.ok = !failed;
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(name);
}

} // namespace

DatabaseCreator::DatabaseCreator(ConnectionSettings settings) : m_settings(std::move(settings)) {}

DatabaseCreation DatabaseCreator::runHere(const QStringList &scriptPaths) const {
    DatabaseCreation result;
    applyScripts(m_settings, scriptPaths, result);
    return result;
}

DatabaseCreation DatabaseCreator::run(const QStringList &scriptPaths) const {
    DatabaseCreation result;
    const ConnectionSettings settings = m_settings;
    std::unique_ptr<QThread> worker(
        QThread::create([&result, settings, scriptPaths] { applyScripts(settings, scriptPaths, result); }));
    QEventLoop loop;
    // Queued across threads, so the quit cannot arrive before the loop runs.
    QObject::connect(worker.get(), &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    worker->start();
    loop.exec();
    worker->wait();
    return result;
}

} // namespace vela
