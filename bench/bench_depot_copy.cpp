// Copying from a depot folder (a USB stick) against a plain file copy of the same files.
//
//   bench_depot_copy [total size, default 512M] [--files N] [--out DIR] [--rounds N] [--only TEXT]
//                    [--drop-caches]
//
// Makes N files of random bytes (default 8) in DIR/source (default: the system's temporary folder;
// use a disk, not a tmpfs), then, every round, copies all of them through the depot's folder source
// with each file's SHA-256 checked against the list, as a job does, and with
// std::filesystem::copy_file (the kernel's own copy) and QFile::copy. Each is timed twice: "warm",
// the files in the page cache (what the copying itself costs), and "cold", the source files dropped
// from the cache first, so that they come from the disk as from a stick (with --drop-caches the whole
// page cache goes, after a sync, through /proc/sys/vm/drop_caches: root only). Also reported: SHA-256 alone
// through Qt, libsodium and the platform layer. Wall times (best and median) and ratios, the first
// against the floor: the slower of copy_file and SHA-256 alone, as every byte must be read and hashed.

#include "BenchSupport.h"

#include "depot/FolderSource.h"
#include "download/Downloader.h"
#include "platform/Processors.h"
#include "platform/Sha256.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace {

using vela::bench::parseSize;

struct Times {
    std::vector<double> seconds;
    double best() const { return *std::min_element(seconds.begin(), seconds.end()); }
    double median() const {
        std::vector<double> s = seconds;
        std::sort(s.begin(), s.end());
        return s[s.size() / 2];
    }
};

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    qint64 total = 512LL * 1024 * 1024;
    int files = 8;
    int rounds = 5;
    QString out = QDir::tempPath();
    bool dropAll = false;
    QStringList only; // runs only the rows whose name holds one of these, '|' between them
    for (int i = 1; i < args.size(); ++i) {
        const QString &a = args.at(i);
        if (a == QLatin1String("--files") && i + 1 < args.size())
            files = args.at(++i).toInt();
        else if (a == QLatin1String("--rounds") && i + 1 < args.size())
            rounds = args.at(++i).toInt();
        else if (a == QLatin1String("--out") && i + 1 < args.size())
            out = args.at(++i);
        else if (a == QLatin1String("--drop-caches"))
            dropAll = true;
        else if (a == QLatin1String("--only") && i + 1 < args.size())
            only = args.at(++i).split(QLatin1Char('|'));
        else if (const auto size = parseSize(a))
            total = *size;
        else {
            std::fprintf(stderr, "usage: bench_depot_copy [size] [--files N] [--out DIR] [--rounds N]\n");
            return 2;
        }
    }
    if (files < 1 || rounds < 1)
        return 2;

    QTemporaryDir dir(out + QStringLiteral("/bench-depot-XXXXXX"));
    if (!dir.isValid())
        return 1;
    const QString source = dir.filePath(QStringLiteral("source/"));
    const QString target = dir.filePath(QStringLiteral("target/"));
    QDir().mkpath(source);
    QDir().mkpath(target);
    std::vector<QByteArray> digests;
    const qint64 each = total / files;
    std::vector<quint32> chunk(1024 * 1024 / sizeof(quint32));
    for (int f = 0; f < files; ++f) {
        QFile file(source + QString::number(f));
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        QCryptographicHash hash(QCryptographicHash::Sha256);
        for (qint64 written = 0; written < each;) {
            QRandomGenerator::global()->fillRange(chunk.data(), qsizetype(chunk.size()));
            const qint64 n = std::min<qint64>(each - written, qint64(chunk.size() * sizeof(quint32)));
            file.write(reinterpret_cast<const char *>(chunk.data()), n);
            hash.addData(QByteArray::fromRawData(reinterpret_cast<const char *>(chunk.data()), int(n)));
            written += n;
        }
        file.flush();
        ::fsync(file.handle()); // dirty pages cannot be dropped from the cache
        digests.push_back(hash.result().toHex());
    }
    // Drops the source files from the page cache, as if they sat on a stick just plugged in.
    const auto dropSources = [&] {
        if (dropAll) {
            ::sync();
            QFile drop(QStringLiteral("/proc/sys/vm/drop_caches"));
            if (!drop.open(QIODevice::WriteOnly) || drop.write("3\n") != 2) {
                std::fprintf(stderr, "cannot drop the page cache: %s\n", qPrintable(drop.errorString()));
                std::exit(1);
            }
            return;
        }
        for (int f = 0; f < files; ++f) {
            QFile file(source + QString::number(f));
            if (file.open(QIODevice::ReadOnly))
                ::posix_fadvise(file.handle(), 0, 0, POSIX_FADV_DONTNEED);
        }
    };

    auto clearTarget = [&] {
        for (int f = 0; f < files; ++f)
            QFile::remove(target + QString::number(f));
    };
    auto timed = [&](const std::function<bool()> &run, bool cold) {
        clearTarget();
        ::sync(); // the last round's target files go out before this one starts
        if (cold)
            dropSources();
        QElapsedTimer timer;
        timer.start();
        const bool ok = run();
        const double s = double(timer.nsecsElapsed()) / 1e9;
        if (!ok) {
            std::fprintf(stderr, "a copy failed\n");
            std::exit(1);
        }
        return s;
    };
    // The job's own source, one file after the other as a job fetches them.
    vela::FolderSource depot(source);
    const auto folderSource = [&] {
        qint64 steps = 0;
        for (int f = 0; f < files; ++f) {
            vela::DownloadRequest request;
            request.localFile = target + QString::number(f);
            request.expectedDigest = vela::Digest{vela::DigestAlgorithm::Sha256, digests[size_t(f)]};
            vela::DownloadHandler *handler = depot.fetch(QString::number(f), request);
            QEventLoop loop;
            bool ok = false;
            QObject::connect(handler, &vela::DownloadHandler::progress,
                             [&steps](qint64, qint64) { ++steps; });
            QObject::connect(handler, &vela::DownloadHandler::finished, &loop,
                             [&](const vela::DownloadResult &r) {
                                 ok = r.ok();
                                 loop.quit();
                             });
            loop.exec();
            if (!ok)
                return false;
        }
        return steps > 0;
    };
    const auto kernelCopy = [&] {
        for (int f = 0; f < files; ++f) {
            std::error_code error;
            std::filesystem::copy_file(QFile::encodeName(source + QString::number(f)).toStdString(),
                                       QFile::encodeName(target + QString::number(f)).toStdString(), error);
            if (error)
                return false;
        }
        return true;
    };
    const auto qtCopy = [&] {
        for (int f = 0; f < files; ++f) {
            if (!QFile::copy(source + QString::number(f), target + QString::number(f)))
                return false;
        }
        return true;
    };

    // SHA-256 alone of the (warm) files, read in the folder source's pieces, by implementation.
    struct Hasher {
        std::function<void()> reset;
        std::function<void(const char *, qint64)> add;
        std::function<QByteArray()> hex;
    };
    const auto hashOnly = [&](Hasher hasher) {
        return [&, hasher] {
            std::vector<char> piece(1024 * 1024);
            for (int f = 0; f < files; ++f) {
                QFile file(source + QString::number(f));
                if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
                    return false;
                hasher.reset();
                for (qint64 n = 0; (n = file.read(piece.data(), qint64(piece.size()))) > 0;)
                    hasher.add(piece.data(), n);
                if (hasher.hex() != digests[size_t(f)])
                    return false;
            }
            return true;
        };
    };
    QCryptographicHash qt(QCryptographicHash::Sha256);
    const Hasher qtHash{[&] { qt.reset(); },
                        [&](const char *d, qint64 n) { qt.addData(QByteArray::fromRawData(d, int(n))); },
                        [&] { return qt.result().toHex(); }};
    crypto_hash_sha256_state sodium;
    const Hasher sodiumHash{
        [&] { crypto_hash_sha256_init(&sodium); },
        [&](const char *d, qint64 n) {
            crypto_hash_sha256_update(&sodium, reinterpret_cast<const unsigned char *>(d), quint64(n));
        },
        [&] {
            unsigned char digest[crypto_hash_sha256_BYTES];
            crypto_hash_sha256_final(&sodium, digest);
            return QByteArray(reinterpret_cast<const char *>(digest), sizeof digest).toHex();
        }};
    vela::Sha256 platform;
    const Hasher platformHash{[] {}, [&](const char *d, qint64 n) { platform.addData(d, n); },
                              [&] { return platform.hexResult(); }};
    if (sodium_init() < 0)
        return 1;

    struct Row {
        const char *name;
        std::function<bool()> run;
        bool cold;
        Times times;
    };
    std::vector<Row> rows{
        {"folder source, checked, warm", folderSource, false, {}},
        {"copy_file, warm", kernelCopy, false, {}},
        {"QFile::copy, warm", qtCopy, false, {}},
        {"folder source, checked, cold", folderSource, true, {}},
        {"copy_file, cold", kernelCopy, true, {}},
        {"QFile::copy, cold", qtCopy, true, {}},
        {"SHA-256 alone, Qt", hashOnly(qtHash), false, {}},
        {"SHA-256 alone, libsodium", hashOnly(sodiumHash), false, {}},
        {"SHA-256 alone, platform layer", hashOnly(platformHash), false, {}},
        {"SHA-256 alone, platform, cold", hashOnly(platformHash), true, {}},
    };
    timed(kernelCopy, false); // warms the page cache
    for (int r = 0; r < rounds; ++r) {
        for (Row &row : rows) {
            if (only.isEmpty() || std::any_of(only.begin(), only.end(), [&](const QString &part) {
                    return QString::fromLatin1(row.name).contains(part);
                }))
                row.times.seconds.push_back(timed(row.run, row.cold));
        }
    }
    clearTarget();
    const double mib = double(each * files) / (1024.0 * 1024.0);
    std::printf("%d files, %.0f MiB, %d rounds, %d usable processors; cold: %s\n", files, mib, rounds,
                vela::usableProcessors(),
                dropAll ? "sync, then the whole page cache dropped"
                        : "the source files dropped from the cache");
    for (const Row &row : rows) {
        if (row.times.seconds.empty())
            continue;
        std::printf("%-32s best %6.3f s (%6.0f MiB/s)  median %6.3f s\n", row.name, row.times.best(),
                    mib / row.times.best(), row.times.median());
    }
    if (!only.isEmpty())
        return 0;
    const auto ratio = [&](const char *what, size_t ours, size_t peer) {
        std::printf("ratio %s: best %.2f, median %.2f\n", what,
                    rows[ours].times.best() / rows[peer].times.best(),
                    rows[ours].times.median() / rows[peer].times.median());
    };
    // Every byte must be read, hashed and written: the floor is the slower of the plain copy and the
    // hash alone, each as cold or warm as the checked copy.
    const auto floorRatio = [&](const char *what, size_t ours, size_t copy, size_t hash) {
        const auto floor = [&](double (Times::*figure)() const) {
            return std::max((rows[copy].times.*figure)(), (rows[hash].times.*figure)());
        };
        // Also round by round: the load of a shared machine swings the speed of the hash from one
        // minute to the next, and the rows of one round run within seconds of each other.
        std::vector<double> perRound;
        for (int r = 0; r < rounds; ++r)
            perRound.push_back(
                rows[ours].times.seconds[size_t(r)] /
                std::max(rows[copy].times.seconds[size_t(r)], rows[hash].times.seconds[size_t(r)]));
        std::sort(perRound.begin(), perRound.end());
        std::printf("ratio checked folder source / floor (slower of copy_file and SHA-256 alone), %s: "
                    "best %.2f, median %.2f; round by round median %.2f, from %.2f to %.2f (goal: at most "
                    "1.15)\n",
                    what, rows[ours].times.best() / floor(&Times::best),
                    rows[ours].times.median() / floor(&Times::median), perRound[perRound.size() / 2],
                    perRound.front(), perRound.back());
    };
    floorRatio("cold", 3, 4, 9);
    floorRatio("warm", 0, 1, 8);
    ratio("checked folder source / copy_file, cold", 3, 4);
    ratio("checked folder source / QFile::copy, cold", 3, 5);
    ratio("checked folder source / copy_file, warm", 0, 1);
    ratio("checked folder source / QFile::copy, warm", 0, 2);
    return 0;
}
