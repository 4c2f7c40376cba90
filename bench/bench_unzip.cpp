// Unpacking speed and memory of our extractor against `unzip -o -q`, `bsdtar
// -xf` and `7z x`.
//
//   bench_unzip <zip> <outdir>          one archive; each tool unpacks into
//                                       <outdir>-<tool>
//   bench_unzip --generate <dir>        makes the standard archives in <dir>
//                                       (kept for later runs) and measures
//                                       all of them
//   bench_unzip --generate <dir> --small  the same with small archives and one
//                                       run, to show that it runs; its ratios
//                                       judge nothing
//
// BENCH_UNZIP_RUNS=n runs every tool n times (default 5); BENCH_UNZIP_ONLY=word
// measures only the archives whose file name holds it ("big"); BENCH_UNZIP_THREADS=n
// sets our worker count (default: one per processor the process may use).
// BENCH_UNZIP_WIN32=<bench_unzip.exe> adds the Windows build of our extractor,
// run under 32-bit Wine (BENCH_UNZIP_WINE, default /usr/lib/wine/wine) on the
// same archives, and its ratio against ours. Every run is a whole process
// started into a fresh, empty folder, under GNU time for its CPU time and peak
// resident memory; the tools take turns, so that a busy moment of the machine
// does not fall on one of them only. Figures: best and median wall time, the
// median CPU time (user + system), the highest peak memory, and ours/peer of
// the medians. The big archive's one entry is also unpacked by ISA-L's own
// `igzip -d` (Debian's isal), from a gzip file around the same deflate stream:
// with ISA-L inflating for us too, that shows what our reading and writing add.

#include "download/ArchiveExtractor.h"
#include "download/Inflater.h"
#include "platform/Error.h"
#include "platform/Processors.h"
#include "platform/SystemPlatform.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

// The Windows build is only the child that unpacks; the measuring side runs here.
#ifndef BENCH_UNZIP_CHILD_ONLY
#include <unistd.h>
#endif

namespace {

#ifndef BENCH_UNZIP_CHILD_ONLY

// Text-like data: words from a skewed vocabulary, so deflate gets roughly 3:1,
// not a trivial ratio.
class Words {
public:
    explicit Words(quint64 seed) : m_state(seed | 1) {
        for (int i = 0; i < 4096; ++i) {
            QByteArray word;
            const int length = 2 + int(next() % 9);
            for (int c = 0; c < length; ++c)
                word.append(char('a' + next() % 26));
            m_vocabulary.push_back(word);
        }
    }

    void fill(QByteArray *out, qint64 size) {
        out->clear();
        out->reserve(size + 16);
        int column = 0;
        while (out->size() < size) {
            // Squaring skews the choice towards the start of the vocabulary.
            const quint64 r = next() % 4096;
            const QByteArray &word = m_vocabulary[size_t(r * r / 4096)];
            out->append(word);
            column += int(word.size()) + 1;
            if (column > 70) {
                out->append('\n');
                column = 0;
            } else {
                out->append(' ');
            }
        }
        out->truncate(size);
    }

private:
    quint64 next() {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 7;
        m_state ^= m_state << 17;
        return m_state;
    }

