#include "Publisher.h"

#include "depot/SignedList.h"
#include "tools/Checksums.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace vela {

namespace {

bool writeFile(const QString &path, const QByteArray &bytes, QString *problem) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        *problem = QStringLiteral("Datoteka %1 se ne može upisati: %2")
                       .arg(QDir::toNativeSeparators(path), file.errorString());
        return false;
    }
    return true;
}

PublishResult sign(const QString &folder, const minisign::SecretKey &key, const QByteArray &trustedComment,
                   qint64 signedAt, bool checkDigests) {
    PublishResult result;
    const QString listFile = folder + kListPath;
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
        if (!QFileInfo(local).isFile()) {
            result.problem =
                QStringLiteral("Spisak navodi datoteku %1 koje nema u folderu %2. Spisak nije potpisan.")
                    .arg(path, QDir::toNativeSeparators(folder));
            return result;
        }
        const auto size = list.sizeFor(path);
        if (checkDigests &&
            ((size && *size != QFileInfo(local).size()) || sha256OfFile(local) != list.expectedFor(path))) {
            result.problem =
                QStringLiteral("Datoteka %1 se ne slaže sa spiskom (SHA-256). Spisak nije potpisan.")
                    .arg(path);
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
    if (!QFileInfo(folder).isDir()) {
        result.problem = QStringLiteral("Folder %1 ne postoji.").arg(QDir::toNativeSeparators(folder));
        return result;
    }
    QStringList paths;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = QDir(folder).relativeFilePath(it.next());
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
        const auto digest = sha256OfFile(folder + path);
        if (!digest) {
            result.problem = QStringLiteral("Datoteka %1 se ne može pročitati.").arg(path);
            return result;
        }
        // The size lets a job stop a file that runs longer than the one published.
        text += "#size " + QByteArray::number(QFileInfo(folder + path).size()) + ' ' + path.toUtf8() + '\n' +
                *digest + "  " + path.toUtf8() + '\n';
    }
    QDir(folder).mkpath(QFileInfo(folder + kListPath).path());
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
