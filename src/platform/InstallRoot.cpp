#include "InstallRoot.h"

#include "DriveMap.h"
#include "Error.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#ifdef Q_OS_WIN
#include "windows/Win32Api.h"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vela {

bool createProtectedFolder(const QString &path, QString *error) {
#ifdef Q_OS_WIN
    unsigned long code = 0;
    if (win32::createProtectedFolder(path.toStdWString(), &code))
        return true;
    if (error)
        *error = QStringLiteral("Folder %1 ne može da se napravi: %2")
                     .arg(path, QString::fromStdWString(win32::errorText(code)));
    return false;
#else
    if (QDir().mkdir(path) &&
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                        QFileDevice::ReadGroup | QFileDevice::ExeGroup |
                                        QFileDevice::ReadOther | QFileDevice::ExeOther))
        return true;
    if (error)
        *error = QStringLiteral("Folder %1 ne može da se napravi.").arg(path);
    return false;
#endif
}

OwnPlaces ownPlaces(const QString &root) {
    const std::optional<QStringList> names = DriveMap::driveCNames(root);
    if (names && names->isEmpty())
        return {QString::fromUtf16(kToolFolder), true};
    return {root, false};
}

QString placeOf(const QString &root, const QString &tail, const QString &installersName) {
    const QString first = tail.section(QLatin1Char('\\'), 0, 0, QString::SectionSkipEmpty);
    if (ownPlaces(root).separate && first.compare(installersName, Qt::CaseInsensitive) == 0)
        return QString::fromUtf16(kToolFolder) + tail;
    return root + tail;
}

QList<TreeFolder> wayTo(const std::function<QString(const QString &)> &nativePath, const QString &folder,
                        int adminOnly) {
    const QStringList names = DriveMap::driveCNames(folder).value_or(QStringList());
    QList<TreeFolder> way;
    QString shown = QStringLiteral("C:\\");
    for (qsizetype i = 0; i < names.size(); ++i) {
        shown += names.at(i) + QLatin1Char('\\');
        way.append({nativePath(shown), shown, i >= names.size() - adminOnly});
    }
    return way;
}

namespace {

// Held as a real folder, made first when missing: a link or a junction is refused, never followed.
fs::Handle holdOne(const TreeFolder &folder, const QString &path) {
    if (fs::kindAt(path) == fs::Kind::Missing) {
        QString error;
        if (folder.adminOnly) {
            createProtectedFolder(path, &error);
        } else if (const fs::Status status = fs::makeFolderAt(path); !status.ok()) {
            error = QStringLiteral("Folder %1 ne može da se napravi: %2").arg(folder.shown, status.reason());
        }
        // Whatever has come meanwhile is judged below like anything found there.
        if (!error.isEmpty() && fs::kindAt(path) == fs::Kind::Missing)
            throw Error(error);
    }
    fs::Handle handle;
    const fs::Status status = fs::holdFolder(path, handle);
    if (status.code() == fs::Status::link().code())
        throw Error(QStringLiteral("Folder %1 nije pravi folder, već link ka drugom mestu. Program ne "
                                   "upisuje kroz linkove: uklonite link pa pokušajte ponovo. Ništa nije "
                                   "preuzeto.")
                        .arg(folder.shown));
    if (!status.ok())
        throw Error(QStringLiteral("Folder %1 ne može da se otvori: %2").arg(folder.shown, status.reason()));
    return handle;
}

// Its owner and its rights both leave it to administrators. Asked of the held folder, which on
// Windows nobody can move away meanwhile.
bool onlyAdministratorsMayChange(const QString &path, const fs::Handle &held) {
#ifdef Q_OS_WIN
    Q_UNUSED(held)
    return win32::writableByOthers(path.toStdWString()) == false;
#else
    Q_UNUSED(path)
    struct stat st;
    return fstat(int(held.native()), &st) == 0 && S_ISDIR(st.st_mode) &&
           (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
#endif
}

} // namespace

std::vector<fs::Handle> holdInstallFolders(const QList<TreeFolder> &way, QStringList *notes) {
    std::vector<fs::Handle> held;
    for (const TreeFolder &folder : way) {
        const QString path = QDir::cleanPath(folder.path);
        fs::Handle handle = holdOne(folder, path);
        // Made before by someone else, or by an older version as any folder: whatever lies in it
        // may have been put there by anyone, and an installer loads what lies beside it. It is
        // moved aside whole, and the installers go into a new folder.
        if (folder.adminOnly && !onlyAdministratorsMayChange(path, handle)) {
            handle.reset();
            const QString aside = path + QStringLiteral(".stari-") +
                                  QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
            if (!QDir().rename(path, aside))
                throw Error(QStringLiteral("Folder %1 mogu da menjaju i drugi korisnici, a ne može da se "
                                           "premesti. Program odatle ne pokreće instalacije: premestite ili "
                                           "obrišite taj folder pa pokušajte ponovo. Ništa nije preuzeto.")
                                .arg(folder.shown));
            handle = holdOne(folder, path);
            if (!onlyAdministratorsMayChange(path, handle))
                throw Error(QStringLiteral("Folder %1 ne može da se zaštiti od izmena drugih korisnika. "
                                           "Program odatle ne pokreće instalacije. Ništa nije preuzeto.")
                                .arg(folder.shown));
            if (notes)
                notes->append(
                    QStringLiteral("Folder %1 su mogli da menjaju i drugi korisnici: premešten je u "
                                   "%2, a instalacije se preuzimaju u nov folder koji menjaju samo "
                                   "administratori.")
                        .arg(folder.shown, QDir::toNativeSeparators(aside)));
        }
        held.push_back(std::move(handle));
    }
    return held;
}

} // namespace vela
