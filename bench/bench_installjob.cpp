// Unpacking through the install job against the extractor alone, and what the window's thread feels
// meanwhile.
//
//   bench_installjob [--archive ZIP] [--out DIR] [--rounds N] [--entries N] [--no-sync]
//
// Without --archive a package of N text-like entries of 1 MiB (default 300), deflated, is made in DIR
// first. Every round unpacks it three times: with the extractor called directly, once as it is and
// once checking the archive's digest as it reads it, and once through an install job whose download
// step finds the archive already in place (as a download leaves it, with its digest). The job has the
// extractor check the digest wherever the hold on the archive does not keep writers out (everywhere
// but Windows): the extractor doing that same work is the peer the job is measured against (target:
// at most 1.10x).
//
// Both sides do the same work under the same conditions: each part starts from a fresh copy of the
// archive inside the package's folder, which exists, so the unpacked tree is merged into it; each
// runs on a thread of its own while the window's thread beats a 1 ms timer; the order of the three
// parts turns from round to round. The job's time runs from its start to its destruction, so it
// includes its own steps (folders, hold, checks, removing the archive, the visit record); they are
// printed apart, as the time before and after its extractor's call.
//
// Reported: wall and CPU times (best and median), the ratios of the medians and round by round, and
// the longest gap between two beats of the timer while the job runs (target < 50 ms). Each timed part
// starts once the files of the last one are on the disk, a sync later; --no-sync skips that for a run
// that only shows the bench works.

#include "BenchSupport.h"

#include "download/ArchiveExtractor.h"
#include "download/FileSource.h"
#include "install/InstallJob.h"
#include "platform/Error.h"
#include "platform/FileSystem.h"
#include "platform/HeldFile.h"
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

#include <sys/resource.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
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
            result.digest = {vela::DigestAlgorithm::Sha256, m_sha256};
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

// The extractor the job is given, noting when its unpacking starts and ends, so that the job's own
// steps before and after it can be told from the unpacking.
class TimedExtractor : public vela::ArchiveExtractor {
public:
    TimedExtractor(const QElapsedTimer &clock, double *startMs, double *endMs)
        : m_inner(vela::createZipExtractor()), m_clock(clock), m_startMs(startMs), m_endMs(endMs) {}

    void extractFrom(const vela::fs::Handle &archive, qint64 size, const QString &outputFolder,
                     const QString &displayArchive,
                     const std::function<void(const vela::ExtractionProgress &)> &progress,
                     const std::atomic<bool> *cancel, const vela::Digest &expected) override {
        *m_startMs = double(m_clock.nsecsElapsed()) / 1e6;
        m_inner->extractFrom(archive, size, outputFolder, displayArchive, progress, cancel, expected);
        *m_endMs = double(m_clock.nsecsElapsed()) / 1e6;
    }

private:
    std::unique_ptr<vela::ArchiveExtractor> m_inner;
    const QElapsedTimer &m_clock;
    double *m_startMs;
    double *m_endMs;
};

