/*
 * Turns the fixture's INI file into connection settings and uses them twice: to rebuild "tavor"
 * over a short-lived connection of its own, and to open the side connection that a TestDatabase
 * object keeps for its lifetime. The rebuild reports trouble as returned text, while the query
 * helpers throw.
 */
#include "TestDatabase.h"

#include "platform/Error.h"
#include "tools/DatabaseCreator.h"

#include <QAtomicInt>
#include <QFileInfo>
#include <QSettings>
#include <QSqlQuery>
#include <QSqlRecord>

namespace vela::test {

ConnectionSettings connectionSettingsFromIni(const QString &path) {
    QSettings ini(path, QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("database"));
    // Without their keys, host, port and user keep the defaults of ConnectionSettings, while
    // socket and password become empty. A port that is not a number gives 0, not the default.
    ConnectionSettings c;
    c.host = ini.value(QStringLiteral("host"), c.host).toString();
    c.port = ini.value(QStringLiteral("port"), c.port).toInt();
    c.socket = ini.value(QStringLiteral("socket")).toString();
    c.user = ini.value(QStringLiteral("user"), c.user).toString();
    c.password = ini.value(QStringLiteral("password")).toString();
    return c;
}

Settings settingsFor(const ConnectionSettings &server, const QString &downloadBaseUrl) {
    Settings settings = Settings::defaults();
    settings.downloadBaseUrl = downloadBaseUrl;
    settings.databaseHost = server.host;
    settings.databasePort = server.port;
    settings.databaseSocket = server.socket;
    settings.databaseUser = server.user;
    settings.databasePassword = server.password;
    settings.databaseWaitSeconds = server.waitSeconds;
    return settings;
}

QString TestDatabase::serverDir() {
    const QString fromEnv = qEnvironmentVariable("VELA_TEST_MARIADB");
    return fromEnv.isEmpty() ? QStringLiteral(VELA_TEST_MARIADB_DIR) : fromEnv;
}

ConnectionSettings TestDatabase::settings(QString *error) {
    const QString ini = serverDir() + QStringLiteral("/connection.ini");
    // The settings are returned even when the file is missing, and *error is left alone when it
    // exists, so a caller that tests it must pass an empty string.
    if (!QFileInfo::exists(ini) && error)
        *error = QStringLiteral("%1 is missing: the mariadb test fixture (scripts/test-mariadb start) "
                                "has not run")
                     .arg(ini);
    return connectionSettingsFromIni(ini);
}

QList<SqlScript> TestDatabase::depotScripts() {
    const QString sql = QStringLiteral(VELA_SOURCE_DIR) + QStringLiteral("/depot/sql/");
    return {{sql + QStringLiteral("ESIR_database.sql"), QStringLiteral("Database")},
            {sql + QStringLiteral("ESIR_tables.sql"), QStringLiteral("Tables")}};
}

QString TestDatabase::rebuild() {
    QString error;
    ConnectionSettings server = settings(&error);
    if (!error.isEmpty())
        return error;
    server.databaseName.clear();
    const QString name = QStringLiteral("vela-test-admin");
    try {
        // db lives only inside the try block, so no handle to the connection is left when
        // removeDatabase() runs, after success or an Error.
        QSqlDatabase db = openConnection(server, name);
        executeStatement(db, QStringLiteral("DROP DATABASE IF EXISTS tavor"));
        db.close();
    } catch (const Error &e) {
        error = e.text();
    }
    QSqlDatabase::removeDatabase(name);
    if (!error.isEmpty())
        return error;
    const DatabaseCreation created = DatabaseCreator(server).run(depotScripts()).result();
    return created.ok ? QString() : created.lines.join(QLatin1Char('\n'));
}

TestDatabase::TestDatabase() {
    static QAtomicInt counter;
    // Qt keys connections by name across the process and a reused name replaces the earlier one,
    // hence vela-test-side-0, then vela-test-side-1.
    m_name = QStringLiteral("vela-test-side-%1").arg(counter.fetchAndAddRelaxed(1));
    m_db = openConnection(settings(), m_name);
}

TestDatabase::~TestDatabase() {
    m_db.close();
    // Even closed, m_db still refers to the connection; assigning an empty object releases it
    // before removeDatabase().
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_name);
}

void TestDatabase::exec(const QString &sql, const Bindings &bindings) {
    executeStatement(m_db, sql, bindings);
}

QVariant TestDatabase::scalar(const QString &sql) {
    QSqlQuery q(m_db);
    // An empty result throws too; a NULL value comes back as a null QVariant.
    if (!q.exec(sql) || !q.next())
        throw Error(QStringLiteral("no value from: ") + sql);
    return q.value(0);
}

QList<QStringList> TestDatabase::rows(const QString &sql) {
    QSqlQuery q(m_db);
    if (!q.exec(sql))
        throw Error(QStringLiteral("query failed: ") + sql);
    QList<QStringList> out;
    while (q.next()) {
        QStringList row;
        for (int i = 0; i < q.record().count(); ++i)
            row << (q.value(i).isNull() ? QStringLiteral("<NULL>") : q.value(i).toString());
        out << row;
    }
    return out;
}

} // namespace vela::test
