/*
 * Decides where records and installers go for an install root, and prepares the folders that lead
 * there. ownPlaces() and placeOf() choose between the root and the tool's own folder, and wayTo()
 * breaks a folder into the steps that holdInstallFolders() then walks from the top down. The
 * handles it returns must be kept for as long as the checked way has to stay in place.
 */
#include "InstallRoot.h"

#include "DriveMap.h"
#include "Error.h"

#include <QDateTime>
#include <QDir>

namespace vela {

OwnPlaces ownPlaces(const QString &root) {
    const std::optional<QStringList> names = DriveMap::driveCNames(root);
    // An empty list means that root is the drive itself. With one or more names, or with no list
    // at all, root stays in use as given.
    if (names && names->isEmpty())
        return {toolFolder().path, true, toolFolder().defaultsNote};
    return {root, false, {}};
}

QString placeOf(const QString &root, const QString &tail, const QString &installersName) {
    // Skipping empty sections lets a leading backslash pass: "\tools\x.exe" and "tools\x.exe" both
    // give "tools". Only this first name decides, whatever its case.
    const QString first = tail.section(QLatin1Char('\\'), 0, 0, QString::SectionSkipEmpty);
    if (ownPlaces(root).separate && first.compare(installersName, Qt::CaseInsensitive) == 0)
        return toolFolder().path + tail;
    // The parts are joined as they stand, so root has to end in a backslash.
    return root + tail;
}

QList<TreeFolder> wayTo(const std::function<QString(const QString &)> &nativePath, const QString &folder,
                        int adminOnly) {
    const std::optional<DrivePath> drive = DriveMap::driveNames(folder);
    // Without a drive there are no names, so the way comes back empty and nothing is mapped.
    const QStringList names = drive ? drive->names : QStringList();
    QList<TreeFolder> way;
    QString shown = (drive ? drive->letter : QLatin1Char('C')) + QStringLiteral(":\\");
    for (qsizetype i = 0; i < names.size(); ++i) {
        shown += names.at(i) + QLatin1Char('\\');
        // For "C:\Castell\tools\" with adminOnly 1 there are two names: index 0 is below 2 - 1, so
        // "C:\Castell\" stays ordinary, and index 1 marks "C:\Castell\tools\" for administrators.
        // The drive's root is never an entry of its own.
        way.append({nativePath(shown), shown, i >= names.size() - adminOnly});
    }
    return way;
}

std::optional<QString> toolFolderBeneath(const QString &programData) {
    const std::optional<DrivePath> drive = DriveMap::driveNames(programData);
    if (!drive)
        return std::nullopt;
    // Built again from the names, so the result has one separator after each name whether or not
    // programData ended in one.
    QString path = drive->letter + QStringLiteral(":\\");
    for (const QString &name : drive->names)
        path += name + QLatin1Char('\\');
    return path + QStringLiteral("VelaInstall\\");
}

namespace {

// Renames the folder at path to aside, beside it, through the file layer (which waits for a holder).
bool moveAside(const QString &path, const QString &aside) {
    // Splits "C:/Castell/tools" at index 10 into the parent "C:/Castell/" and the name "tools".
    // The same cut serves aside, which must therefore lie in the same parent; a path without '/'
    // is refused.
    const qsizetype cut = path.lastIndexOf(QLatin1Char('/'));
    fs::Handle parent;
    if (cut < 0 || !fs::openFolder(path.left(cut + 1), parent).ok())
        return false;
    return fs::renameNew(parent, path.mid(cut + 1).toUtf8(), parent, aside.mid(cut + 1).toUtf8()).ok();
}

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
    // A link is told apart from other failures by its code, because the user has to do something
    // different about it.
    if (status.code() == fs::Status::link().code())
        throw Error(QStringLiteral("Folder %1 nije pravi folder, već link ka drugom mestu. Program ne "
                                   "upisuje kroz linkove: uklonite link pa pokušajte ponovo. Ništa nije "
                                   "preuzeto.")
                        .arg(folder.shown));
    if (!status.ok())
        throw Error(QStringLiteral("Folder %1 ne može da se otvori: %2").arg(folder.shown, status.reason()));
    return handle;
}

} // namespace

std::vector<fs::Handle> holdInstallFolders(const QList<TreeFolder> &way, QStringList *notes) {
    std::vector<fs::Handle> held;
    for (const TreeFolder &folder : way) {
        // cleanPath() drops the trailing separator. With it left on, the suffix for the aside name
        // would land inside the folder, and moveAside() would cut out an empty name.
        const QString path = QDir::cleanPath(folder.path);
        fs::Handle handle = holdOne(folder, path);
        // Made before by someone else, or by an older version as any folder: whatever lies in it
        // may have been put there by anyone, and an installer loads what lies beside it. It is
        // moved aside whole, and the installers go into a new folder.
        if (folder.adminOnly && !onlyAdministratorsMayChange(path, handle)) {
            // The folder's own handle has to go first: while it is held, Windows lets nobody
            // rename the folder, this program included. The folders above it stay held in the
            // meantime.
            handle.reset();
            const QString aside = path + QStringLiteral(".stari-") +
                                  QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
            if (!moveAside(path, aside))
                throw Error(QStringLiteral("Folder %1 mogu da menjaju i drugi korisnici, a ne može da se "
                                           "premesti. Program odatle ne pokreće instalacije: premestite ili "
                                           "obrišite taj folder pa pokušajte ponovo. Ništa nije preuzeto.")
                                .arg(folder.shown));
            handle = holdOne(folder, path);
            // Checked again because holdOne() also accepts a folder that someone else put there
            // after the move. A second failure throws, so a folder is moved aside at most once per
            // walk.
            if (!onlyAdministratorsMayChange(path, handle))
                throw Error(QStringLiteral("Folder %1 ne može da se zaštiti od izmena drugih korisnika. "
                                           "Program odatle ne pokreće instalacije. Ništa nije preuzeto.")
                                .arg(folder.shown));
            // Noted only once the new folder has passed, so the line never announces a replacement
            // that failed.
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
