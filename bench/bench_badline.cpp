// A bad line: one large file served at a limited rate by a server that drops the connection every
// few MiB and falls silent once for longer than the stall limit. Our engine against curl's retries
// (`curl --retry 5 --retry-all-errors -C -`) through the same faults, in the same run.
//
//   bench_badline [--size 256M] [--rate 40M] [--drop-every 32M] [--stall-limit-ms 500]
//                 [--stall-beyond-ms 2000] [--attempts 3] [--curl-retries 5] [--curl-retry-delay S]
//                 [--out DIR]
//
// Sizes are bytes with an optional K, M or G suffix (powers of 1024); --rate is bytes per second.
// The server runs on its own thread on 127.0.0.1; it honours "Range: bytes=N-" with If-Range, and
// stalls once per client, at seven sixteenths of the file (between two drops), for the stall limit
// plus --stall-beyond-ms. curl keeps its own back-off between retries (1 s, doubling) unless
// --curl-retry-delay gives a fixed one; it has no stall limit and waits the stall out.
// Reported for each client: wall time and its ratio to the ideal (size / rate), body bytes the server
// sent against the file's size, and whether the file arrived whole (SHA-256). Targets: ours at most
// 1.1x the ideal and no slower than curl, bytes sent at most 1.02x the file's size.

#include "BenchSupport.h"
#include "support/TestFiles.h"

#include "download/Downloader.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

namespace {

using vela::bench::parseSize;

struct Faults {
    qint64 rate = 40 << 20;
    qint64 dropEvery = 32 << 20;
    qint64 stallAt = 0;
    int stallMs = 0;
};

// Serves one file over HTTP/1.1 with the faults above; one connection per request.
class BadLineServer : public QObject {
public:
    BadLineServer(const QByteArray *body, Faults faults) : m_body(body), m_faults(faults) {}

    quint16 listen() {
        m_server = new QTcpServer(this);
        connect(m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server->nextPendingConnection())
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readHead(socket); });
        });
        return m_server->listen(QHostAddress::LocalHost, 0) ? m_server->serverPort() : 0;
    }

    // A new client: the stall is to come again, and the count starts from nothing.
    void reset() {
        m_stalled = false;
        sent = 0;
        requests = 0;
    }

    std::atomic<qint64> sent{0};
    std::atomic<int> requests{0};

