#pragma once

#include <QList>
#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <QThreadPool>
#include <QVariant>

#include <functional>
#include <utility>

namespace vela {

struct Settings;

// Where the applications' database lives and how to log in.
struct ConnectionSettings {
    QString host = QStringLiteral("localhost"); // "localhost": the local socket; an address forces TCP
    int port = 3306;
    QString socket; // empty: the client library's default socket
    QString databaseName = QStringLiteral("tavor");
    QString user = QStringLiteral("root");
    QString password;
    int waitSeconds = 30; // for each read or write of the connection

    static ConnectionSettings fromSettings(const Settings &settings);
};

// Named parameters of one statement, bound in this order: {":name" or "name", value}.
using Bindings = QList<std::pair<QString, QVariant>>;

// One row of a read, column name -> value; NULL columns give null variants.
struct Row {
    QStringList names;
    QVariantList values;

    QVariant value(const QString &column) const; // case-insensitive, as the server compares names
    QString text(const QString &column) const;   // NULL gives an empty text
};

// Opens a connection with the given settings under the given name. The caller removes it with
// QSqlDatabase::removeDatabase once every copy is gone. Raises vela::Error (without the password).
QSqlDatabase openConnection(const ConnectionSettings &settings, const QString &connectionName);

// Closes a connection that openConnection() opened.
void closeConnection(QSqlDatabase &db);

// The threads that run the database steps, apart from the global pool that the application's end
// waits for: a step still connecting to a server that stopped answering would hold that end for the
// connection's wait, while the tool may leave it behind (it has written nothing).
QThreadPool *databasePool();

// For the tool's end: every connection open now is shut down, so that a statement waiting on a
// server that stopped answering fails at once, and connections opened from now on fail too (one being
// opened meanwhile fails at its first statement). allowDatabaseConnections() lifts that for a process
// that goes on.
void breakDatabaseConnections();
void allowDatabaseConnections();

// The tool's end: breaks the connections and gives the database steps up to waitMs to end. False when
// one is still connecting to a server that stopped answering: it has written nothing, and the tool may
// end without it.
bool endDatabaseWork(int waitMs);

// What the user reads of a server's or driver's error: the Serbian sentence for it where the tool
// knows one, then the server's and the driver's words, each on a line of its own.
QString explainedDatabaseError(const QSqlError &error);

// Removes the password from a text that may have come back from the client library.
QString withoutPassword(QString text, const QString &password);

// Executes one statement on db, preparing it when it has bindings. Raises vela::Error with the
// server's reason. Returns the rows it affected (matched rows for UPDATE).
int executeStatement(QSqlDatabase &db, const QString &sql, const Bindings &bindings = {});

// The one connection to the applications' database and its only transaction. Opens by itself on
// first use and stays open; once the server drops it (restart, crash), the failing call raises and the
// next one opens a new connection. Reads run in autocommit mode, so each one sees what is committed now.
class Database {
public:
    static inline const QString kConnectionName = QStringLiteral("MySQL50Connection1");

    explicit Database(ConnectionSettings settings, QString connectionName = kConnectionName);
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    const ConnectionSettings &settings() const { return m_settings; }
    bool isOpen() const;
    void close();

    // Raises vela::Error when the server cannot be reached.
    QSqlDatabase &MySQL50Connection1();

    // Reads all rows of a query. Raises vela::Error.
    QList<Row> select(const QString &sql, const Bindings &bindings = {});

    // A single statement outside any transaction (the server commits DDL by itself anyway).
    // Raises vela::Error.
    int execute(const QString &sql, const Bindings &bindings = {});

    // Statements inside SQLTransaction1, handed to a write block.
    class Writer {
    public:
        // Raises vela::Error; the write block then rolls back.
        int exec(const QString &sql, const Bindings &bindings = {});
        QList<Row> select(const QString &sql, const Bindings &bindings = {});

    private:
        friend class Database;
        explicit Writer(Database &db) : m_db(db) {}
        Database &m_db;
    };

    // Runs body inside SQLTransaction1 and commits. On any failure (connection, statement or
    // commit) rolls back and returns false with the reason in *error; nothing raises.
    bool SQLTransaction1(const std::function<void(Writer &)> &body, QString *error = nullptr);

    // The same for a fixed list of statements.
    struct Statement {
        QString sql;
        Bindings bindings;
    };
    bool SQLTransaction1(const QList<Statement> &statements, QString *error = nullptr);

private:
    ConnectionSettings m_settings;
    QString m_name;
    QSqlDatabase m_db;
};

} // namespace vela
