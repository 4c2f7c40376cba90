// What the database client hands out: no local file to a script, no readable password to a server
// that only claims to be the database, no connect option through a setting.
#include "support/TestDatabase.h"

#include "database/Database.h"
#include "platform/Error.h"

#include <QDeadlineTimer>
#include <QSqlDatabase>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <thread>

using namespace vela;
using vela::test::TestDatabase;

namespace {

// Plain ASCII and unlike anything else in the exchange, so finding these bytes in the client's
// stream can only mean that the password was sent readably.
const QString kPassword = QStringLiteral("Tajna-Lozinka-42");

// Frames a payload for the wire: three length bytes, lowest first, then the sequence number. A
// payload of 300 bytes (0x12C) starts with 2C 01 00. The length field ends at 0xFFFFFF and nothing
// here splits a larger payload.
QByteArray packet(quint8 sequence, const QByteArray &payload) {
    QByteArray p;
    const auto size = static_cast<quint32>(payload.size());
    p.append(static_cast<char>(size & 0xFF));
    p.append(static_cast<char>((size >> 8) & 0xFF));
    p.append(static_cast<char>((size >> 16) & 0xFF));
    p.append(static_cast<char>(sequence));
    return p + payload;
}

// Payloads of the packets in a stream the client wrote.
QList<QByteArray> payloads(const QByteArray &stream) {
    // Walks the stream header by header, the reverse of packet(). Fewer than four remaining bytes
    // end the walk. A payload that has not fully arrived is still appended, cut short by mid(), so
    // the count includes a packet as soon as its header is there.
    QList<QByteArray> out;
    qsizetype at = 0;
    while (at + 4 <= stream.size()) {
        const auto *b = reinterpret_cast<const unsigned char *>(stream.constData() + at);
        const qsizetype size = b[0] | (b[1] << 8) | (b[2] << 16);
        out.append(stream.mid(at + 4, size));
        at += 4 + size;
    }
    return out;
}

// A first greeting as a MySQL-protocol server sends it, asking for the usual scrambled password.
QByteArray greeting() {
    // The bit for TLS (0x800) is absent, so the client is offered no encrypted channel and
    // whatever it sends would be readable by the listener. The plugin bit is needed for the later
    // switch to another login plugin.
    const quint32 caps = 0x1                            // long password
                         | 0x8                          // connect with db
                         | 0x200                        // protocol 4.1
                         | 0x2000                       // transactions
                         | 0x8000                       // secure connection
                         | 0x10000 | 0x20000 | 0x80000; // multi statements/results, plugin auth
    QByteArray g;
    g.append('\x0a');
    g.append("8.0.0-fake");
    g.append('\0');
    // The explicit length matters: without it append() would stop at the first zero byte and shift
    // every field that follows.
    g.append("\x01\x00\x00\x00", 4); // thread id
    g.append("abcdefgh");            // first part of the scramble
    g.append('\0');
    g.append(static_cast<char>(caps & 0xFF));
    g.append(static_cast<char>((caps >> 8) & 0xFF));
    g.append('\x2d');        // utf8mb4
    g.append("\x02\x00", 2); // status: autocommit
    g.append(static_cast<char>((caps >> 16) & 0xFF));
    g.append(static_cast<char>((caps >> 24) & 0xFF));
    // 21 is the 8 bytes sent earlier, the 12 below and the closing NUL.
    g.append('\x15'); // scramble length 21
    g.append(QByteArray(10, '\0'));
    g.append("ijklmnopqrst"); // rest of the scramble
    g.append('\0');
    g.append("mysql_native_password");
    g.append('\0');
    return g;
}

// Listens on 127.0.0.1, greets one client, switches it to another login plugin and records every
// byte it sends until it hangs up (or for a few seconds).
class FakeServer {
public:
    // Lets the system pick a free port through a short-lived probe, then has the thread listen on
    // that number again. The real QTcpServer is created inside serve() because its sockets must be
    // used on the thread they belong to. The wait for the listener is bounded at 500 times 10 ms,
    // so a failed listen delays the test by 5 seconds but does not hang it.
    FakeServer(QByteArray switchRequest, QByteArray afterReply)
        : m_switch(std::move(switchRequest)), m_after(std::move(afterReply)) {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        m_port = probe.serverPort();
        probe.close();
        m_thread = std::thread([this] { serve(); });
        // The listener is up once serve() says so.
        for (int i = 0; i < 500 && !m_listening.loadAcquire(); ++i)
            QThread::msleep(10);
    }
    // Destroying a std::thread that is still joinable ends the process, so a test that returns
    // early must still pass through this join.
    ~FakeServer() {
        if (m_thread.joinable())
            m_thread.join();
    }