// CPU time of the whole process so far, every thread's, user and system.
double cpuMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval &t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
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
    const bool sync = !args.contains(QStringLiteral("--no-sync"));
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
    // The extractor as the job has it: checking the digest where the hold does not keep writers out.
    const bool jobChecks = !vela::HeldFile::keepsWritersOut();
    std::vector<double> aloneMs, checkedMs, jobMs, aloneCpu, checkedCpu, jobCpu;
    // The job's steps: from its start to its extractor's call, the call, and from its end to the job's.
    std::vector<double> beforeMs, insideMs, afterMs;
    double longestGap = 0;
    // The peer unpacks as the job does: a fresh copy of the archive in the package's folder, which
    // exists and so is merged into, not renamed.
    const QString peerFolder = work.filePath(QStringLiteral("peer/Castell"));
    // Before each timed part: the last part's files go, the part's own copy of the archive is made,
    // and everything reaches the disk first, so that write-back falls on no one's time.
    const auto prepare = [&](const QString &folder) {
        QDir(driveC).removeRecursively();
        QDir(work.filePath(QStringLiteral("peer"))).removeRecursively();
        QDir().mkpath(folder);
        // A copy: the job holds its package as a regular file and refuses a link there.
        const bool copied = QFile::copy(archive, folder + QStringLiteral("/castell.zip"));
        if (sync)
            ::sync();
        return copied;
    };
    // Every part runs on a thread of its own while the window's thread beats its 1 ms timer, as the
    // session runs the job; so both sides carry the same load.
    const auto runWhileBeating = [](const std::function<void(QEventLoop &)> &begin) {
        vela::bench::Heartbeat heartbeat;
        QEventLoop loop;
        heartbeat.start();
        begin(loop);
        loop.exec();
        return heartbeat.stopAndLongestGapMs();
    };
    enum Part { Alone, Checked, Job };
    for (int round = 0; round < rounds; ++round) {
        // The order turns from round to round, so that no part always follows the same one.
        Part order[3] = {Alone, Checked, Job};
        std::rotate(order, order + round % 3, order + 3);
        for (const Part part : order) {
            if (part != Job) {
                const bool check = part == Checked;
                if (!prepare(peerFolder))
                    return 1;
                const QString copy = peerFolder + QStringLiteral("/castell.zip");
                vela::fs::Handle handle;
                qint64 size = 0;
                if (!vela::fs::openForReading(copy, handle, &size).ok())
                    return 1;
                QString failure;
                const double cpu = cpuMs();
                QElapsedTimer clock;
                clock.start();
                std::thread worker;
                runWhileBeating([&](QEventLoop &loop) {
                    worker = std::thread([&] {
                        try {
                            vela::createZipExtractor()->extractFrom(
                                handle, size, peerFolder, copy, {}, nullptr,
                                check ? vela::Digest{vela::DigestAlgorithm::Sha256, digest} : vela::Digest());
                        } catch (const vela::Error &error) {
                            failure = error.text();
                        }
                        QMetaObject::invokeMethod(
                            &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
                    });
                });
                worker.join();
                (check ? checkedMs : aloneMs).push_back(double(clock.nsecsElapsed()) / 1e6);
                (check ? checkedCpu : aloneCpu).push_back(cpuMs() - cpu);
                if (!failure.isEmpty()) {
                    std::fprintf(stderr, "%s\n", qPrintable(failure));
                    return 1;
                }
                continue;
            }
            if (!prepare(packageFolder))
                return 1;
            QThread worker;
            worker.start();
            QObject anchor;
            anchor.moveToThread(&worker);
            vela::InstallJob *job = nullptr;
            vela::JobResult result;
            const double cpu = cpuMs();
            QElapsedTimer clock;
            double unpackStart = 0, unpackEnd = 0;
            vela::JobEnvironment environment{platform, source};
            environment.makeExtractor = [&] {
                return std::make_unique<TimedExtractor>(clock, &unpackStart, &unpackEnd);
            };
            clock.start();
            const double longest = runWhileBeating([&](QEventLoop &loop) {
                QMetaObject::invokeMethod(
                    &anchor,
                    [&] {
                        job = new vela::InstallJob(vela::planFor(vela::package(vela::PackageId::Castell)),
                                                   QStringLiteral("Castell"), environment);
                        QObject::connect(job, &vela::InstallJob::finished, job,
                                         [&](const vela::JobResult &r) {
                                             result = r;
                                             QMetaObject::invokeMethod(
                                                 &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
                                         });
                        job->start();
                    },
                    Qt::QueuedConnection);
            });
            // Its end includes its destruction; the bench's own thread going is no part of it.
            QMetaObject::invokeMethod(
                &anchor, [&job] { delete job; }, Qt::BlockingQueuedConnection);
            jobMs.push_back(double(clock.nsecsElapsed()) / 1e6);
            beforeMs.push_back(unpackStart);
            insideMs.push_back(unpackEnd - unpackStart);
            afterMs.push_back(jobMs.back() - unpackEnd);
            worker.quit();
            worker.wait();
            jobCpu.push_back(cpuMs() - cpu);
            longestGap = std::max(longestGap, longest);
            if (!result.ok()) {
                std::fprintf(stderr, "job failed: %s\n", qPrintable(result.message));
                return 1;
            }
        }
        std::printf("round %d: extractor %.1f ms, checking the digest %.1f ms, job %.1f ms (%.1f before "
                    "its unpacking, %.1f in it, %.1f after); job / the extractor as the job has it %.3f\n",
                    round + 1, aloneMs.back(), checkedMs.back(), jobMs.back(), beforeMs.back(),
                    insideMs.back(), afterMs.back(), jobMs.back() / (jobChecks ? checkedMs : aloneMs).back());
        std::fflush(stdout);
    }
    QDir(driveC).removeRecursively();
    QDir(work.filePath(QStringLiteral("peer"))).removeRecursively();
    const auto best = [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); };
    std::printf("extractor alone:             best %7.1f ms, median %7.1f ms, CPU median %7.1f ms\n",
                best(aloneMs), median(aloneMs), median(aloneCpu));
    std::printf("extractor checking digest:   best %7.1f ms, median %7.1f ms, CPU median %7.1f ms\n",
                best(checkedMs), median(checkedMs), median(checkedCpu));
    std::printf("through the job:             best %7.1f ms, median %7.1f ms, CPU median %7.1f ms\n",
                best(jobMs), median(jobMs), median(jobCpu));
    std::printf("the job's steps, medians: %.1f ms before its unpacking, %.1f ms in it, %.1f ms after\n",
                median(beforeMs), median(insideMs), median(afterMs));
    std::printf("SHA-256 of the archive alone: %.1f ms\n", hashMs);
    // Round by round as well: the rows of one round run within a second of each other.
    const auto ratios = [&](const char *what, const std::vector<double> &ours,
                            const std::vector<double> &peer, const char *goal) {
        std::vector<double> perRound;
        for (size_t r = 0; r < ours.size(); ++r)
            perRound.push_back(ours[r] / peer[r]);
        std::sort(perRound.begin(), perRound.end());
        std::printf("ratio %s: best %.3f, median %.3f; round by round median %.3f, from %.3f to %.3f%s\n",
                    what, best(ours) / best(peer), median(ours) / median(peer), median(perRound),
                    perRound.front(), perRound.back(), goal);
    };
    ratios(jobChecks ? "job / extractor checking the digest, the same work"
                     : "job / extractor alone, the same work (the hold keeps writers out: no digest)",
           jobMs, jobChecks ? checkedMs : aloneMs, " (target <= 1.10)");
    ratios("job / extractor alone", jobMs, aloneMs, "");
    ratios("extractor checking the digest / extractor alone", checkedMs, aloneMs, "");
    std::printf("longest window-thread gap: %.2f ms (target < 50 ms)\n", longestGap);
    return 0;
}
