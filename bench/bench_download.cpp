// Download speed, memory and responsiveness of our engine against `curl -s -o`.
//
//   bench_download <size> [--url URL] [--out DIR] [--rounds N] [--list sha256|blake2b|both]
//
// <size> is bytes with an optional K, M or G suffix (powers of 1024). Without --url a file of that
// size is served from a local nginx on 127.0.0.1 (python3 -m http.server when nginx is missing).
// Every round downloads once with the engine and once with curl, both into DIR (default: the
// system's temporary folder; use a disk, not a small tmpfs). Reported: wall times (best and median),
// the ratio engine/curl, the engine's peak resident memory (VmHWM: this process only, curl is a
// child) and the longest gap between two beats of a 1 ms timer while the engine downloads.
//
// The engine checks every byte against the digest a depot's list gives, where curl hashes nothing. It
// runs once for each list (--list, default both): one with SHA-256 lines only, where on a processor
// without SHA instructions the hash alone may take longer than curl's whole download, and one with
// "#blake2b" lines, which the engine checks instead. Each round also hashes the same number of bytes
// alone, with the engine's own hasher of that list's algorithm, just before and just after the engine,
// and the bench prints the engine against the floor: the slower of curl and that hash (the mean of
// both). CPU time per GiB is printed for the three. Run it pinned (taskset) so that the engine, curl,
// the server and the hash compete for the same processors.

#include "BenchSupport.h"
#include "HashAlone.h"

#include "download/Downloader.h"
#include "platform/Digest.h"
#include "platform/Error.h"
#include "platform/Processors.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

using vela::bench::median;
using vela::bench::parseSize;

long statusKb(const char *key) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(key) + ':';
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLong();
    return -1;
}

bool createSource(const QString &path, qint64 size) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    quint64 x = 88172645463325252ull;
    for (qint64 written = 0; written < size;) {
        for (qsizetype i = 0; i + 8 <= block.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            memcpy(block.data() + i, &x, 8);
        }
        const qint64 n = std::min<qint64>(block.size(), size - written);
        if (file.write(block.constData(), n) != n)
            return false;
        written += n;
    }
    return true;
}

quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

bool waitForPort(quint16 port, QProcess &server) {
    for (int attempt = 0; attempt < 100; ++attempt) { // 5 s at most
        if (server.state() == QProcess::NotRunning)
            return false;
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (socket.waitForConnected(50))
            return true;
        QThread::msleep(50);
    }
    return false;
}

