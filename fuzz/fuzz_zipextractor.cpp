// Feeds arbitrary bytes to the ZIP extractor as an archive. Beyond the sanitizers it checks that
// nothing appears outside the output folder and that a refused archive leaves the folder as it was.

#include "download/ArchiveExtractor.h"
#include "platform/Error.h"

#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

QStringList listing(const QString &root) {
    QStringList names;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        names.append(QDir(root).relativeFilePath(it.next()));
    names.sort();
    return names;
}

void check(bool condition, const char *what, const QStringList &names) {
    if (condition)
        return;
    fprintf(stderr, "%s\n", what);
    for (const QString &name : names)
        fprintf(stderr, "  %s\n", qPrintable(name));
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Deep enough that a "../" escape of a few levels still lands inside the scanned root.
    static QTemporaryDir root;
    static const QString archive = root.filePath(QStringLiteral("in.zip"));
    static const QString output = root.filePath(QStringLiteral("a/b/c/App"));
    {
        QFile file(archive);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            abort();
        file.write(reinterpret_cast<const char *>(data), qint64(size));
    }
    QDir().mkpath(output);
    QFile keep(output + QStringLiteral("/keep.txt"));
    if (!keep.open(QIODevice::WriteOnly))
        abort();
    keep.close();
    const QStringList before = listing(root.path());

    bool failed = false;
    try {
        vela::createZipExtractor(2)->extractAll(archive, output, QStringLiteral("in.zip"));
    } catch (const vela::Error &) {
        failed = true;
    }

    const QStringList after = listing(root.path());
    const QString inside = QStringLiteral("a/b/c/App/");
    for (const QString &name : after) {
        const bool expected = before.contains(name) || name.startsWith(inside);
        check(expected, "written outside the output folder:", after);
    }
    if (failed)
        check(after == before, "a refused archive changed the folder:", after);
    check(after.contains(QStringLiteral("a/b/c/App/keep.txt")), "a file of the folder was lost:", after);

    QDir(root.filePath(QStringLiteral("a"))).removeRecursively();
    return 0;
}
