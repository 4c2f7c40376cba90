/*
 * Gathers the visit log, the installers' logs and four generated texts as entries in memory, packs
 * them with libzip and writes the archive as a new file into the install root. A source that
 * cannot be read costs only its own entry: the reason goes into result.missing, and the summary is
 * composed after the last read so that it can list them. A failure to pack or to write ends the
 * work with result.problem set and ok still false.
 */
#include "install/SupportBundle.h"

#include "install/VisitLog.h"
#include "platform/FileSystem.h"

#include <QDir>
#include <QFile>
#include <QSettings>

#include <zip.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace vela {

namespace {

// One file of the archive. libzip borrows bytes instead of copying them, so an entry must stay
// alive and unchanged until zip_close() has run.
struct Entry {
    QString name;
    QByteArray bytes;
};

// Reads a regular file whole, never through a link at its name (it could hand over a file only
// administrators may read), or says why not.
std::optional<QByteArray> readWhole(const QString &path, QString *why) {
    fs::Handle handle;
    qint64 size = 0;
    // Two refusals get a wording of their own, a link and something that is not a file; any other
    // failure passes on the system's reason.
    if (const fs::Status status = fs::openRegular(path, QIODevice::ReadOnly, handle, &size); !status.ok()) {
        *why = status.code() == fs::Status::link().code() || status.code() == fs::Status::notFile().code()
                   ? QStringLiteral("veza ili nešto drugo umesto obične datoteke")
                   : status.reason();
        return std::nullopt;
    }
    QFile file;
    if (!fs::adoptInto(handle, file, QIODevice::ReadOnly)) {
        *why = file.errorString();
        return std::nullopt;
    }
    // readAll() also returns what it got before a failure, so the error is asked for separately; a
    // log cut short would otherwise pass as a whole one.
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        *why = file.errorString();
        return std::nullopt;
    }
    return bytes;
}

// The entries as a ZIP, built in memory; nothing when libzip refuses.
std::optional<QByteArray> zipOf(const QList<Entry> &entries, QString *why) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!buffer) {
        *why = QString::fromUtf8(zip_error_strerror(&error));
        zip_error_fini(&error);
        return std::nullopt;
    }
    zip_source_keep(buffer); // it outlives the archive, to be read back
    zip_t *archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (!archive) {
        *why = QString::fromUtf8(zip_error_strerror(&error));
        zip_error_fini(&error);
        zip_source_free(buffer);
        return std::nullopt;
    }
    zip_error_fini(&error);
    for (const Entry &e : entries) {
        // The last argument, 0, leaves the bytes with the caller: libzip neither copies nor frees
        // them.
        zip_source_t *data = zip_source_buffer(archive, e.bytes.constData(), zip_uint64_t(e.bytes.size()), 0);
        if (!data || zip_file_add(archive, e.name.toUtf8().constData(), data,
                                  ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
            *why = QString::fromUtf8(zip_strerror(archive));
            // zip_file_add() takes the source over only when it succeeds, so after a failure it is
            // still ours to free; a null one does no harm.
            zip_source_free(data);
            // Discarding drops the archive's own hold on the buffer, the next line the one kept
            // above.
            zip_discard(archive);
            zip_source_free(buffer);
            return std::nullopt;
        }
    }
    // The entries' bytes are read here, while they are still there.
    if (zip_close(archive) < 0) {
        *why = QString::fromUtf8(zip_strerror(archive));
        // A failed zip_close() leaves the archive open, so it still has to be discarded; a
        // successful one has freed it already.
        zip_discard(archive);
        zip_source_free(buffer);
        return std::nullopt;
    }
    QByteArray out;
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_source_stat(buffer, &stat) == 0 && zip_source_open(buffer) == 0) {
        out.resize(qsizetype(stat.size));
        const zip_int64_t got = zip_source_read(buffer, out.data(), stat.size);
        zip_source_close(buffer);
        // A short read counts as a failure. Emptiness can stand for every failure here, since even
        // the smallest ZIP holds a 22-byte end record.
        if (got != zip_int64_t(stat.size))
            out.clear();
    }
    zip_source_free(buffer);
    if (out.isEmpty()) {
        *why = QStringLiteral("ZIP se ne može sastaviti");
        return std::nullopt;
    }
    return out;
}

