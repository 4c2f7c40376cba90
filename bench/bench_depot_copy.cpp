// Copying from a depot folder (a USB stick) against a plain file copy of the same files.
//
//   bench_depot_copy [total size, default 512M] [--files N] [--out DIR] [--rounds N]
//
// Makes N files of random bytes (default 8) in DIR/source (default: the system's temporary folder;
// use a disk, not a small tmpfs), then, every round, copies all of them once through the depot's
// folder source (pieces, progress, the copy put in place in one step), once more with each file's
// SHA-256 checked, and once with std::filesystem::copy_file (the kernel's own copy) and QFile::copy.
// Reported: wall times (best and median) and the ratios against the plain copy. The files stay in
// the page cache, so this measures the copying itself, not the stick.

#include "depot/FolderSource.h"
#include "download/Downloader.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace {

std::optional<qint64> parseSize(QString text) {
    qint64 unit = 1;
    const QChar last = text.isEmpty() ? QChar() : text.back().toUpper();
    if (last == u'K' || last == u'M' || last == u'G') {
        unit = last == u'K' ? 1024 : last == u'M' ? 1024 * 1024 : 1024 * 1024 * 1024;
        text.chop(1);
    }
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    if (!ok || value <= 0)
        return std::nullopt;
    return value * unit;
}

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
    for (int i = 1; i < args.size(); ++i) {
        const QString &a = args.at(i);
        if (a == QLatin1String("--files") && i + 1 < args.size())
            files = args.at(++i).toInt();
        else if (a == QLatin1String("--rounds") && i + 1 < args.size())
            rounds = args.at(++i).toInt();
        else if (a == QLatin1String("--out") && i + 1 < args.size())
            out = args.at(++i);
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
            hash.addData(QByteArrayView(reinterpret_cast<const char *>(chunk.data()), n));
            written += n;
        }
        digests.push_back(hash.result().toHex());
    }

    auto clearTarget = [&] {
        for (int f = 0; f < files; ++f)
            QFile::remove(target + QString::number(f));
    };
    auto timed = [&](const std::function<bool()> &run) {
        clearTarget();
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
    const auto folderSource = [&](bool checked) {
        qint64 steps = 0;
        for (int f = 0; f < files; ++f) {
            vela::DownloadRequest request;
            request.localFile = target + QString::number(f);
            if (checked)
                request.expectedSha256 = digests[size_t(f)];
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

    // SHA-256 alone, for the checked copy's share of it.
    const auto hashOnly = [&] {
        for (int f = 0; f < files; ++f) {
            QFile file(source + QString::number(f));
            QCryptographicHash hash(QCryptographicHash::Sha256);
            if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file) ||
                hash.result().toHex() != digests[size_t(f)])
                return false;
        }
        return true;
    };

    Times ours, checked, hashing, kernel, qt;
    timed(kernelCopy); // warms the page cache
    for (int r = 0; r < rounds; ++r) {
        ours.seconds.push_back(timed([&] { return folderSource(false); }));
        checked.seconds.push_back(timed([&] { return folderSource(true); }));
        hashing.seconds.push_back(timed(hashOnly));
        kernel.seconds.push_back(timed(kernelCopy));
        qt.seconds.push_back(timed(qtCopy));
    }
    clearTarget();
    const double mib = double(each * files) / (1024.0 * 1024.0);
    auto line = [&](const char *name, const Times &t) {
        std::printf("%-34s best %6.3f s (%6.0f MiB/s)  median %6.3f s\n", name, t.best(), mib / t.best(),
                    t.median());
    };
    std::printf("%d files, %.0f MiB, %d rounds\n", files, mib, rounds);
    line("folder source (no list)", ours);
    line("folder source (checked by SHA-256)", checked);
    line("SHA-256 of the files alone", hashing);
    line("std::filesystem::copy_file", kernel);
    line("QFile::copy", qt);
    std::printf("ratio folder source / copy_file: best %.2f, median %.2f (goal: at most 1.10)\n",
                ours.best() / kernel.best(), ours.median() / kernel.median());
    std::printf("ratio folder source / QFile::copy: best %.2f, median %.2f\n", ours.best() / qt.best(),
                ours.median() / qt.median());
    std::printf("ratio checked folder source / (copy_file + SHA-256 alone): best %.2f, median %.2f\n",
                checked.best() / (kernel.best() + hashing.best()),
                checked.median() / (kernel.median() + hashing.median()));
    return 0;
}
