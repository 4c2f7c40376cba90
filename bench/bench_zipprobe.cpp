// What reading a package's unpacked size from the end of its ZIP file costs, against its download.
//
//   bench_zipprobe URL [--out DIR] [--rounds N]
//
// Every round reads the size from URL's end once (the probe an install job makes before a package)
// and downloads URL once with the engine into DIR (default: the system's temporary folder). Reported:
// both wall times (best and median), the probe's share of the download, the requests it took and
// what it found.

#include "BenchSupport.h"

#include "download/Downloader.h"
#include "download/ZipProbe.h"
#include "platform/Error.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using vela::bench::median;
using vela::bench::optionValue;

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty()) {
        std::fprintf(stderr, "usage: bench_zipprobe URL [--out DIR] [--rounds N]\n");
        return 2;
    }
    const QUrl url(args.first());
    const QString outDir = optionValue(args, "--out", QDir::tempPath());
    const int rounds = std::max(1, optionValue(args, "--rounds", QStringLiteral("5")).toInt());
    QTemporaryDir work(outDir + QStringLiteral("/bench_zipprobe-XXXXXX"));
    if (!work.isValid())
        return 1;

    vela::Downloader downloader;
    std::vector<double> probeMs, downloadMs;
    vela::ZipSize found;
    qint64 fileBytes = 0;
    for (int round = 0; round < rounds; ++round) {
        QEventLoop loop;
        QElapsedTimer clock;
        clock.start();
        vela::ZipProbe *probe = vela::probeZipOverHttp(url, vela::TransferPolicy{});
        QObject::connect(probe, &vela::ZipProbe::finished, [&](const vela::ZipSize &size) {
            found = size;
            loop.quit();
        });
        loop.exec();
        probeMs.push_back(double(clock.nsecsElapsed()) / 1e6);
        if (!found.known()) {
            std::fprintf(stderr, "no size from the end: %s\n", qPrintable(found.failure));
            return 1;
        }

        const QString target = work.filePath(QStringLiteral("package.zip"));
        QFile::remove(target);
        vela::DownloadResult result;
        clock.restart();
        try {
            vela::DownloadHandler *handler = downloader.download({url, target});
            QObject::connect(handler, &vela::DownloadHandler::finished, [&](const vela::DownloadResult &r) {
                result = r;
                loop.quit();
            });
        } catch (const vela::Error &error) {
            std::fprintf(stderr, "%s\n", qPrintable(error.text()));
            return 1;
        }
        loop.exec();
        downloadMs.push_back(double(clock.nsecsElapsed()) / 1e6);
        if (!result.ok()) {
            std::fprintf(stderr, "download failed: %s\n", qPrintable(result.errorText));
            return 1;
        }
        fileBytes = result.bytesReceived;
        if (round == 0) {
            // The directory's parsing alone, from the whole file in memory.
            QFile file(target);
            if (!file.open(QIODevice::ReadOnly))
                return 1;
            const QByteArray bytes = file.readAll();
            clock.restart();
            const std::optional<vela::ZipSize> parsed = vela::zipSizeFromTail(bytes.size(), 0, bytes);
            std::printf("parsing the directory alone: %.2f ms (%s)\n", double(clock.nsecsElapsed()) / 1e6,
                        parsed ? "known" : "unknown");
        }
        std::printf("round %d: probe %.2f ms (%d request%s), download %.1f ms\n", round + 1, probeMs.back(),
                    found.requests, found.requests == 1 ? "" : "s", downloadMs.back());
        std::fflush(stdout);
    }
    std::printf("archive: %lld bytes, %lld entries, %lld bytes unpacked\n", static_cast<long long>(fileBytes),
                static_cast<long long>(found.entries), static_cast<long long>(found.unpackedBytes));
    std::printf("probe: best %.2f ms, median %.2f ms\n", *std::min_element(probeMs.begin(), probeMs.end()),
                median(probeMs));
    std::printf("download: best %.1f ms, median %.1f ms\n",
                *std::min_element(downloadMs.begin(), downloadMs.end()), median(downloadMs));
    std::printf("probe / download (medians): %.2f %%\n", 100.0 * median(probeMs) / median(downloadMs));
    return 0;
}