// Each line gets its CRLF, the last one too: "a" and "b" give "a\r\nb\r\n". An empty list gives no
// bytes at all, not a lone line break.
QByteArray lines(const QStringList &list) {
    return list.isEmpty() ? QByteArray()
                          : (list.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n")).toUtf8();
}

} // namespace

// A time of 14:07:09 ends the name in "-140709.zip". Two bundles within one second get the same
// name, and the second is then refused when its file is created.
QString supportBundleName(const QDateTime &when) {
    return QStringLiteral("vela-podrska-%1.zip").arg(when.toString(QStringLiteral("yyyyMMdd-HHmmss")));
}

SupportBundleResult writeSupportBundle(const SupportBundleInput &input) {
    SupportBundleResult result;
    QList<Entry> entries;
    QStringList present;

    // Shared by the reads and by zipOf(); it means something only right after one of them has
    // failed.
    QString why;
    const QString visitLog = QDir(input.root).filePath(kVisitLogName);
    if (const std::optional<QByteArray> bytes = readWhole(visitLog, &why)) {
        entries.append({kVisitLogName, *bytes});
        present << kVisitLogName;
    } else {
        result.missing << QStringLiteral("%1: %2").arg(kVisitLogName, why);
    }

    const QString logs = QDir(input.root).filePath(QStringLiteral("logs"));
    QList<QByteArray> msiLogs;
    fs::Handle logsFolder;
    // A logs folder that cannot be opened or listed is treated like an empty one: the bundle is
    // still made, with one line under missing.
    if (fs::openFolder(logs, logsFolder, fs::FolderAccess::Read).ok()) {
        // Only folders are left out here. Anything else named *.log goes on to readWhole(), so
        // what that refuses is listed as missing instead of vanishing silently.
        for (const QByteArray &name : fs::namesIn(logsFolder).value_or(QList<QByteArray>()))
            if (QString::fromUtf8(name).endsWith(QLatin1String(".log"), Qt::CaseInsensitive) &&
                fs::kindAt(logs + QLatin1Char('/') + QString::fromUtf8(name)) != fs::Kind::Folder)
                msiLogs.append(name);
        // Byte order, so that archive and summary do not depend on the order in which the folder
        // lists its names.
        std::sort(msiLogs.begin(), msiLogs.end());
    }
    if (msiLogs.isEmpty())
        result.missing
            << QStringLiteral("logs\\*.log: nijedan dnevnik instalacije u %1logs\\").arg(input.rootShown);
    for (const QByteArray &log : std::as_const(msiLogs)) {
        const QString name = QStringLiteral("logs/") + QString::fromUtf8(log);
        if (const std::optional<QByteArray> bytes =
                readWhole(logs + QLatin1Char('/') + QString::fromUtf8(log), &why)) {
            entries.append({name, *bytes});
            present << name;
        } else {
            result.missing << QStringLiteral("%1: %2").arg(name, why);
        }
    }

    // No findings still give a file with a sentence in it, so a reader can tell that case from a
    // file that was lost.
    entries.append({QStringLiteral("provere.txt"), input.findings.isEmpty()
                                                       ? QByteArray("Provere pre posete nisu dale nalaz.\r\n")
                                                       : lines(input.findings)});
    present << QStringLiteral("provere.txt");
    entries.append({QStringLiteral("verzije.txt"),
                    lines({QStringLiteral("Alat: Install Vela %1").arg(input.toolVersion),
                           QStringLiteral("Windows: %1").arg(input.windowsVersion),
                           QStringLiteral("Napravljeno: %1").arg(input.now.toString(Qt::ISODate))})});
    present << QStringLiteral("verzije.txt");
    QStringList settings;
    // The password's line stays, with nothing after the equals sign, so a reader sees that the
    // setting is stored but not its value. The key matches in upper or lower case.
    for (const auto &[key, value] : input.settings)
        settings << key + QLatin1Char('=') +
                        (key.compare(QLatin1String("DatabasePassword"), Qt::CaseInsensitive) == 0 ? QString()
                                                                                                  : value);
    entries.append({QStringLiteral("podesavanja.txt"),
                    settings.isEmpty()
                        ? QByteArray("Nijedno podešavanje nije zadato; važe podrazumevana.\r\n")
                        : lines(settings)});
    present << QStringLiteral("podesavanja.txt");

    QStringList summary{QStringLiteral("Paket za podršku, %1").arg(input.now.toString(Qt::ISODate)),
                        QStringLiteral("Fascikla: %1").arg(input.rootShown), QString(),
                        QStringLiteral("U paketu:")};
    for (const QString &p : std::as_const(present))
        summary << QStringLiteral("  ") + p;
    summary << QString() << QStringLiteral("Nedostaje:");
    if (result.missing.isEmpty())
        summary << QStringLiteral("  ništa");
    for (const QString &m : std::as_const(result.missing))
        summary << QStringLiteral("  ") + m;
    // Built last, because it needs the final lists, but put first in the archive. It does not list
    // itself.
    entries.prepend({QStringLiteral("sadrzaj.txt"), lines(summary)});

    // The archive is complete in memory before anything is created on disk, so a failure to pack
    // leaves no file behind.
    const std::optional<QByteArray> zip = zipOf(entries, &why);
    if (!zip) {
        result.problem = why;
        return result;
    }
    const QString name = supportBundleName(input.now);
    // Set before the file exists, so both paths are filled in after a later failure too; ok alone
    // tells whether there is a bundle.
    result.file = QDir(input.root).filePath(name);
    result.fileShown = input.rootShown + name;
    fs::Handle root;
    // The file is created, and after a failed write removed, through this one folder handle, so
    // both steps act in the same folder.
    if (!fs::makeFoldersAt(input.root).ok() || !fs::openFolder(input.root, root).ok()) {
        result.problem = QStringLiteral("fascikla %1 ne može da se napravi").arg(input.rootShown);
        return result;
    }
    // A new file only: never through a link or over a file put at its name.
    fs::Handle out;
    if (const fs::Status created = fs::createFile(root, name.toUtf8(), out); !created.ok()) {
        result.problem = created.reason();
        return result;
    }
    fs::Status written = fs::writeAll(out, zip->constData(), zip->size());
    // The close runs in either case, since it may be what reports a failed write. Its status
    // counts only when the write itself went well, so the first failure is the one told.
    if (const fs::Status closed = out.close(); written.ok())
        written = closed;
    if (!written.ok()) {
        // Ours, and cut short: it goes, so that no half bundle is sent.
        result.problem = written.reason();
        (void)fs::removeIn(root, name.toUtf8());
        return result;
    }
    result.ok = true;
    return result;
}

