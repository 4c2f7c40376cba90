#include "Database.h"

#include "platform/Error.h"
#include "platform/Settings.h"

#include <QSettings>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

namespace vela {

ConnectionSettings ConnectionSettings::fromSettings(const Settings &settings) {
    ConnectionSettings c;
    if (!settings.databaseHost.isEmpty())
        c.host = settings.databaseHost;
    c.port = settings.databasePort;
    c.socket = settings.databaseSocket;
    c.user = settings.databaseUser;
    c.password = settings.databasePassword;
    return c;
}

ConnectionSettings ConnectionSettings::fromIni(const QString &path) {
    QSettings ini(path, QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("database"));
    ConnectionSettings c;
    c.host = ini.value(QStringLiteral("host"), c.host).toString();
    c.port = ini.value(QStringLiteral("port"), c.port).toInt();
    c.socket = ini.value(QStringLiteral("socket")).toString();
    c.user = ini.value(QStringLiteral("user"), c.user).toString();
    c.password = ini.value(QStringLiteral("password")).toString();
    return c;
}

QVariant Row::value(const QString &column) const {
    for (qsizetype i = 0; i < names.size(); ++i) {
        if (names.at(i).compare(column, Qt::CaseInsensitive) == 0)
            return values.at(i);
    }
    return {};
}

QString Row::text(const QString &column) const {
    const QVariant v = value(column);
    return v.isNull() ? QString() : v.toString();
}

QString withoutPassword(QString text, const QString &password) {
    // Very short passwords would also match ordinary words; the driver never echoes them anyway.
    if (password.size() >= 3)
        text.replace(password, QStringLiteral("***"));
    return text;
}

QSqlDatabase openConnection(const ConnectionSettings &settings, const QString &connectionName) {
    QSqlDatabase db = QSqlDatabase::contains(connectionName)
                          ? QSqlDatabase::database(connectionName, false)
                          : QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), connectionName);
    if (!db.isValid())
        throw Error(QStringLiteral("Upravljački program QMYSQL nije dostupan: ") + db.lastError().text());
    if (db.isOpen())
        return db;
    db.setHostName(settings.host);
    db.setPort(settings.port);
    db.setDatabaseName(settings.databaseName);
    db.setUserName(settings.user);
    db.setPassword(settings.password);
    // CLIENT_FOUND_ROWS: an UPDATE reports the rows it matched, so "no row there" is told apart
    // from "nothing changed".
    QString options = QStringLiteral("MYSQL_OPT_CONNECT_TIMEOUT=10;CLIENT_FOUND_ROWS");
    if (!settings.socket.isEmpty())
        options += QStringLiteral(";UNIX_SOCKET=") + settings.socket;
    db.setConnectOptions(options);
    if (!db.open()) {
        const QString reason = withoutPassword(db.lastError().text(), settings.password);
        db.setPassword(QString());
        throw Error(reason);
    }
    return db;
}

namespace {

// The server went away or the link broke mid-statement: this connection is dead for good, and the
// owner drops it so that the next use opens a new one (the server restarted meanwhile).
class ConnectionLost : public Error {
public:
    using Error::Error;
};

bool isConnectionLost(const QSqlError &error) {
    const QString code = error.nativeErrorCode();
    return code == QLatin1String("2006") || code == QLatin1String("2013") || code == QLatin1String("2055");
}

[[noreturn]] void raise(const QSqlError &error, const QString &password) {
    const QString text = withoutPassword(error.text(), password);
    if (isConnectionLost(error))
        throw ConnectionLost(text);
    throw Error(text);
}

void run(QSqlQuery &query, const QSqlDatabase &db, const QString &sql, const Bindings &bindings) {
    bool ok = false;
    if (bindings.isEmpty()) {
        ok = query.exec(sql);
    } else {
        ok = query.prepare(sql);
        if (ok) {
            for (const auto &[name, value] : bindings)
                query.bindValue(name.startsWith(QLatin1Char(':')) ? name : QLatin1Char(':') + name, value);
            ok = query.exec();
        }
    }
    if (!ok)
        raise(query.lastError(), db.password());
}

} // namespace

int executeStatement(QSqlDatabase &db, const QString &sql, const Bindings &bindings) {
    QSqlQuery query(db);
    run(query, db, sql, bindings);
    return query.numRowsAffected();
}

namespace {

QList<Row> readRows(QSqlDatabase &db, const QString &sql, const Bindings &bindings) {
    QSqlQuery query(db);
    query.setForwardOnly(true);
    run(query, db, sql, bindings);
    QList<Row> rows;
    QStringList names;
    const QSqlRecord record = query.record();
    for (int i = 0; i < record.count(); ++i)
        names.append(record.fieldName(i));
    while (query.next()) {
        Row row;
        row.names = names;
        for (int i = 0; i < record.count(); ++i)
            row.values.append(query.value(i));
        rows.append(row);
    }
    return rows;
}

} // namespace

Database::Database(ConnectionSettings settings, QString connectionName)
    : m_settings(std::move(settings)), m_name(std::move(connectionName)) {}

Database::~Database() {
    close();
    m_db = QSqlDatabase();
    if (QSqlDatabase::contains(m_name))
        QSqlDatabase::removeDatabase(m_name);
}

bool Database::isOpen() const {
    return m_db.isValid() && m_db.isOpen();
}

void Database::close() {
    if (m_db.isValid())
        m_db.close();
}

QSqlDatabase &Database::MySQL50Connection1() {
    if (!isOpen())
        m_db = openConnection(m_settings, m_name);
    return m_db;
}

QList<Row> Database::select(const QString &sql, const Bindings &bindings) {
    try {
        return readRows(MySQL50Connection1(), sql, bindings);
    } catch (const ConnectionLost &) {
        close();
        throw;
    }
}

int Database::execute(const QString &sql, const Bindings &bindings) {
    try {
        return executeStatement(MySQL50Connection1(), sql, bindings);
    } catch (const ConnectionLost &) {
        close();
        throw;
    }
}

int Database::Writer::exec(const QString &sql, const Bindings &bindings) {
    return executeStatement(m_db.m_db, sql, bindings);
}

QList<Row> Database::Writer::select(const QString &sql, const Bindings &bindings) {
    return readRows(m_db.m_db, sql, bindings);
}

bool Database::SQLTransaction1(const std::function<void(Writer &)> &body, QString *error) {
    bool started = false;
    try {
        QSqlDatabase &db = MySQL50Connection1();
        if (!db.transaction())
            raise(db.lastError(), m_settings.password);
        started = true;
        Writer writer(*this);
        body(writer);
        if (!db.commit())
            raise(db.lastError(), m_settings.password);
        return true;
    } catch (const std::exception &e) {
        // Never retried: the block is given up, and the next one starts on a new connection.
        if (dynamic_cast<const ConnectionLost *>(&e))
            close();
        else if (started)
            m_db.rollback();
        if (error) {
            const auto *own = dynamic_cast<const Error *>(&e);
            *error = own ? own->text() : withoutPassword(QString::fromUtf8(e.what()), m_settings.password);
        }
        return false;
    }
}

bool Database::SQLTransaction1(const QList<Statement> &statements, QString *error) {
    return SQLTransaction1(
        [&statements](Writer &w) {
            for (const Statement &s : statements)
                w.exec(s.sql, s.bindings);
        },
        error);
}

} // namespace vela