    quint64 m_state;
    std::vector<QByteArray> m_vocabulary;
};

bool addBuffer(zip_t *zip, const QByteArray &name, const QByteArray &data, bool stored) {
    void *copy = malloc(size_t(std::max<qsizetype>(data.size(), 1)));
    memcpy(copy, data.constData(), size_t(data.size()));
    zip_source_t *source = zip_source_buffer(zip, copy, zip_uint64_t(data.size()), 1);
    if (!source)
        return false;
    const zip_int64_t index = zip_file_add(zip, name.constData(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        zip_source_free(source);
        return false;
    }
    return zip_set_file_compression(zip, zip_uint64_t(index), stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0) == 0;
}

bool makeBig(const QString &zipPath, const QString &work, int mebibytes) {
    const QString dataPath = work + QStringLiteral("/big.txt");
    {
        QFile data(dataPath);
        if (!data.open(QIODevice::WriteOnly))
            return false;
        Words words(42);
        QByteArray chunk;
        for (int i = 0; i < mebibytes; ++i) {
            words.fill(&chunk, 1 << 20);
            data.write(chunk);
        }
    }
    int error = 0;
    zip_t *zip = zip_open(QFile::encodeName(zipPath).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!zip)
        return false;
    zip_source_t *source = zip_source_file(zip, QFile::encodeName(dataPath).constData(), 0, -1);
    if (!source || zip_file_add(zip, "big.txt", source, 0) < 0)
        return false;
    const bool ok = zip_close(zip) == 0;
    QFile::remove(dataPath);
    return ok;
}

// `folders` folders of 10 subfolders of 100 files each, 100 bytes to 8 KiB a file.
bool makeMany(const QString &zipPath, bool stored, int folders) {
    int error = 0;
    zip_t *zip = zip_open(QFile::encodeName(zipPath).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!zip)
        return false;
    Words words(7);
    QByteArray data;
    int n = 0;
    for (int a = 0; a < folders; ++a) {
        for (int b = 0; b < 10; ++b) {
            for (int c = 0; c < 100; ++c, ++n) {
                words.fill(&data, 100 + (n * 7919) % 8092);
                const QByteArray name = "dir" + QByteArray::number(a) + "/sub" + QByteArray::number(b) +
                                        "/file" + QByteArray::number(c) + ".txt";
                if (!addBuffer(zip, name, data, stored))
                    return false;
            }
        }
    }
    return zip_close(zip) == 0;
}

// The deflate stream of the archive's first entry, as it is, inside a gzip file's header and trailer.
bool makeGzipOfFirstEntry(const QString &zipPath, const QString &gzipPath) {
    int error = 0;
    zip_t *zip = zip_open(QFile::encodeName(zipPath).constData(), ZIP_RDONLY, &error);
    if (!zip)
        return false;
    zip_stat_t st;
    zip_file_t *entry = nullptr;
    bool ok = zip_stat_index(zip, 0, 0, &st) == 0 && st.comp_method == ZIP_CM_DEFLATE &&
              (entry = zip_fopen_index(zip, 0, ZIP_FL_COMPRESSED)) != nullptr;
    QFile out(gzipPath);
    ok = ok && out.open(QIODevice::WriteOnly | QIODevice::Truncate);
    // Deflate, no flags, no time, no extra flags, Unix.
    ok = ok && out.write(QByteArray::fromHex("1f8b0800000000000003")) == 10;
    QByteArray piece(1 << 20, Qt::Uninitialized);
    for (zip_int64_t n = 0; ok && (n = zip_fread(entry, piece.data(), zip_uint64_t(piece.size()))) != 0;)
        ok = n > 0 && out.write(piece.constData(), n) == n;
    const auto little = [](quint32 value) {
        QByteArray bytes(4, Qt::Uninitialized);
        for (int i = 0; i < 4; ++i)
            bytes[i] = char(value >> (8 * i));
        return bytes;
    };
    ok = ok && out.write(little(st.crc) + little(quint32(st.size))) == 8;
    if (entry)
        zip_fclose(entry);
    zip_discard(zip);
    return out.flush() && ok;
}

struct Tool {
    const char *name;
    QString program;
    std::function<QStringList(const QString &zip, const QString &out)> arguments;
    bool peer = true;
};

// A path as a program under Wine sees it: drive Z is the root.
QString winePath(const QString &path) {
    return QStringLiteral("Z:") + QDir::toNativeSeparators(path).replace(u'/', u'\\');
}

std::vector<Tool> tools() {
    std::vector<Tool> all = {
        {"ours", QCoreApplication::applicationFilePath(),
         [](const QString &zip, const QString &out) {
             return QStringList{QStringLiteral("--child"), zip, out};
         },
         false},
        {"unzip", QStringLiteral("unzip"),
         [](const QString &zip, const QString &out) {
             return QStringList{QStringLiteral("-o"), QStringLiteral("-q"), zip, QStringLiteral("-d"), out};
         }},
        {"bsdtar", QStringLiteral("bsdtar"),
         [](const QString &zip, const QString &out) {
             return QStringList{QStringLiteral("-xf"), zip, QStringLiteral("-C"), out};
         }},
        {"7z", QStringLiteral("7z"),
         [](const QString &zip, const QString &out) {
             return QStringList{QStringLiteral("x"),     QStringLiteral("-y"),       QStringLiteral("-bso0"),
                                QStringLiteral("-bsp0"), QStringLiteral("-o") + out, zip};
         }},
    };
    const QString win32 = qEnvironmentVariable("BENCH_UNZIP_WIN32");
    if (!win32.isEmpty()) {
        const QString wine = qEnvironmentVariable("BENCH_UNZIP_WINE", QStringLiteral("/usr/lib/wine/wine"));
        all.push_back({"win32", wine,
                       [win32](const QString &zip, const QString &out) {
                           return QStringList{winePath(QFileInfo(win32).absoluteFilePath()),
                                              QStringLiteral("--child"), winePath(zip), winePath(out)};
                       },
                       false});
    }
    return all;
}

struct Run {
    double wallMs = 0;
    double cpuMs = 0;
    long rssKb = 0;
};

// Whether each run waits for the machine's dirty pages first, so that one tool's writes do not land on
// the next one's time; a short run to show that the bench works skips the wait, which on a busy disk
// takes longer than all of its runs.
bool settle = true;

void clear(const QString &path) {
    QDir(path).removeRecursively();
    if (settle)
        sync();
}

Run runOnce(const Tool &tool, const QString &zip, const QString &out) {
    clear(out);
    QDir().mkpath(out);
    const QString stats = out + QStringLiteral(".time");
    QProcess process;
    QElapsedTimer timer;
    timer.start();
    process.start(QStringLiteral("/usr/bin/time"),
                  QStringList{QStringLiteral("-f"), QStringLiteral("%U %S %M"), QStringLiteral("-o"), stats,
                              tool.program} +
                      tool.arguments(zip, out));
    process.waitForFinished(-1);
    Run run;
    run.wallMs = double(timer.nsecsElapsed()) / 1e6;
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        fprintf(stderr, "%s failed: %s\n", tool.name, process.readAllStandardError().constData());
        exit(1);
    }
    QFile file(stats);
    file.open(QIODevice::ReadOnly);
    const QList<QByteArray> fields = file.readAll().trimmed().split('\n').last().split(' ');
    file.remove();
    if (fields.size() != 3) {
        fprintf(stderr, "no figures from /usr/bin/time for %s\n", tool.name);
        exit(1);
    }
    run.cpuMs = (fields[0].toDouble() + fields[1].toDouble()) * 1000;
    run.rssKb = fields[2].toLong();
    return run;
}

struct Figures {
    double bestMs, medianMs, cpuMs;
    long rssKb;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Within this of igzip -d on the same deflate stream.
constexpr double kIgzipTarget = 1.05;

// Returns false when a target is missed; target <= 0 judges nothing. With gzip, the same deflate
// stream as the archive's one entry, igzip -d unpacks that too, in the same turns.
bool measure(const char *name, const QString &zip, const QString &out, double target, int defaultRuns = 5,
             const QString &gzip = {}) {
    const int runs = std::max(1, qEnvironmentVariableIsSet("BENCH_UNZIP_RUNS")
                                     ? qEnvironmentVariableIntValue("BENCH_UNZIP_RUNS")
                                     : defaultRuns);
    std::vector<Tool> all = tools();
    if (!gzip.isEmpty()) {
        all.push_back({"igzip", QStringLiteral("igzip"),
                       [gzip](const QString &, const QString &folder) {
                           return QStringList{QStringLiteral("-d"),
                                              QStringLiteral("-f"),
                                              QStringLiteral("-q"),
                                              QStringLiteral("-o"),
                                              folder + QStringLiteral("/big.txt"),
                                              gzip};
                       },
                       false});
    }
    std::vector<std::vector<Run>> samples(all.size());
    for (int r = 0; r < runs; ++r) {
        for (size_t t = 0; t < all.size(); ++t)
            samples[t].push_back(runOnce(all[t], zip, out + QLatin1Char('-') + QLatin1String(all[t].name)));
    }
    for (size_t t = 0; t < all.size(); ++t)
        clear(out + QLatin1Char('-') + QLatin1String(all[t].name));

    std::vector<Figures> figures;
    for (const std::vector<Run> &runsOfTool : samples) {
        std::vector<double> wall, cpu;
        long rss = 0;
        for (const Run &run : runsOfTool) {
            wall.push_back(run.wallMs);
            cpu.push_back(run.cpuMs);
            rss = std::max(rss, run.rssKb);
        }
        figures.push_back({*std::min_element(wall.begin(), wall.end()), median(wall), median(cpu), rss});
    }
    printf("\n== %s  (inflater %s, %d runs, %d usable processors)\n", name, vela::Inflater::name(), runs,
           vela::usableProcessors());
    printf("%-8s %10s %10s %10s %10s %12s\n", "tool", "best ms", "median ms", "CPU ms", "peak MiB",
           "ours/tool");
    double fastest = 1e18;
    double leastCpu = 1e18;
    for (size_t t = 0; t < all.size(); ++t) {
        const Figures &f = figures[t];
        printf("%-8s %10.0f %10.0f %10.0f %10.1f", all[t].name, f.bestMs, f.medianMs, f.cpuMs,
               double(f.rssKb) / 1024);
        if (t > 0)
            printf(" %11.2fx", figures[0].medianMs / f.medianMs);
        if (all[t].peer) {
            fastest = std::min(fastest, f.medianMs);
            leastCpu = std::min(leastCpu, f.cpuMs);
        }
        printf("\n");
    }
    // Round by round as well: the tools of one round run within seconds of each other, so a slow
    // spell of the machine weighs on all of them.
    const auto perRound = [&](const std::function<double(size_t)> &peerMs) {
        std::vector<double> ratios;
        for (size_t r = 0; r < size_t(runs); ++r)
            ratios.push_back(samples[0][r].wallMs / peerMs(r));
        std::sort(ratios.begin(), ratios.end());
        return QStringLiteral("round by round median %1x, from %2x to %3x")
            .arg(median(ratios), 0, 'f', 2)
            .arg(ratios.front(), 0, 'f', 2)
            .arg(ratios.back(), 0, 'f', 2);
    };
    const double ratio = figures[0].medianMs / fastest;
    bool met = target <= 0 || (ratio <= target && figures[0].rssKb < 32 * 1024);
    printf("ours / fastest peer: %.2fx (target <= %.2fx), CPU %.2fx, peak %.1f "
           "MiB (target < 32)%s\n",
           ratio, target, figures[0].cpuMs / leastCpu, double(figures[0].rssKb) / 1024,
           met ? "" : "  MISSED");
    printf("  ours / the fastest peer of each round: %s\n", qPrintable(perRound([&](size_t r) {
               double least = 1e18;
               for (size_t t = 0; t < all.size(); ++t)
                   if (all[t].peer)
                       least = std::min(least, samples[t][r].wallMs);
               return least;
           })));
    for (size_t t = 1; t < all.size(); ++t) {
        if (all[t].peer)
            continue;
        if (all[t].name == std::string_view("igzip")) {
            const double igzip = figures[0].medianMs / figures[t].medianMs;
            const bool close = target <= 0 || igzip <= kIgzipTarget;
            printf("ours / igzip -d, the same deflate stream: %.2fx wall (target <= %.2fx), CPU %.2fx%s\n",
                   igzip, kIgzipTarget, figures[0].cpuMs / figures[t].cpuMs, close ? "" : "  MISSED");
            printf("  ours / igzip -d: %s\n",
                   qPrintable(perRound([&](size_t r) { return samples[t][r].wallMs; })));
            printf("  igzip -d / fastest peer: %.2fx (ISA-L's own pace against the peers)\n",
                   figures[t].medianMs / fastest);
            met = met && close;
            continue;
        }
        printf("%s / ours: %.2fx wall, %.2fx CPU; %s / fastest peer: %.2fx\n", all[t].name,
               figures[t].medianMs / figures[0].medianMs, figures[t].cpuMs / figures[0].cpuMs, all[t].name,
               figures[t].medianMs / fastest);
    }
    fflush(stdout);
    return met;
}
#endif

int child(const QString &zip, const QString &out) {
    try {
        vela::createZipExtractor(qEnvironmentVariableIntValue("BENCH_UNZIP_THREADS"))
            ->extractAll(zip, out, zip);
    } catch (const vela::Error &error) {
        fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    vela::pinLocalTimeZone();
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 4 && args[1] == QStringLiteral("--child"))
        return child(args[2], args[3]);
#ifndef BENCH_UNZIP_CHILD_ONLY
    const bool small = args.size() == 4 && args[3] == QStringLiteral("--small");
    settle = !small;
    if ((args.size() == 3 || small) &&
        (args[1] == QStringLiteral("--generate") || args[1] == QStringLiteral("--standard"))) {
        const QString dir = QFileInfo(args[2]).absoluteFilePath();
        QDir().mkpath(dir);
        struct Case {
            const char *name;
            QString zip;
            double target;
            std::function<bool()> make;
            QString gzip = {}; // the same deflate stream for igzip, made from the archive
        };
        // The small set has names of its own, so that neither is taken for the other.
        const QString prefix = small ? QStringLiteral("/small-") : QStringLiteral("/");
        const QString big = dir + prefix + QStringLiteral("big-deflated.zip");
        const QString many = dir + prefix + QStringLiteral("many-deflated.zip");
        const QString stored = dir + prefix + QStringLiteral("many-stored.zip");
        const int bigMiB = small ? 2 : 300;
        const int folders = small ? 1 : 20;
        const std::vector<Case> cases = {
            {small ? "2 MiB deflated" : "300 MiB deflated", big, 0.45,
             [&] { return makeBig(big, dir, bigMiB); }, dir + prefix + QStringLiteral("big-deflated.gz")},
            {small ? "1000 files deflated" : "20000 files deflated", many, 0.30,
             [&] { return makeMany(many, false, folders); }},
            {small ? "1000 files stored" : "20000 files stored", stored, 0.35,
             [&] { return makeMany(stored, true, folders); }},
        };
        bool allMet = true;
        const QString only = qEnvironmentVariable("BENCH_UNZIP_ONLY");
        for (const Case &c : cases) {
            if (!only.isEmpty() && !QFileInfo(c.zip).fileName().contains(only))
                continue;
            if (!QFileInfo::exists(c.zip) && !c.make()) {
                fprintf(stderr, "cannot generate %s\n", qPrintable(c.zip));
                return 1;
            }
            // Made afresh from the archive at hand, which may be one kept from an earlier run.
            if (!c.gzip.isEmpty() && !makeGzipOfFirstEntry(c.zip, c.gzip)) {
                fprintf(stderr, "cannot make %s\n", qPrintable(c.gzip));
                return 1;
            }
            allMet = measure(c.name, c.zip, dir + QStringLiteral("/out"), small ? 0 : c.target, small ? 1 : 5,
                             c.gzip) &&
                     allMet;
        }
        return allMet ? 0 : 3;
    }
    if (args.size() == 3) {
        return measure(qPrintable(QFileInfo(args[1]).fileName()), QFileInfo(args[1]).absoluteFilePath(),
                       QFileInfo(args[2]).absoluteFilePath(), 1.0)
                   ? 0
                   : 3;
    }
#endif
    fprintf(stderr, "usage: bench_unzip <zip> <outdir> | bench_unzip --generate <dir> [--small]\n");
    return 2;
}
