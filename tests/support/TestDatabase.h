#pragma once

#include "database/Database.h"
#include "platform/Settings.h"
#include "tools/DatabaseCreator.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace vela::test {

// The tool's settings aimed at the given server and download address, the rest left at the defaults.
Settings settingsFor(const ConnectionSettings &server, const QString &downloadBaseUrl);

// An INI file with a [database] group: host, port, socket, user, password.
ConnectionSettings connectionSettingsFromIni(const QString &path);

// The throwaway server that the mariadb CTest fixture starts (scripts/test-mariadb), and a side
// connection to its "tavor" for setting up and checking what the code under test did.
class TestDatabase {
public:
    static QString serverDir();
    // From the fixture's connection.ini; *error says why when the file is missing.
    static ConnectionSettings settings(QString *error = nullptr);
    // The depot's own database and tables scripts, in the order they are applied.
    static QList<SqlScript> depotScripts();
    // Drops "tavor" and builds it again from the depot scripts. Returns what went wrong, or "".
    static QString rebuild();

    TestDatabase();
    ~TestDatabase();
    TestDatabase(const TestDatabase &) = delete;
    TestDatabase &operator=(const TestDatabase &) = delete;

    // Raise vela::Error on failure.
    void exec(const QString &sql, const Bindings &bindings = {});
    QVariant scalar(const QString &sql);
    QList<QStringList> rows(const QString &sql); // every value as text, NULL as "<NULL>"

private:
    QString m_name;
    QSqlDatabase m_db;
};

} // namespace vela::test