private:
    struct Connection {
        qint64 position = 0;
        qint64 sentHere = 0;
        qint64 bucketStart = 0; // bytes sent when the pace was last restarted
        QElapsedTimer clock;
        QTimer *timer = nullptr;
        bool pausing = false;
    };

    void readHead(QTcpSocket *socket) {
        QByteArray &head = m_heads[socket];
        head += socket->readAll();
        if (!head.contains("\r\n\r\n") || m_connections.contains(socket))
            return;
        ++requests;
        qint64 from = 0;
        bool sameFile = true;
        for (const QByteArray &line : head.split('\n')) {
            const QByteArray l = line.trimmed();
            if (l.toLower().startsWith("range: bytes=") && l.endsWith('-'))
                from = l.mid(13, l.size() - 14).toLongLong();
            if (l.toLower().startsWith("if-range:"))
                sameFile = l.mid(9).trimmed() == kEtag;
        }
        if (!sameFile || from >= m_body->size())
            from = 0;
        const qint64 total = m_body->size();
        QByteArray out = from > 0 ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
        out += "Content-Length: " + QByteArray::number(total - from) + "\r\nETag: " + kEtag +
               "\r\nAccept-Ranges: bytes\r\nConnection: close\r\n";
        if (from > 0)
            out += "Content-Range: bytes " + QByteArray::number(from) + '-' + QByteArray::number(total - 1) +
                   '/' + QByteArray::number(total) + "\r\n";
        socket->write(out + "\r\n");

        auto connection = std::make_shared<Connection>();
        connection->position = from;
        connection->clock.start();
        connection->timer = new QTimer(socket);
        connection->timer->setTimerType(Qt::PreciseTimer);
        m_connections.insert(socket, connection);
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_connections.remove(socket);
            m_heads.remove(socket);
            socket->deleteLater();
        });
        connect(connection->timer, &QTimer::timeout, this,
                [this, socket, connection] { pace(socket, *connection); });
        connection->timer->start(1);
    }

    // Sends what the rate allows since the pace began, up to the next drop or stall.
    void pace(QTcpSocket *socket, Connection &c) {
        if (c.pausing || socket->state() != QAbstractSocket::ConnectedState ||
            socket->bytesToWrite() > (1 << 20))
            return;
        const qint64 total = m_body->size();
        qint64 budget = m_faults.rate * c.clock.elapsed() / 1000 - (c.sentHere - c.bucketStart);
        budget = std::min({budget, qint64(256 * 1024), total - c.position, m_faults.dropEvery - c.sentHere});
        if (!m_stalled && c.position < m_faults.stallAt)
            budget = std::min(budget, m_faults.stallAt - c.position);
        if (budget > 0) {
            socket->write(m_body->constData() + c.position, budget);
            c.position += budget;
            c.sentHere += budget;
            sent += budget;
        }
        if (c.position >= total || c.sentHere >= m_faults.dropEvery) {
            c.timer->stop();
            socket->disconnectFromHost(); // after what is written has gone out
        } else if (!m_stalled && c.position >= m_faults.stallAt) {
            m_stalled = true;
            c.pausing = true;
            QTimer::singleShot(m_faults.stallMs, socket, [&c] {
                c.pausing = false;
                c.clock.restart();
                c.bucketStart = c.sentHere;
            });
        }
    }

    static inline const QByteArray kEtag = "\"bad-line-1\"";
    const QByteArray *m_body;
    Faults m_faults;
    QTcpServer *m_server = nullptr;
    QHash<QTcpSocket *, QByteArray> m_heads;
    QHash<QTcpSocket *, std::shared_ptr<Connection>> m_connections;
    bool m_stalled = false;
};

struct Run {
    double seconds = 0;
    qint64 sent = 0;
    int requests = 0;
    bool whole = false;
    QString note;
};

