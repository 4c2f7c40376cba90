// Unpacking through the install job against the extractor alone, and what the window's thread feels
// meanwhile.
//
//   bench_installjob [--archive ZIP] [--out DIR] [--rounds N] [--entries N]
//
// Without --archive a package of N text-like entries of 1 MiB (default 300), deflated, is made in DIR
// first. Every round unpacks it once with the extractor called directly and once through an install
// job whose download step finds a copy of the archive already in place (as a download leaves it, with
// its digest), both into fresh folders. Reported: both wall times (best and median), their ratio, and
// the longest gap between two beats of a 1 ms timer on the window's thread while the job runs on a
// thread of its own, as the session runs it (target < 50 ms; the job's overhead target is <= 10 %).

#include "BenchSupport.h"

#include "download/ArchiveExtractor.h"
#include "download/FileSource.h"
#include "install/InstallJob.h"
#include "platform/Error.h"
#include "platform/FileSystem.h"
#include "platform/Processors.h"
#include "platform/Sha256.h"
#include "platform/portable/PortablePlatform.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The package is already where the job puts it, with the digest its download found; the checksum list
// does not exist.
class InPlaceSource : public vela::FileSource {
    class Done : public vela::DownloadHandler {
    public:
        explicit Done(vela::DownloadResult result) : m_result(std::move(result)) {}
        void start() override {
            QMetaObject::invokeMethod(
                this, [this] { finish(m_result); }, Qt::QueuedConnection);
        }
        void cancel() override {}

    private:
        vela::DownloadResult m_result;
    };

public:
    explicit InPlaceSource(QByteArray sha256) : m_sha256(std::move(sha256)) {}

    vela::DownloadHandler *prepare(const QString &depotPath, vela::DownloadRequest) override {
        vela::DownloadResult result;
        if (depotPath == vela::InstallJob::kChecksumListPath) {
            result.status = vela::DownloadStatus::HttpError;
            result.httpStatus = 404;
        } else {
            result.status = vela::DownloadStatus::Ok;
            result.httpStatus = 200;
            result.sha256 = m_sha256;
        }
        return new Done(result);
    }

private:
    QByteArray m_sha256;
};

QByteArray sha256Of(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    vela::Sha256 hash;
    QByteArray piece(1024 * 1024, Qt::Uninitialized);
    for (qint64 n = 0; (n = file.read(piece.data(), piece.size())) > 0;)
        hash.addData(piece.constData(), n);
    return hash.hexResult();
}

bool makePackage(const QString &zipPath, int entries) {
    int error = 0;
    zip_t *zip = zip_open(QFile::encodeName(zipPath).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!zip)
        return false;
    quint64 x = 88172645463325252ull;
    static const char *const words[] = {"vela",  "kasa",  "racun", "artikal", "porez",    "stavka",  "iznos",
                                        "kupac", "datum", "broj",  "cena",    "kolicina", "magacin", "\n"};
    for (int i = 0; i < entries; ++i) {
        QByteArray data;
        data.reserve((1 << 20) + 16);
        while (data.size() < (1 << 20)) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            data.append(words[x % 14]);
            data.append(' ');
        }
        data.truncate(1 << 20);
        void *copy = malloc(size_t(data.size()));
        memcpy(copy, data.constData(), size_t(data.size()));
        zip_source_t *source = zip_source_buffer(zip, copy, zip_uint64_t(data.size()), 1);
        const QByteArray name = "data/part" + QByteArray::number(i) + ".txt";
        if (!source || zip_file_add(zip, name.constData(), source, 0) < 0)
            return false;
    }
    return zip_close(zip) == 0;
}

} // namespace

