// Unpacking speed and memory of our extractor against `unzip -o -q`.
//
//   bench_unzip <zip> <outdir>          one archive; ours into <outdir>, unzip into <outdir>-unzip
//   bench_unzip --generate <dir>        makes the standard archives in <dir> (kept for later runs)
//                                       and measures all of them
//
// BENCH_UNZIP_THREADS=n sets our worker count (default: one per core).
// Both output folders are removed before every run. Our extraction runs in a child process of its
// own so that its peak resident memory (VmHWM) is not mixed with the generator's or the parent's.

#include "download/ArchiveExtractor.h"
#include "platform/Error.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kRepeats = 3;

struct Sample {
    double ms = 0;
    long maxRssKb = 0;
};

// Text-like data: words from a skewed vocabulary, so deflate gets roughly 3:1, not a trivial ratio.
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

bool makeBig(const QString &zipPath, const QString &work) {
    const QString dataPath = work + QStringLiteral("/big.txt");
    {
        QFile data(dataPath);
        if (!data.open(QIODevice::WriteOnly))
            return false;
        Words words(42);
        QByteArray chunk;
        for (int i = 0; i < 300; ++i) {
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

// 20 folders of 10 subfolders of 100 files, 100 bytes to 8 KiB each.
bool makeMany(const QString &zipPath, bool stored) {
    int error = 0;
    zip_t *zip = zip_open(QFile::encodeName(zipPath).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!zip)
        return false;
    Words words(7);
    QByteArray data;
    int n = 0;
    for (int a = 0; a < 20; ++a) {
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

Sample runOurs(const QString &zip, const QString &out) {
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child"), zip, out});
    child.waitForFinished(-1);
    Sample sample;
    const QList<QByteArray> fields = child.readAllStandardOutput().trimmed().split(' ');
    if (child.exitCode() != 0 || fields.size() != 2) {
        fprintf(stderr, "extraction failed: %s\n", child.readAllStandardError().constData());
        exit(1);
    }
    sample.ms = fields[0].toDouble();
    sample.maxRssKb = fields[1].toLong();
    return sample;
}

double runUnzip(const QString &zip, const QString &out) {
    QDir().mkpath(out);
    QProcess unzip;
    QElapsedTimer timer;
    timer.start();
    unzip.start(QStringLiteral("unzip"),
                {QStringLiteral("-o"), QStringLiteral("-q"), zip, QStringLiteral("-d"), out});
    unzip.waitForFinished(-1);
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    if (unzip.exitCode() != 0) {
        fprintf(stderr, "unzip failed: %s\n", unzip.readAllStandardError().constData());
        exit(1);
    }
    return ms;
}

void clear(const QString &path) {
    QDir(path).removeRecursively();
    sync();
}

struct Result {
    double ours, unzip;
    long rssKb;
};

Result measure(const QString &zip, const QString &out) {
    const QString unzipOut = out + QStringLiteral("-unzip");
    Result result{1e18, 1e18, 0};
    for (int i = 0; i < kRepeats; ++i) {
        clear(out);
        const Sample ours = runOurs(zip, out);
        result.ours = std::min(result.ours, ours.ms);
        result.rssKb = std::max(result.rssKb, ours.maxRssKb);
        clear(unzipOut);
        result.unzip = std::min(result.unzip, runUnzip(zip, unzipOut));
    }
    clear(out);
    clear(unzipOut);
    return result;
}

void print(const char *name, const Result &r, double target) {
    printf("%-22s ours %8.1f ms  unzip %8.1f ms  ratio %.2fx (target <= %.2fx)  peak RSS %.1f MiB%s\n", name,
           r.ours, r.unzip, r.ours / r.unzip, target, double(r.rssKb) / 1024.0,
           r.ours / r.unzip <= target && r.rssKb < 32 * 1024 ? "" : "  MISSED");
    fflush(stdout);
}

int child(const QString &zip, const QString &out) {
    QElapsedTimer timer;
    timer.start();
    try {
        vela::createZipExtractor(qEnvironmentVariableIntValue("BENCH_UNZIP_THREADS"))
            ->extractAll(zip, out, zip);
    } catch (const vela::Error &error) {
        fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    // getrusage would report the parent's peak: it survives the exec that started us.
    long peakKb = 0;
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("VmHWM:"))
                peakKb = line.mid(6).trimmed().split(' ').value(0).toLong();
        }
    }
    printf("%.1f %ld\n", ms, peakKb);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    vela::pinLocalTimeZone();
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 4 && args[1] == QStringLiteral("--child"))
        return child(args[2], args[3]);
    if (args.size() == 3 &&
        (args[1] == QStringLiteral("--generate") || args[1] == QStringLiteral("--standard"))) {
        const QString dir = QFileInfo(args[2]).absoluteFilePath();
        QDir().mkpath(dir);
        struct Case {
            const char *name;
            QString zip;
            double target;
            std::function<bool()> make;
        };
        const QString big = dir + QStringLiteral("/big-deflated.zip");
        const QString many = dir + QStringLiteral("/many-deflated.zip");
        const QString stored = dir + QStringLiteral("/many-stored.zip");
        const std::vector<Case> cases = {
            {"300 MiB deflated", big, 0.75, [&] { return makeBig(big, dir); }},
            {"20000 files deflated", many, 0.5, [&] { return makeMany(many, false); }},
            {"20000 files stored", stored, 0.3, [&] { return makeMany(stored, true); }},
        };
        for (const Case &c : cases) {
            if (!QFileInfo::exists(c.zip) && !c.make()) {
                fprintf(stderr, "cannot generate %s\n", qPrintable(c.zip));
                return 1;
            }
            print(c.name, measure(c.zip, dir + QStringLiteral("/out")), c.target);
        }
        return 0;
    }
    if (args.size() == 3) {
        print(qPrintable(QFileInfo(args[1]).fileName()),
              measure(QFileInfo(args[1]).absoluteFilePath(), args[2]), 1.0);
        return 0;
    }
    fprintf(stderr, "usage: bench_unzip <zip> <outdir> | bench_unzip --generate <dir>\n");
    return 2;
}
