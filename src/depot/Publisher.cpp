#include "Publisher.h"

#include "depot/SignedList.h"
#include "platform/FileSystem.h"
#include "tools/Checksums.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace vela {

namespace {

// Written beside its place and put there in one step, through the file layer: a scanner holding the
// old file is waited for, and a link at the name is replaced, never written through.
bool writeFile(const QString &path, const QByteArray &bytes, QString *problem) {
    const QString shown = QDir::toNativeSeparators(path);
    const QFileInfo place(path);
    const QByteArray name = place.fileName().toUtf8();
    fs::Handle folder;
    fs::Handle file;
    QByteArray temporary;
    fs::Status status = fs::makeFoldersAt(place.path());
    if (status.ok())
        status = fs::openFolder(place.path(), folder);
    if (status.ok())
        status = fs::createUniqueFile(folder, '.' + name + ".novi-", file, &temporary);
    if (status.ok()) {
        status = fs::writeAll(file, bytes.constData(), bytes.size());
        if (const fs::Status closed = file.close(); status.ok())
            status = closed;
        if (status.ok())
            status = fs::replaceIn(folder, temporary, name);
        if (!status.ok())
            (void)fs::removeIn(folder, temporary);
    }
    if (!status.ok()) {
        *problem = QStringLiteral("Datoteka %1 se ne može upisati: %2").arg(shown, status.reason());
        return false;
    }
    return true;
}

QString linkInDepot(const QString &path) {
    return QStringLiteral(
               "U depou je veza %1; depo iz foldera ne predaje ništa kroz vezu, a preko servera bi "
               "predao datoteku van depoa. Zamenite je pravom datotekom. Spisak nije potpisan.")
        .arg(QDir::toNativeSeparators(path));
}

// The files below folder ('/'-separated, relative), walked without following a link; the first link met
// is a problem.
bool filesBelow(const QString &folder, const QString &relative, QStringList *files, QString *problem) {
    fs::Handle handle;
    std::optional<QList<QByteArray>> names;
    if (fs::openFolder(folder + relative, handle, fs::FolderAccess::Read).ok())
        names = fs::namesIn(handle);
    if (!names) {
        *problem = QStringLiteral("Folder %1 se ne može pročitati.")
                       .arg(QDir::toNativeSeparators(folder + relative));
        return false;
    }
    for (const QByteArray &name : *names) {
        const QString path = relative + QString::fromUtf8(name);
        switch (fs::kindAt(folder + path)) {
        case fs::Kind::Link:
            *problem = linkInDepot(folder + path);
            return false;
        case fs::Kind::Folder:
            if (!filesBelow(folder, path + QLatin1Char('/'), files, problem))
                return false;
            break;
        case fs::Kind::File:
            files->append(path);
            break;
        case fs::Kind::Missing: // gone meanwhile
            break;
        }
    }
    return true;
}

PublishResult sign(const QString &folder, const minisign::SecretKey &key, const QByteArray &trustedComment,
                   qint64 signedAt, bool checkDigests) {
    PublishResult result;
    const QString listFile = folder + kListPath;
    // The office's own depot folder on its own machine, read where it is.
    QFile file(listFile);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxListSize) {
        result.problem =
            QStringLiteral("Spisak %1 ne postoji ili je prevelik.").arg(QDir::toNativeSeparators(listFile));
        return result;
    }
    const QByteArray text = file.readAll();
    const ChecksumList list = ChecksumList::parse(text);
    if (const QString problem = strictListProblem(list); !problem.isEmpty()) {
        result.problem = problem + QStringLiteral(" Spisak nije potpisan.");
        return result;
    }
    result.files = list.paths();
    for (const QString &path : std::as_const(result.files)) {
        const QString local = folder + path;
        const fs::Kind kind = fs::kindAt(local);
        if (kind == fs::Kind::Link) {
            result.problem = linkInDepot(local);
            return result;
        }
        if (kind != fs::Kind::File) {
            result.problem =
                QStringLiteral("Spisak navodi datoteku %1 koje nema u folderu %2. Spisak nije potpisan.")
                    .arg(path, QDir::toNativeSeparators(folder));
            return result;
        }
        const auto size = list.sizeFor(path);
        // Read where it is: the office's own files on its own machine, no link among them (above).
        if (!checkDigests)
            continue;
        // Both digests: a job checks only one of them, whichever the list gives for it.
        const std::optional<FileDigests> digests = digestsOfFile(local);
        const auto blake2b = list.blake2bFor(path);
        QString differs;
        if (size && *size != QFileInfo(local).size())
            differs = QStringLiteral("veličina");
        else if (!digests || digests->sha256 != list.sha256For(path))
            differs = QStringLiteral("SHA-256");
        else if (blake2b && digests->blake2b != *blake2b)
            differs = QStringLiteral("BLAKE2b");
        if (!differs.isEmpty()) {
            result.problem = QStringLiteral("Datoteka %1 se ne slaže sa spiskom (%2). Spisak nije potpisan.")
                                 .arg(path, differs);
            return result;
        }
    }
    const QByteArray comment =
        datedComment(signedAt, trustedComment.isEmpty() ? defaultTrustedComment(signedAt, result.files.size())
                                                        : trustedComment);
    if (!writeFile(folder + kSignaturePath, key.sign(text, comment), &result.problem))
        return result;
    result.ok = true;
    return result;
}