    quint16 port() const { return m_port; }
    // After the client gave up: everything it wrote.
    QByteArray received() {
        // serve() appends to m_received on its own thread without a lock. Joining first makes the
        // buffer complete and gives this thread sole use of it.
        if (m_thread.joinable())
            m_thread.join();
        return m_received;
    }

private:
    void serve() {
        QTcpServer server;
        if (!server.listen(QHostAddress::LocalHost, m_port))
            return;
        // Pairs with loadAcquire() in the constructor, which holds the test back until a client
        // can connect.
        m_listening.storeRelease(1);
        if (!server.waitForNewConnection(10000))
            return;
        QTcpSocket *client = server.nextPendingConnection();
        client->write(packet(0, greeting()));
        client->waitForBytesWritten(2000);
        // Server and client share one running number: greeting 0, the client's login 1, the switch
        // request 2, the client's answer 3 and the follow-up 4. Hence the start at 2 and the step
        // of 2.
        quint8 sequence = 2;
        bool switched = false;
        bool followed = false;
        const QDeadlineTimer deadline(4000);
        while (!deadline.hasExpired() && client->state() == QAbstractSocket::ConnectedState) {
            if (!client->waitForReadyRead(200))
                continue;
            m_received += client->readAll();
            // Counted over the whole stream so far, because one read may bring part of a packet or
            // several. The first packet is the login and triggers the switch; the second answers
            // the switch and triggers m_after, if there is one.
            const qsizetype packets = payloads(m_received).size();
            if (!switched && packets >= 1) {
                client->write(packet(sequence, m_switch));
                sequence += 2;
                switched = true;
            } else if (switched && !followed && !m_after.isEmpty() && packets >= 2) {
                client->write(packet(sequence, m_after));
                followed = true;
            }
            client->waitForBytesWritten(2000);
        }
        // Picks up bytes that were buffered when the client hung up and the loop ended, so a
        // password sent last would not be missed.
        m_received += client->readAll();
        client->close();
    }

    QByteArray m_switch;
    QByteArray m_after;
    quint16 m_port = 0;
    QAtomicInt m_listening;
    QByteArray m_received;
    std::thread m_thread;
};

// Builds the request to change the login plugin: the marker byte, the plugin's name closed by a
// NUL, then the plugin's own data.
QByteArray switchTo(const char *plugin, const QByteArray &data) {
    return QByteArray("\xfe") + plugin + '\0' + data;
}

// 20 characters and a NUL, the same 21 bytes that the greeting announces for its scramble.
const QByteArray kScramble = QByteArray("0123456789abcdefghij") + '\0';

} // namespace