using vela::bench::median;
using vela::bench::optionValue;

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    QString archive = optionValue(args, "--archive");
    const QString outDir = optionValue(args, "--out", QDir::tempPath());
    const int rounds = std::max(1, optionValue(args, "--rounds", QStringLiteral("3")).toInt());
    const int entries = std::max(1, optionValue(args, "--entries", QStringLiteral("300")).toInt());
    QTemporaryDir work(outDir + QStringLiteral("/bench_installjob-XXXXXX"));
    if (!work.isValid())
        return 1;
    if (archive.isEmpty()) {
        archive = work.filePath(QStringLiteral("package.zip"));
        std::printf("making a %d MiB package...\n", entries);
        std::fflush(stdout);
        if (!makePackage(archive, entries)) {
            std::fprintf(stderr, "cannot make the package\n");
            return 1;
        }
    }
    std::printf("archive: %s (%lld bytes), usable processors: %d\n", qPrintable(archive),
                static_cast<long long>(QFileInfo(archive).size()), vela::usableProcessors());
    QElapsedTimer hashClock;
    hashClock.start();
    const QByteArray digest = sha256Of(archive);
    const double hashMs = double(hashClock.nsecsElapsed()) / 1e6;
    if (digest.isEmpty()) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(archive));
        return 1;
    }

    const QString driveC = work.filePath(QStringLiteral("c"));
    vela::PortablePlatform platform(work.filePath(QStringLiteral("regional.ini")), driveC);
    InPlaceSource source(digest);
    const QString packageFolder = driveC + QStringLiteral("/Castell/Castell");
    std::vector<double> aloneMs, checkedMs, jobMs;
    double longestGap = 0;
    for (int round = 0; round < rounds; ++round) {
        QDir(driveC).removeRecursively();
        QDir().mkpath(packageFolder);
        // Alone.
        {
            QElapsedTimer clock;
            clock.start();
            try {
                vela::createZipExtractor()->extractAll(archive, work.filePath(QStringLiteral("alone")),
                                                       archive);
            } catch (const vela::Error &error) {
                std::fprintf(stderr, "%s\n", qPrintable(error.text()));
                return 1;
            }
            aloneMs.push_back(double(clock.nsecsElapsed()) / 1e6);
            QDir(work.filePath(QStringLiteral("alone"))).removeRecursively();
        }
        // The extractor checking the archive's digest as it reads, as the job has it do.
        {
            vela::fs::Handle handle;
            qint64 size = 0;
            if (!vela::fs::openForReading(archive, handle, &size).ok())
                return 1;
            QElapsedTimer clock;
            clock.start();
            try {
                vela::createZipExtractor()->extractFrom(handle, size, work.filePath(QStringLiteral("alone")),
                                                        archive, {}, nullptr, digest);
            } catch (const vela::Error &error) {
                std::fprintf(stderr, "%s\n", qPrintable(error.text()));
                return 1;
            }
            checkedMs.push_back(double(clock.nsecsElapsed()) / 1e6);
            QDir(work.filePath(QStringLiteral("alone"))).removeRecursively();
        }
        // Through the job, the window's thread's timer beating meanwhile.
        {
            // A copy: the job holds its package as a regular file and refuses a link there.
            if (!QFile::copy(archive, packageFolder + QStringLiteral("/castell.zip")))
                return 1;
            // On a thread of its own, as the session runs it; the timer beats on the window's thread.
            QThread worker;
            worker.start();
            QObject anchor;
            anchor.moveToThread(&worker);
            vela::InstallJob *job = nullptr;
            vela::bench::Heartbeat heartbeat;
            QEventLoop loop;
            vela::JobResult result;
            QElapsedTimer clock;
            clock.start();
            heartbeat.start();
            QMetaObject::invokeMethod(
                &anchor,
                [&] {
                    job = new vela::InstallJob(vela::planFor(vela::package(vela::PackageId::Castell)),
                                               QStringLiteral("Castell"), {platform, source});
                    QObject::connect(job, &vela::InstallJob::finished, job, [&](const vela::JobResult &r) {
                        result = r;
                        QMetaObject::invokeMethod(
                            &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
                    });
                    job->start();
                },
                Qt::QueuedConnection);
            loop.exec();
            QMetaObject::invokeMethod(
                &anchor, [&job] { delete job; }, Qt::BlockingQueuedConnection);
            worker.quit();
            worker.wait();
            const double longest = heartbeat.stopAndLongestGapMs();
            jobMs.push_back(double(clock.nsecsElapsed()) / 1e6);
            longestGap = std::max(longestGap, longest);
            if (!result.ok()) {
                std::fprintf(stderr, "job failed: %s\n", qPrintable(result.message));
                return 1;
            }
            std::printf("round %d: extractor %.1f ms, job %.1f ms, ratio %.3f, longest gap %.2f ms\n",
                        round + 1, aloneMs.back(), jobMs.back(), jobMs.back() / aloneMs.back(), longest);
            std::fflush(stdout);
        }
    }
    QDir(driveC).removeRecursively();
    const double bestAlone = *std::min_element(aloneMs.begin(), aloneMs.end());
    const double bestJob = *std::min_element(jobMs.begin(), jobMs.end());
    std::printf("extractor alone: best %.1f ms, median %.1f ms\n", bestAlone, median(aloneMs));
    std::printf("through the job: best %.1f ms, median %.1f ms\n", bestJob, median(jobMs));
    std::printf("ratio job/extractor: best %.3f, median %.3f (target <= 1.10)\n", bestJob / bestAlone,
                median(jobMs) / median(aloneMs));
    // Where the job hashes the held archive while the extractor reads it (the portable layer), the
    // slower of the two sets its time.
    std::printf("extractor checking the digest: median %.1f ms\n", median(checkedMs));
    std::printf("SHA-256 of the archive alone: %.1f ms; job / slower of extractor and hash: median %.3f\n",
                hashMs, median(jobMs) / std::max(median(aloneMs), hashMs));
    std::printf("longest window-thread gap: %.2f ms (target < 50 ms)\n", longestGap);
    return 0;
}