// Serves root on 127.0.0.1:port; returns false when neither server could be started.
bool startServer(QProcess &server, const QString &workDir, const QString &root, quint16 port, QString *name) {
    const QString nginx = QStandardPaths::findExecutable(
        QStringLiteral("nginx"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    if (!nginx.isEmpty()) {
        const QString conf = workDir + QStringLiteral("/nginx.conf");
        QFile file(conf);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        QString text = QStringLiteral("worker_processes 1;\n"
                                      "pid %1/nginx.pid;\n"
                                      "error_log %1/error.log;\n"
                                      "events { worker_connections 64; }\n"
                                      "http {\n"
                                      "  access_log off;\n"
                                      "  sendfile on;\n"
                                      "  tcp_nopush on;\n"
                                      "  client_body_temp_path %1/tmp;\n"
                                      "  proxy_temp_path %1/tmp;\n"
                                      "  fastcgi_temp_path %1/tmp;\n"
                                      "  uwsgi_temp_path %1/tmp;\n"
                                      "  scgi_temp_path %1/tmp;\n"
                                      "  server { listen 127.0.0.1:%2; root %3; }\n"
                                      "}\n")
                           .arg(workDir)
                           .arg(port)
                           .arg(root);
        if (geteuid() == 0) // workers would otherwise run as nobody and not see our private folder
            text.prepend(QStringLiteral("user root;\n"));
        file.write(text.toUtf8());
        file.close();
        server.start(nginx,
                     {QStringLiteral("-e"), workDir + QStringLiteral("/error.log"), QStringLiteral("-c"),
                      conf, QStringLiteral("-g"), QStringLiteral("daemon off;")});
        *name = QStringLiteral("nginx");
        if (waitForPort(port, server))
            return true;
        server.kill();
        server.waitForFinished();
    }
    server.start(QStringLiteral("python3"),
                 {QStringLiteral("-m"), QStringLiteral("http.server"), QStringLiteral("--bind"),
                  QStringLiteral("127.0.0.1"), QStringLiteral("--directory"), root, QString::number(port)});
    *name = QStringLiteral("python3 -m http.server");
    return waitForPort(port, server);
}

// User plus system CPU time of this process (who = RUSAGE_SELF) or its waited-for children, in ms.
double cpuMs(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

struct EngineRun {
    double ms = 0;
    double cpuMs = 0;
    double longestGapMs = 0;
    qint64 pieces = 0;
    qint64 bytes = 0;
    bool ok = false;
    QString error;
};

EngineRun runEngine(const QUrl &url, const QString &target, const vela::Digest &expected) {
    EngineRun run;
    vela::Downloader downloader;

    vela::bench::Heartbeat heartbeat;
    const double cpuBefore = cpuMs(RUSAGE_SELF);
    QElapsedTimer clock;
    clock.start();
    heartbeat.start();
    vela::DownloadRequest request(url, target);
    request.expectedDigest = expected;
    vela::DownloadHandler *handler = downloader.download(request);
    QObject::connect(handler, &vela::DownloadHandler::progress, [&](qint64, qint64) { ++run.pieces; });
    vela::DownloadResult result;
    QEventLoop loop;
    QObject::connect(handler, &vela::DownloadHandler::finished, [&](const vela::DownloadResult &r) {
        result = r;
        loop.quit();
    });
    loop.exec();
    run.longestGapMs = heartbeat.stopAndLongestGapMs();
    run.ms = double(clock.nsecsElapsed()) / 1e6;
    run.cpuMs = cpuMs(RUSAGE_SELF) - cpuBefore;
    run.ok = result.ok();
    run.error = result.errorText;
    run.bytes = result.bytesReceived;
    return run;
}

double runCurl(const QUrl &url, const QString &target, bool *ok, double *cpu) {
    const double cpuBefore = cpuMs(RUSAGE_CHILDREN);
    QProcess curl;
    QElapsedTimer clock;
    clock.start();
    curl.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-o"), target, url.toString()});
    *ok = curl.waitForFinished(-1) && curl.exitStatus() == QProcess::NormalExit && curl.exitCode() == 0;
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    *cpu = cpuMs(RUSAGE_CHILDREN) - cpuBefore;
    return ms;
}

// The digest of size bytes alone, in pieces of the size the engine's reads have, from a buffer as large
// as the sink may hold; wall and CPU time in ms.
struct HashRun {
    double ms = 0;
    double cpuMs = 0;
};

HashRun runHashAlone(qint64 size, vela::DigestAlgorithm algorithm) {
    (void)vela::bench::hashSource(); // made before the clocks start
    timespec cpuBefore{}, cpuAfter{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuBefore);
    QElapsedTimer clock;
    clock.start();
    const QByteArray digest = vela::bench::hashAlone(algorithm, size).hex;
    HashRun run;
    run.ms = double(clock.nsecsElapsed()) / 1e6;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuAfter);
    run.cpuMs =
        double(cpuAfter.tv_sec - cpuBefore.tv_sec) * 1e3 + double(cpuAfter.tv_nsec - cpuBefore.tv_nsec) / 1e6;
    if (digest.isEmpty())
        run.ms = -1;
    return run;
}

// Lowest and highest, for the spread beside a median.
std::pair<double, double> spread(const std::vector<double> &values) {
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return {*low, *high};
}

// The file's digest, read in the pieces the engine writes.
std::optional<vela::Digest> digestOfFile(const QString &path, vela::DigestAlgorithm algorithm) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    vela::Hasher hash(algorithm);
    QByteArray piece(1024 * 1024, Qt::Uninitialized);
    for (qint64 n = 0; (n = file.read(piece.data(), piece.size())) != 0;) {
        if (n < 0)
            return std::nullopt;
        hash.addData(piece.constData(), n);
    }
    return hash.result();
}

// The rounds for one list: the engine checks the list's digest, the hash alone uses its algorithm.
// servedSize: the file's size when known (-1 otherwise). 0 when every round ran.
int measure(const QUrl &url, qint64 servedSize, qint64 size, int rounds, const QString &engineFile,
            const QString &curlFile, const vela::Digest &expected, long rssBefore) {
    const QByteArray nameBytes = expected.name().toLatin1();
    const char *const hashName = nameBytes.constData();
    std::printf("-- list with %s lines: the engine checks %s\n",
                expected.algorithm == vela::DigestAlgorithm::Sha256 ? "SHA-256" : "SHA-256 and #blake2b",
                hashName);
    std::vector<double> engineMs, curlMs, engineCpuMs, curlCpuMs, hashMs, hashCpuMs, floorMs, toFloor, toCurl;
    double longestGap = 0;
    long peakRss = 0;
    int status = 0;
    try {
        for (int round = 0; round < rounds; ++round) {
            // Both start with no dirty pages of earlier runs, and take turns at going first.
            auto engineStep = [&]() -> std::optional<EngineRun> {
                ::sync();
                EngineRun engine = runEngine(url, engineFile, expected);
                peakRss = statusKb("VmHWM"); // this process only: curl is a child
                const qint64 got = QFileInfo(engineFile).size();
                QFile::remove(engineFile);
                if (!engine.ok || (servedSize >= 0 && got != servedSize)) {
                    std::fprintf(stderr, "engine download failed: %s (%lld bytes)\n",
                                 qPrintable(engine.error), static_cast<long long>(got));
                    return std::nullopt;
                }
                return engine;
            };
            double curlCpu = 0;
            auto curlStep = [&]() -> std::optional<double> {
                ::sync();
                bool curlOk = false;
                const double ms = runCurl(url, curlFile, &curlOk, &curlCpu);
                QFile::remove(curlFile);
                if (!curlOk) {
                    std::fprintf(stderr, "curl failed\n");
                    return std::nullopt;
                }
                return ms;
            };
            // The processors' speed drifts within seconds on a shared machine: the hash alone runs
            // just before and just after the engine, and the floor takes the mean of both.
            std::optional<EngineRun> engine;
            std::optional<double> curl;
            HashRun before, after;
            auto hashedEngineStep = [&] {
                before = runHashAlone(size, expected.algorithm);
                engine = engineStep();
                after = runHashAlone(size, expected.algorithm);
            };
            if (round % 2 == 0) {
                hashedEngineStep();
                curl = engine ? curlStep() : std::nullopt;
            } else {
                curl = curlStep();
                if (curl)
                    hashedEngineStep();
            }
            if (!engine || !curl) {
                status = 1;
                break;
            }
            const HashRun hashRun{(before.ms + after.ms) / 2, (before.cpuMs + after.cpuMs) / 2};
            const double floor = std::max(*curl, hashRun.ms);
            engineMs.push_back(engine->ms);
            curlMs.push_back(*curl);
            engineCpuMs.push_back(engine->cpuMs);
            curlCpuMs.push_back(curlCpu);
            hashMs.push_back(hashRun.ms);
            hashCpuMs.push_back(hashRun.cpuMs);
            floorMs.push_back(floor);
            toFloor.push_back(engine->ms / floor);
            toCurl.push_back(engine->ms / *curl);
            longestGap = std::max(longestGap, engine->longestGapMs);
            std::printf(
                "round %d: engine %.1f ms (cpu %.0f ms, %lld pieces, longest gap %.2f ms), "
                "curl %.1f ms (cpu %.0f ms), %s alone %.1f ms (%.0f before, %.0f after; cpu %.0f ms), "
                "engine/curl %.3f, engine/floor %.3f\n",
                round + 1, engine->ms, engine->cpuMs, static_cast<long long>(engine->pieces),
                engine->longestGapMs, *curl, curlCpu, hashName, hashRun.ms, before.ms, after.ms,
                hashRun.cpuMs, engine->ms / *curl, engine->ms / floor);
            std::fflush(stdout);
        }
    } catch (const vela::Error &error) {
        std::fprintf(stderr, "%s\n", qPrintable(error.text()));
        status = 1;
    }
    if (engineMs.empty())
        return status ? status : 1;
    std::printf("-- list with %s: summary\n", hashName);

    const double bestEngine = *std::min_element(engineMs.begin(), engineMs.end());
    const double bestCurl = *std::min_element(curlMs.begin(), curlMs.end());
    std::printf("engine: best %.1f ms, median %.1f ms (%.0f MiB/s)\n", bestEngine, median(engineMs),
                double(size) / 1048576.0 / (bestEngine / 1000.0));
    std::printf("curl:   best %.1f ms, median %.1f ms (%.0f MiB/s)\n", bestCurl, median(curlMs),
                double(size) / 1048576.0 / (bestCurl / 1000.0));
    std::printf("%s alone: best %.1f ms, median %.1f ms (%.0f MiB/s)\n", hashName,
                *std::min_element(hashMs.begin(), hashMs.end()), median(hashMs),
                double(size) / 1048576.0 / (median(hashMs) / 1000.0));
    const auto [curlLow, curlHigh] = spread(toCurl);
    const auto [floorLow, floorHigh] = spread(toFloor);
    std::printf("ratio engine/curl: best %.3f, median of rounds %.3f (%.3f-%.3f)\n", bestEngine / bestCurl,
                median(toCurl), curlLow, curlHigh);
    std::printf("ratio engine/floor (floor: the slower of curl and %s alone, per round): median %.3f "
                "(%.3f-%.3f; target <= 1.05), floor median %.1f ms set by %s\n",
                hashName, median(toFloor), floorLow, floorHigh, median(floorMs),
                median(hashMs) > median(curlMs) ? hashName : "curl");
    const double gib = double(size) / (1024.0 * 1024.0 * 1024.0);
    const double engineCpu = median(engineCpuMs) / 1000.0 / gib;
    const double curlCpuGib = median(curlCpuMs) / 1000.0 / gib;
    const double hashCpu = median(hashCpuMs) / 1000.0 / gib;
    std::printf("CPU per GiB, median: engine %.2f s, curl %.2f s, %s alone %.2f s; engine / curl %.2fx; "
                "engine above curl + %s: %+.2f s\n",
                engineCpu, curlCpuGib, hashName, hashCpu, engineCpu / curlCpuGib, hashName,
                engineCpu - curlCpuGib - hashCpu);
    std::printf("peak RSS: %.1f MiB (%.1f MiB before the first download; target < 64 MiB)\n",
                peakRss / 1024.0, rssBefore / 1024.0);
    std::printf("longest event-loop gap: %.2f ms (target < 50 ms)\n", longestGap);
    return status;
}

int usage() {
    std::fprintf(stderr, "usage: bench_download <size, e.g. 1G|256M> [--url URL] [--out DIR] [--rounds N] "
                         "[--list sha256|blake2b|both]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty())
        return usage();
    const std::optional<qint64> size = parseSize(args.first());
    if (!size)
        return usage();
    QUrl url;
    QString outDir = QDir::tempPath();
    int rounds = 3;
    std::vector<vela::DigestAlgorithm> lists{vela::DigestAlgorithm::Sha256, vela::DigestAlgorithm::Blake2b};
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (i + 1 >= args.size())
            return usage();
        const QString &option = args.at(i);
        const QString value = args.at(++i);
        if (option == QLatin1String("--url"))
            url = QUrl(value);
        else if (option == QLatin1String("--out"))
            outDir = value;
        else if (option == QLatin1String("--rounds"))
            rounds = std::max(1, value.toInt());
        else if (option == QLatin1String("--list") && value == QLatin1String("sha256"))
            lists = {vela::DigestAlgorithm::Sha256};
        else if (option == QLatin1String("--list") && value == QLatin1String("blake2b"))
            lists = {vela::DigestAlgorithm::Blake2b};
        else if (option == QLatin1String("--list") && value == QLatin1String("both"))
            continue;
        else
            return usage();
    }

    QTemporaryDir work(outDir + QStringLiteral("/bench_download-XXXXXX"));
    if (!work.isValid()) {
        std::fprintf(stderr, "cannot create a folder in %s\n", qPrintable(outDir));
        return 1;
    }
    QProcess server;
    const bool fromOwnServer = url.isEmpty();
    if (fromOwnServer) {
        const QString root = work.filePath(QStringLiteral("www"));
        QDir().mkpath(root);
        QDir().mkpath(work.filePath(QStringLiteral("tmp")));
        if (!createSource(root + QStringLiteral("/payload.bin"), *size)) {
            std::fprintf(stderr, "cannot create the source file\n");
            return 1;
        }
        const quint16 port = freePort();
        QString name;
        if (!startServer(server, work.path(), root, port, &name)) {
            std::fprintf(stderr, "no HTTP server could be started\n");
            return 1;
        }
        url = QUrl(QStringLiteral("http://127.0.0.1:%1/payload.bin").arg(port));
        std::printf("server: %s, %s\n", qPrintable(name), qPrintable(url.toString()));
    }
    std::printf("size: %lld bytes, output: %s, rounds: %d, usable processors: %d\n",
                static_cast<long long>(*size), qPrintable(work.path()), rounds, vela::usableProcessors());

    const QString engineFile = work.filePath(QStringLiteral("engine.bin"));
    const QString curlFile = work.filePath(QStringLiteral("curl.bin"));
    runHashAlone(1,
                 vela::DigestAlgorithm::Sha256); // its buffer counts in the memory before the first download
    runHashAlone(1, vela::DigestAlgorithm::Blake2b);
    const long rssBefore = statusKb("VmHWM");
    // What the list gives: from the served file itself, or from a first fetch with curl.
    QString reference = work.filePath(QStringLiteral("www/payload.bin"));
    if (!fromOwnServer) {
        bool ok = false;
        double cpu = 0;
        reference = curlFile;
        runCurl(url, reference, &ok, &cpu);
        if (!ok) {
            std::fprintf(stderr, "curl failed\n");
            return 1;
        }
    }
    std::vector<std::optional<vela::Digest>> expected;
    for (const vela::DigestAlgorithm algorithm : lists)
        expected.push_back(digestOfFile(reference, algorithm));
    if (!fromOwnServer)
        QFile::remove(curlFile);
    int status = 0;
    for (size_t list = 0; list < lists.size() && status == 0; ++list) {
        if (!expected[list]) {
            std::fprintf(stderr, "cannot read %s\n", qPrintable(reference));
            status = 1;
            break;
        }
        status = measure(url, fromOwnServer ? *size : -1, *size, rounds, engineFile, curlFile,
                         *expected[list], rssBefore);
    }
    if (server.state() != QProcess::NotRunning) {
        server.terminate();
        if (!server.waitForFinished(5000)) {
            server.kill();
            server.waitForFinished();
        }
    }
    return status;
}