// The text starts with a line break because it is meant to follow earlier text. ok is asked first:
// a bundle that failed may have missing entries as well, and then only the problem matters.
QString supportBundleLine(const SupportBundleResult &result) {
    if (!result.ok)
        return QStringLiteral("\r\n- Paket za podršku nije napravljen: %1").arg(result.problem);
    if (result.missing.isEmpty())
        return QStringLiteral("\r\n- Paket za podršku: %1").arg(result.fileShown);
    return QStringLiteral(
               "\r\n- Paket za podršku: %1 (nije moglo da se pročita: %2; spisak je u sadrzaj.txt)")
        .arg(result.fileShown)
        .arg(result.missing.size());
}

// VELA_VERSION has to be a string literal, as QStringLiteral builds the text at compile time.
QString toolVersionText() {
    return QStringLiteral(VELA_VERSION);
}

// Values come out as stored, DatabasePassword included; it is writeSupportBundle() that blanks it.
QList<QPair<QString, QString>> settingsForBundle(const QString &organization, const QString &application) {
    QSettings store(organization, application);
    QList<QPair<QString, QString>> settings;
    for (const QString &key : store.allKeys()) {
        const QVariant value = store.value(key);
        // A list is joined by hand, "a" and "b" to "a,b", because QVariant::toString() gives an
        // empty text for a list of several strings.
        settings.append({key, value.userType() == QMetaType::QStringList
                                  ? value.toStringList().join(QLatin1Char(','))
                                  : value.toString()});
    }
    return settings;
}

} // namespace vela
