#include "Database.h"

#include "platform/Error.h"
#include "platform/FailureText.h"
#include "platform/MariadbClient.h"
#include "platform/QtCompat.h"
#include "platform/Settings.h"
#include "platform/SocketBreak.h"

#include <QCryptographicHash>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include <QHash>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace vela {

ConnectionSettings ConnectionSettings::fromSettings(const Settings &settings) {
    ConnectionSettings c;
    if (!settings.databaseHost.isEmpty())
        c.host = settings.databaseHost;
    c.port = settings.databasePort;
    c.socket = settings.databaseSocket;
    c.user = settings.databaseUser;
    c.password = settings.databasePassword;
    c.waitSeconds = settings.databaseWaitSeconds;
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

QString explainedDatabaseError(const QSqlError &error) {
    // The server's words and the driver's each on their own line: joined, they run together.
    QStringList detail;
    for (const QString &part : {error.databaseText().trimmed(), error.driverText().trimmed()})
        if (!part.isEmpty() && !detail.contains(part))
            detail << part;
    return explainedFailure(Failure{databaseFailureKind(error.nativeErrorCode())},
                            detail.join(QLatin1Char('\n')));
}

QString withoutPassword(QString text, const QString &password) {
    // Very short passwords would also match ordinary words; the driver never echoes them anyway.
    if (password.size() >= 3)
        text.replace(password, QStringLiteral("***"));
    return text;
}

namespace {

// An authentication plugin as the client library takes it. Its own header for this
// (mysql/client_plugin.h) names a file that Debian's package leaves out, so the few lines are here.
struct AuthPlugin {
    MYSQL_CLIENT_PLUGIN_HEADER
    int (*authenticate_user)(MYSQL_PLUGIN_VIO *vio, MYSQL *mysql);
};
constexpr int kAuthenticationPlugin = 2;
constexpr unsigned int kAuthenticationInterface = 0x0100;

// Which plugin a guard below turned down during the current connect, for the message.
thread_local const char *t_refusedPlugin = nullptr;

bool overTls(MYSQL *mysql) {
    return mysql_get_ssl_cipher(mysql) != nullptr;
}

int sendPassword(MYSQL_PLUGIN_VIO *vio, MYSQL *mysql) {
    const char *password = mysql->passwd ? mysql->passwd : "";
    return vio->write_packet(vio, reinterpret_cast<const unsigned char *>(password),
                             static_cast<int>(std::strlen(password)) + 1)
               ? CR_ERROR
               : CR_OK;
}

// The server's clear-text plugin: the password itself, which only a TLS connection may carry.
int clearTextAuth(MYSQL_PLUGIN_VIO *vio, MYSQL *mysql) {
    if (!overTls(mysql)) {
        t_refusedPlugin = "mysql_clear_password";
        return CR_ERROR;
    }
    return sendPassword(vio, mysql);
}

// The question-and-answer plugin (PAM and the like): a password question is answered with the
// password over TLS only; nothing here can answer any other question.
int dialogAuth(MYSQL_PLUGIN_VIO *vio, MYSQL *mysql) {
    for (int round = 0; round < 16; ++round) {
        unsigned char *packet = nullptr;
        const int length = vio->read_packet(vio, &packet);
        if (length < 0)
            return CR_ERROR;
        // An empty or 0xFE packet is the server's OK / switch: nothing more to answer.
        if (length == 0 || packet[0] == 0xFE)
            return CR_OK_HANDSHAKE_COMPLETE;
        const unsigned char type = packet[0];
        const bool passwordQuestion = (type >> 1) == 2;
        if (!passwordQuestion || !overTls(mysql)) {
            t_refusedPlugin = "dialog";
            return CR_ERROR;
        }
        if (sendPassword(vio, mysql) != CR_OK)
            return CR_ERROR;
        if (type & 1) // the last question
            return CR_OK;
    }
    return CR_ERROR;
}

bool noPassword(MYSQL *mysql) {
    return !mysql->passwd || !mysql->passwd[0];
}

// sha256_password without TLS encrypts the password with a key that the server itself sends, so a
// listener posing as the server reads it; over TLS the plugin sends it as it is.
int sha256Auth(MYSQL_PLUGIN_VIO *vio, MYSQL *mysql) {
    unsigned char *packet = nullptr;
    if (vio->read_packet(vio, &packet) < 0)
        return CR_ERROR;
    if (noPassword(mysql))
        return vio->write_packet(vio, nullptr, 0) ? CR_ERROR : CR_OK;
    if (!overTls(mysql)) {
        t_refusedPlugin = "sha256_password";
        return CR_ERROR;
    }
    return sendPassword(vio, mysql);
}

// caching_sha2_password: the scrambled proof first, which is safe anywhere; the password itself,
// when the server asks for it, the same way as sha256_password.
int cachingSha2Auth(MYSQL_PLUGIN_VIO *vio, MYSQL *mysql) {
    constexpr int kScrambleLength = 20;
    unsigned char *packet = nullptr;
    if (vio->read_packet(vio, &packet) != kScrambleLength + 1)
        return CR_ERROR;
    if (noPassword(mysql))
        return vio->write_packet(vio, nullptr, 0) ? CR_ERROR : CR_OK;
    const QByteArray salt(reinterpret_cast<const char *>(packet), kScrambleLength);
    const QByteArray digest1 =
        QCryptographicHash::hash(QByteArray(mysql->passwd), QCryptographicHash::Sha256);
    const QByteArray digest2 = QCryptographicHash::hash(digest1, QCryptographicHash::Sha256);
    QByteArray proof = QCryptographicHash::hash(digest2 + salt, QCryptographicHash::Sha256);
    for (int i = 0; i < proof.size(); ++i)
        proof[i] = static_cast<char>(proof[i] ^ digest1[i]);
    if (vio->write_packet(vio, reinterpret_cast<const unsigned char *>(proof.constData()),
                          static_cast<int>(proof.size())))
        return CR_ERROR;
    const int length = vio->read_packet(vio, &packet);
    constexpr unsigned char kCachedLoginSucceeded = 3;
    constexpr unsigned char kFullLoginRequired = 4;
    if (length != 1 || (packet[0] != kCachedLoginSucceeded && packet[0] != kFullLoginRequired))
        return CR_ERROR;
    if (packet[0] == kCachedLoginSucceeded)
        return CR_OK;
    if (!overTls(mysql)) {
        t_refusedPlugin = "caching_sha2_password";
        return CR_ERROR;
    }
    return sendPassword(vio, mysql);
}

AuthPlugin guardPlugin(const char *name, const char *description,
                       int (*authenticate)(MYSQL_PLUGIN_VIO *, MYSQL *)) {
    AuthPlugin plugin{};
    plugin.type = kAuthenticationPlugin;
    plugin.interface_version = kAuthenticationInterface;
    plugin.name = name;
    plugin.author = "Vela";
    plugin.desc = description;
    plugin.version[0] = 1;
    plugin.license = "Proprietary";
    plugin.authenticate_user = authenticate;
    return plugin;
}

// The client library's own answer to this ("restricted-auth") is an option set before the handshake,
// which Qt 6.4's driver has no way to pass. Its plugin table is one for the whole process, though, and
// a plugin registered before the first connection is used instead of the library's file of that name.
void registerAuthGuards() {
    static AuthPlugin guards[] = {
        guardPlugin("mysql_clear_password", "clear-text password over TLS only", clearTextAuth),
        guardPlugin("dialog", "password question over TLS only", dialogAuth),
        guardPlugin("sha256_password", "password over TLS only", sha256Auth),
        guardPlugin("caching_sha2_password", "password over TLS only", cachingSha2Auth),
    };
    static std::once_flag once;
    static QString failure;
    std::call_once(once, [] {
        mysql_library_init(0, nullptr, nullptr);
        MYSQL *handle = mysql_init(nullptr);
        for (auto &guard : guards) {
            auto *plugin = reinterpret_cast<st_mysql_client_plugin *>(&guard);
            // An earlier load of the library's own plugin (LIBMYSQL_PLUGINS) would win.
            if (mysql_client_register_plugin(handle, plugin) != plugin && failure.isEmpty())
                failure = QString::fromUtf8(guard.name);
        }
        mysql_close(handle);
    });
    if (!failure.isEmpty())
        throw Error(QStringLiteral("Zaštita lozinke za prijavu „%1“ nije mogla da se uključi; "
                                   "veza sa bazom nije otvorena.")
                        .arg(failure));
}

// Settings that name the server go to the driver in its own fields, except the socket, which only
// its option text carries (";"-separated "name=value" pairs, values trimmed).
void checkConnectionSettings(const ConnectionSettings &settings) {
    static const QString allowedInHost = QStringLiteral(".-_:");
    for (const QChar c : settings.host) {
        // "scheme://..." would make the client library load a connection plugin of that name.
        if (c.unicode() > 0x7F || !(c.isLetterOrNumber() || allowedInHost.contains(c)))
            throw Error(QStringLiteral("Podešavanje DatabaseHost sadrži nedozvoljen znak „%1“.").arg(c));
    }
    for (const QChar c : settings.socket) {
        if (c == QLatin1Char(';') || c == QLatin1Char('=') || c.unicode() < 0x20)
            throw Error(QStringLiteral("Podešavanje DatabaseSocket sadrži nedozvoljen znak „%1“.").arg(c));
    }
    if (settings.socket.simplified() != settings.socket)
        throw Error(QStringLiteral("Podešavanje DatabaseSocket ima suvišne razmake."));
}

// LOAD DATA LOCAL would let a script read any file of this computer and send it to the server. Qt 6.4
// opens the connection without a way to set this beforehand, so it is switched off right after: the
// library then answers a file request with an empty file and an error, and reads nothing.
MYSQL *handleOf(QSqlDatabase &db) {
    const QVariant handle = db.driver()->handle();
    // The driver's metatype carries the typedef's name or the struct's, depending on its build.
    const char *type = handle.isValid() ? handle.typeName() : "";
    return qstrcmp(type, "MYSQL*") == 0 || qstrcmp(type, "st_mysql*") == 0
               ? *static_cast<MYSQL *const *>(handle.constData())
               : nullptr;
}

void forbidLocalFiles(QSqlDatabase &db, MYSQL *mysql) {
    unsigned int off = 0;
    if (!mysql || mysql_optionsv(mysql, MYSQL_OPT_LOCAL_INFILE, &off) != 0) {
        db.close();
        throw Error(QStringLiteral("Učitavanje lokalnih datoteka u bazu nije moglo da se isključi; "
                                   "veza sa bazom nije otvorena."));
    }
}

// Four-byte UTF-8 too: some drivers settle for the three-byte "utf8" with this client library. The
// driver's own codec is UTF-8 (see useUtf8ForDatabaseText), so bytes and character set agree.
void talkUtf8mb4(QSqlDatabase &db, MYSQL *mysql) {
    if (!mysql || qstrcmp(mysql_character_set_name(mysql), "utf8mb4") == 0)
        return;
    if (mysql_set_character_set(mysql, "utf8mb4") != 0) {
        db.close();
        throw Error(QStringLiteral("Veza sa bazom ne može da radi sa tekstom u kodu UTF-8 (utf8mb4); "
                                   "veza sa bazom nije otvorena."));
    }
}

// The sockets of the connections this process has open, by connection name, so that the tool's end can
// break a statement that waits on a silent server instead of waiting out the connection's wait.
struct OpenSocket {
    qintptr socket = -1;
    QByteArray identity;
};
std::mutex g_openMutex;
bool g_breaking = false; // under g_openMutex
std::atomic<bool> g_refusing{false};

QHash<QString, OpenSocket> &openSockets() {
    static QHash<QString, OpenSocket> sockets;
    return sockets;
}

void rememberSocket(const QString &connectionName, MYSQL *mysql) {
    if (!mysql)
        return;
    const qintptr socket = qintptr(mysql_get_socket(mysql));
    const OpenSocket open{socket, net::socketIdentity(socket)};
    const std::lock_guard<std::mutex> lock(g_openMutex);
    openSockets().insert(connectionName, open);
    // Opened while the tool ends: the first statement fails at once.
    if (g_breaking)
        net::breakSocket(open.socket, open.identity);
}

void forgetSocket(const QString &connectionName) {
    const std::lock_guard<std::mutex> lock(g_openMutex);
    openSockets().remove(connectionName);
}

const QString kToolEnding = QStringLiteral("Alat se zatvara; veza sa bazom nije otvorena.");

} // namespace

QThreadPool *databasePool() {
    // Never destroyed: the destructor would wait for a thread still connecting.
    static QThreadPool *const pool = new QThreadPool;
    return pool;
}

void breakDatabaseConnections() {
    g_refusing = true;
    const std::lock_guard<std::mutex> lock(g_openMutex);
    g_breaking = true;
    for (const OpenSocket &open : std::as_const(openSockets()))
        net::breakSocket(open.socket, open.identity);
}

bool endDatabaseWork(int waitMs) {
    breakDatabaseConnections();
    return databasePool()->waitForDone(waitMs);
}

void allowDatabaseConnections() {
    const std::lock_guard<std::mutex> lock(g_openMutex);
    g_breaking = false;
    g_refusing = false;
}

void closeConnection(QSqlDatabase &db) {
    // Forgotten first: once closed, its socket's number may go to another socket.
    forgetSocket(db.connectionName());
    db.close();
}

QSqlDatabase openConnection(const ConnectionSettings &settings, const QString &connectionName) {
    checkConnectionSettings(settings);
    if (g_refusing)
        throw Error(kToolEnding);
    registerAuthGuards();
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
    // Connect, read and write limits: a server that stops answering (frozen, or its network gone without a
    // word) fails the statement in bounded time instead of holding the window or a quit for ever.
    const int wait = std::max(1, settings.waitSeconds);
    QString options =
        QStringLiteral("MYSQL_OPT_CONNECT_TIMEOUT=%1;CLIENT_FOUND_ROWS;MYSQL_OPT_READ_TIMEOUT=%2;"
                       "MYSQL_OPT_WRITE_TIMEOUT=%2")
            .arg(std::min(10, wait))
            .arg(wait);
    if (!settings.socket.isEmpty())
        options += QStringLiteral(";UNIX_SOCKET=") + settings.socket;
    db.setConnectOptions(options);
    t_refusedPlugin = nullptr;
    useUtf8ForDatabaseText();
    if (!db.open()) {
        QString reason = withoutPassword(explainedDatabaseError(db.lastError()), settings.password);
        if (t_refusedPlugin)
            reason = QStringLiteral("Server je tražio da mu se lozinka pošalje čitljiva (prijava „%1“) preko "
                                    "nezaštićene veze. Lozinka nije poslata, veza sa bazom nije otvorena.")
                         .arg(QString::fromUtf8(t_refusedPlugin));
        db.setPassword(QString());
        throw Error(reason);
    }
    MYSQL *mysql = handleOf(db);
    forbidLocalFiles(db, mysql);
    talkUtf8mb4(db, mysql);
    rememberSocket(connectionName, mysql);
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
    const QString text = withoutPassword(explainedDatabaseError(error), password);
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
        closeConnection(m_db);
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