QString withSlash(const QString &folder) {
    const QString absolute = QDir(folder).absolutePath();
    return absolute.endsWith(QLatin1Char('/')) ? absolute : absolute + QLatin1Char('/');
}

} // namespace

PublishResult publishDepot(const QString &depotFolder, const minisign::SecretKey &key,
                           const QByteArray &trustedComment, qint64 signedAt) {
    PublishResult result;
    const QString folder = withSlash(depotFolder);
    // The depot folder itself is the office's choice, a link to it included.
    if (!QFileInfo(folder).isDir()) {
        result.problem = QStringLiteral("Folder %1 ne postoji.").arg(QDir::toNativeSeparators(folder));
        return result;
    }
    QStringList found;
    if (!filesBelow(folder, QString(), &found, &result.problem))
        return result;
    QStringList paths;
    for (const QString &path : std::as_const(found)) {
        if (path == kListPath || path == kSignaturePath)
            continue;
        // sha256sum would escape these; no depot needs them, and a URL path cannot hold them anyway.
        if (path.contains(QLatin1Char('\n')) || path.contains(QLatin1Char('\r')) ||
            path.contains(QLatin1Char('\\'))) {
            result.problem = QStringLiteral("Naziv datoteke %1 sadrži nedozvoljen znak.").arg(path);
            return result;
        }
        paths << path;
    }
    paths.sort();
    QByteArray text;
    for (const QString &path : std::as_const(paths)) {
        const auto digests = digestsOfFile(folder + path);
        if (!digests) {
            result.problem = QStringLiteral("Datoteka %1 se ne može pročitati.").arg(path);
            return result;
        }
        // The size lets a job stop a file that runs longer than the one published; a job checks the
        // BLAKE2b, older tools and sha256sum the SHA-256, both from the one read above. (The office's
        // own files, read where they are.)
        const QByteArray name = path.toUtf8();
        text += "#size " + QByteArray::number(QFileInfo(folder + path).size()) + ' ' + name + '\n' +
                "#blake2b " + digests->blake2b + ' ' + name + '\n' + digests->sha256 + "  " + name + '\n';
    }
    if (!writeFile(folder + kListPath, text, &result.problem))
        return result;
    // The list was made from these very files just now; only that they are still there is checked.
    return sign(folder, key, trustedComment, signedAt, false);
}

PublishResult signDepotList(const QString &depotFolder, const minisign::SecretKey &key,
                            const QByteArray &trustedComment, qint64 signedAt) {
    return sign(withSlash(depotFolder), key, trustedComment, signedAt, true);
}

QByteArray defaultTrustedComment(qint64 signedAt, qsizetype fileCount) {
    return QStringLiteral("Vela depo, potpisan %1 UTC, %2 datoteka")
        .arg(QDateTime::fromSecsSinceEpoch(signedAt, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd HH:mm")))
        .arg(fileCount)
        .toUtf8();
}

} // namespace vela
