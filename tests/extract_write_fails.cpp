// Exits 0 when a write that fails inside an entry, in every way an entry is written, fails the whole
// unpacking with the file's name and leaves the folder as it was. The failure is real: the process
// may write no file larger than a limit (RLIMIT_FSIZE, its signal ignored), as on a full disk.
#include "download/ArchiveExtractor.h"
#include "platform/Error.h"
#include "support/ZipBuilder.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>
#include <sys/resource.h>

namespace {

constexpr rlim_t kLimit = rlim_t(2) << 20;

// Letters in no pattern, so that deflate packs them little and the archive needs no large write of
// its own.
QByteArray letters(qsizetype size, quint32 seed) {
    QByteArray data(size, Qt::Uninitialized);
    for (char &c : data) {
        seed = seed * 1664525u + 1013904223u;
        c = char('a' + (seed >> 24) % 26);
    }
    return data;
}

struct Case {
    const char *name;
    QByteArray zip;
};

} // namespace

int main() {
    QTemporaryDir work;
    if (!work.isValid())
        return 2;
    // Written before the limit holds.
    const std::vector<Case> cases = {
        {"deflated, written by a second thread",
         vela::test::makeZip({{QStringLiteral("big.bin"), letters(12 << 20, 1)}})},
        {"stored, written by a second thread",
         vela::test::makeZip({{QStringLiteral("big.bin"), letters(12 << 20, 2)}}, false)},
        {"deflated, written as it is inflated",
         vela::test::makeZip({{QStringLiteral("big.bin"), letters(3 << 20, 3)}})},
    };
    std::vector<QString> archives;
    for (size_t i = 0; i < cases.size(); ++i) {
        archives.push_back(work.filePath(QStringLiteral("case%1.zip").arg(i)));
        QFile file(archives.back());
        if (!file.open(QIODevice::WriteOnly) || file.write(cases[i].zip) != cases[i].zip.size())
            return 2;
    }
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{kLimit, kLimit};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
        return 2;
    int failures = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const QString parent = work.filePath(QStringLiteral("out%1").arg(i));
        QDir().mkpath(parent);
        const QString output = parent + QStringLiteral("/App");
        QString text;
        try {
            vela::createZipExtractor()->extractAll(archives[i], output, archives[i]);
        } catch (const vela::Error &error) {
            text = error.text();
        }
        const QStringList left =
            QDir(parent).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        if (!text.startsWith(QStringLiteral("Unable to write file \"big.bin\": ")) || !left.isEmpty()) {
            std::fprintf(stderr, "%s: error \"%s\", left behind: %s\n", cases[i].name, qPrintable(text),
                         qPrintable(left.join(u' ')));
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