void report(const char *who, const Run &run, double ideal, qint64 size) {
    std::printf("%-7s %7.2f s  %.3fx ideal  sent %lld bytes = %.4fx the file  %d requests  %s%s\n", who,
                run.seconds, run.seconds / ideal, static_cast<long long>(run.sent),
                double(run.sent) / double(size), run.requests, run.whole ? "file whole" : "FILE WRONG",
                qPrintable(run.note));
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    auto option = [&](const char *name, const char *fallback) {
        const qsizetype i = args.indexOf(QLatin1String(name));
        return i >= 0 && i + 1 < args.size() ? args.at(i + 1) : QString::fromLatin1(fallback);
    };
    const std::optional<qint64> size = parseSize(option("--size", "256M"));
    const std::optional<qint64> rate = parseSize(option("--rate", "40M"));
    const std::optional<qint64> dropEvery = parseSize(option("--drop-every", "32M"));
    const int stallLimitMs = option("--stall-limit-ms", "500").toInt();
    const int stallBeyondMs = option("--stall-beyond-ms", "2000").toInt();
    const int attempts = option("--attempts", "3").toInt();
    const QString curlRetries = option("--curl-retries", "5");
    const QString curlRetryDelay = option("--curl-retry-delay", "");
    if (!size || !rate || !dropEvery || stallLimitMs <= 0 || attempts <= 0) {
        std::fprintf(stderr, "usage: bench_badline [--size 256M] [--rate 40M] [--drop-every 32M] "
                             "[--stall-limit-ms 500] [--stall-beyond-ms 2000] [--attempts 3] "
                             "[--curl-retries 5] [--curl-retry-delay S] [--out DIR]\n");
        return 2;
    }
    QTemporaryDir scratch(option("--out", qPrintable(QDir::tempPath())) +
                          QStringLiteral("/bench_badline-XXXXXX"));
    if (!scratch.isValid()) {
        std::fprintf(stderr, "cannot make a folder to download into\n");
        return 1;
    }

    QByteArray body(*size, Qt::Uninitialized);
    quint64 state = 0x9E3779B97F4A7C15ull; // xorshift: cheap bytes that do not compress
    for (qint64 i = 0; i + 8 <= body.size(); i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(body.data() + i, &state, 8);
    }
    const QByteArray digest = vela::test::sha256(body);

    Faults faults{*rate, *dropEvery, *size * 7 / 16, stallLimitMs + stallBeyondMs};
    QThread thread;
    auto *server = new BadLineServer(&body, faults);
    server->moveToThread(&thread);
    thread.start();
    quint16 port = 0;
    QMetaObject::invokeMethod(
        server, [&] { return server->listen(); }, Qt::BlockingQueuedConnection, &port);
    const QString url = QStringLiteral("http://127.0.0.1:%1/big.bin").arg(port);
    const double ideal = double(*size) / double(*rate);
    std::printf(
        "%lld MiB at %.1f MiB/s, dropped every %lld MiB, one stall of %d ms against a stall limit of %d ms: "
        "ideal %.2f s\n",
        static_cast<long long>(*size >> 20), double(*rate) / (1 << 20),
        static_cast<long long>(*dropEvery >> 20), faults.stallMs, stallLimitMs, ideal);

    // Ours.
    Run engine;
    {
        vela::Downloader downloader;
        vela::DownloadRequest request(QUrl(url), scratch.filePath(QStringLiteral("engine.bin")));
        request.resumable = true;
        request.policy = {attempts, 1000, stallLimitMs};
        QElapsedTimer clock;
        clock.start();
        vela::DownloadHandler *handler = downloader.download(request);
        std::optional<vela::DownloadResult> result;
        QEventLoop loop;
        QObject::connect(handler, &vela::DownloadHandler::retrying,
                         [&](int attempt, int of, const QString &why) {
                             engine.note += QStringLiteral("\n        retry %1/%2 at %3 s: %4")
                                                .arg(attempt)
                                                .arg(of)
                                                .arg(clock.elapsed() / 1000.0, 0, 'f', 2)
                                                .arg(why);
                         });
        QObject::connect(handler, &vela::DownloadHandler::finished, [&](const vela::DownloadResult &r) {
            result = r;
            loop.quit();
        });
        loop.exec();
        engine.seconds = clock.elapsed() / 1000.0;
        engine.sent = server->sent;
        engine.requests = server->requests;
        engine.whole = result && result->ok() && vela::test::sha256OfFile(request.localFile) == digest;
        if (result && !result->ok())
            engine.note.prepend(QStringLiteral("  (") + result->errorText + u')');
    }
    QMetaObject::invokeMethod(
        server, [&] { server->reset(); }, Qt::BlockingQueuedConnection);

    // curl through the same faults.
    Run curl;
    {
        const QString target = scratch.filePath(QStringLiteral("curl.bin"));
        QProcess process;
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QElapsedTimer clock;
        clock.start();
        QStringList curlArgs{QStringLiteral("--retry"), curlRetries, QStringLiteral("--retry-all-errors"),
                             QStringLiteral("-C"), QStringLiteral("-")};
        if (!curlRetryDelay.isEmpty())
            curlArgs << QStringLiteral("--retry-delay") << curlRetryDelay;
        process.start(QStringLiteral("curl"), QStringList{QStringLiteral("-s"), QStringLiteral("-S")} +
                                                  curlArgs + QStringList{QStringLiteral("-o"), target, url});
        const bool ended = process.waitForFinished(-1);
        curl.seconds = clock.elapsed() / 1000.0;
        curl.sent = server->sent;
        curl.requests = server->requests;
        curl.whole = ended && process.exitCode() == 0 && vela::test::sha256OfFile(target) == digest;
        curl.note = QStringLiteral("  (curl %1: exit %2)").arg(curlArgs.join(u' ')).arg(process.exitCode());
    }

    report("engine:", engine, ideal, *size);
    report("curl:", curl, ideal, *size);
    std::printf("engine/curl: %.3f (targets: engine <= 1.1x ideal, <= curl; sent <= 1.02x the file)\n",
                engine.seconds / curl.seconds);

    QMetaObject::invokeMethod(
        server, [server] { delete server; }, Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
    return engine.whole ? 0 : 1;
}