class tst_db_client : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        QString error;
        m_server = TestDatabase::settings(&error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // Connects without a default database, so the tests name their database in every statement
        // that needs one.
        m_server.databaseName.clear();
    }

    void loadDataLocalReadsNoFile() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString secret = dir.filePath(QStringLiteral("secret.txt"));
        {
            QFile f(secret);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("technician's secret\n");
        }
        Database db(m_server, QStringLiteral("infile"));
        // The server itself allows it, so only the client can stop it.
        QCOMPARE(db.select(QStringLiteral("SELECT @@local_infile AS v")).value(0).text(QStringLiteral("v")),
                 QStringLiteral("1"));
        // Both statements tolerate what an interrupted run left behind, and replacing the table
        // empties it, which the later count of 0 depends on.
        db.execute(QStringLiteral("CREATE DATABASE IF NOT EXISTS vela_client_probe"));
        db.execute(QStringLiteral("CREATE OR REPLACE TABLE vela_client_probe.t (line TEXT)"));
        QString failure;
        try {
            db.execute(
                QStringLiteral("LOAD DATA LOCAL INFILE '%1' INTO TABLE vela_client_probe.t").arg(secret));
        } catch (const Error &e) {
            failure = e.text();
        }
        QVERIFY2(!failure.isEmpty(), "LOAD DATA LOCAL INFILE succeeded");
        // The connection is still in step with the server after the refusal.
        QCOMPARE(db.select(QStringLiteral("SELECT COUNT(*) AS n FROM vela_client_probe.t"))
                     .value(0)
                     .text(QStringLiteral("n")),
                 QStringLiteral("0"));
        db.execute(QStringLiteral("DROP DATABASE vela_client_probe"));
    }

    // A listener on the database's port asks for the password in a form it can read.
    void rogueServerGetsNoPassword_data() {
        QTest::addColumn<QByteArray>("switchRequest");
        QTest::addColumn<QByteArray>("afterReply");
        QTest::addColumn<QByteArray>("keyRequest"); // the client asking for the server's key

        QTest::newRow("clear text") << switchTo("mysql_clear_password", kScramble) << QByteArray()
                                    << QByteArray();
        QTest::newRow("password question")
            << switchTo("dialog", QByteArray("\x05Password: ")) << QByteArray() << QByteArray();
        // The last column holds the one-byte packet by which the client would ask for a key to
        // encrypt the password with. A key from an unproven server protects nothing, so even the
        // question counts as a failure.
        QTest::newRow("sha256, server's key")
            << switchTo("sha256_password", kScramble) << QByteArray() << QByteArray("\x01");
        QTest::newRow("caching sha2, full login")
            << switchTo("caching_sha2_password", kScramble) << QByteArray("\x01\x04") << QByteArray("\x02");
    }
    // Passes when three things hold: the client answered the greeting, its bytes contain neither
    // the password nor a key request, and the error says that the password was not sent. The last
    // one rules out a pass through some unrelated connection failure.
    void rogueServerGetsNoPassword() {
        QFETCH(QByteArray, switchRequest);
        QFETCH(QByteArray, afterReply);
        QFETCH(QByteArray, keyRequest);
        FakeServer fake(switchRequest, afterReply);
        ConnectionSettings s;
        s.host = QStringLiteral("127.0.0.1");
        s.port = fake.port();
        s.databaseName.clear();
        s.user = QStringLiteral("root");
        s.password = kPassword;
        QString failure;
        try {
            openConnection(s, QStringLiteral("rogue"));
        } catch (const Error &e) {
            failure = e.text();
        }
        // The name is reused by each row, so it is freed whether or not the connection opened. It
        // also comes before received(), which waits for the client to hang up.
        QSqlDatabase::removeDatabase(QStringLiteral("rogue"));
        const QByteArray sent = fake.received();
        QVERIFY2(!sent.isEmpty(), "the client never answered the greeting");
        QVERIFY2(!sent.contains(kPassword.toUtf8()), sent.toHex().constData());
        // Compared with whole payloads, since a single byte such as 01 may well occur somewhere
        // inside another packet.
        if (!keyRequest.isEmpty())
            QVERIFY2(!payloads(sent).contains(keyRequest), sent.toHex().constData());
        QVERIFY2(failure.contains(QStringLiteral("Lozinka nije poslata")), qPrintable(failure));
    }

    // Settings reach the driver as fields, except the socket, which rides in its option text.
    void settingsInjectNoOption_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("socketSuffix");
        QTest::addColumn<QString>("setting");

        QTest::newRow("option after the socket")
            << QString() << QStringLiteral(";CLIENT_COMPRESS") << QStringLiteral("DatabaseSocket");
        QTest::newRow("option value in the socket")
            << QString() << QStringLiteral(";MYSQL_OPT_RECONNECT=1") << QStringLiteral("DatabaseSocket");
        QTest::newRow("equals sign") << QString() << QStringLiteral("=1") << QStringLiteral("DatabaseSocket");
        QTest::newRow("connection plugin as host")
            << QStringLiteral("replication://127.0.0.1") << QString() << QStringLiteral("DatabaseHost");
        QTest::newRow("option after the host")
            << QStringLiteral("localhost;CLIENT_COMPRESS") << QString() << QStringLiteral("DatabaseHost");
    }
    void settingsInjectNoOption() {
        QFETCH(QString, host);
        QFETCH(QString, socketSuffix);
        QFETCH(QString, setting);
        // Starts from settings that work, so the altered host or socket is the one reason left for
        // a refusal.
        ConnectionSettings s = m_server;
        if (!host.isEmpty())
            s.host = host;
        s.socket += socketSuffix;
        QString failure;
        try {
            openConnection(s, QStringLiteral("injected"));
        } catch (const Error &e) {
            failure = e.text();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("injected"));
        // The error must name the setting at fault. An empty text means the connection opened, and
        // is reported as "connected".
        QVERIFY2(failure.contains(setting),
                 qPrintable(failure.isEmpty() ? QStringLiteral("connected") : failure));
    }

private:
    ConnectionSettings m_server;
};

// Sockets and database drivers need an application object, but no window is shown.
QTEST_GUILESS_MAIN(tst_db_client)
#include "tst_db_client.moc"
