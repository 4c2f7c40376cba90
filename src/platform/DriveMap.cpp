/*
 * Translates Windows paths into paths below the folder that stands in for drive C. Parsing works
 * on text alone: driveNames() splits a path into its letter and clean names, and driveCNames()
 * keeps the result only for C. map() then walks those names from the root and lets matchEntry()
 * pick the on-disk spelling of each.
 */
#include "DriveMap.h"

#include "FileSystem.h"

#include <QDir>

namespace vela {

// Made absolute once, so a later change of the working directory does not move the root.
DriveMap::DriveMap(QString rootFolder) : m_root(QDir::cleanPath(QDir(rootFolder).absolutePath())) {}

namespace {

// The entry of folder whose name equals name without regard to case; the exact name wins. Read from
// the listing, since on a file system that ignores case an existence check accepts any spelling.
QString matchEntry(const QString &folder, const QString &name) {
    fs::Handle handle;
    if (!fs::openFolder(folder, handle, fs::FolderAccess::Read).ok())
        return name;
    const std::optional<QList<QByteArray>> entries = fs::namesIn(handle);
    if (!entries)
        return name;
    const QByteArray exact = name.toUtf8();
    if (entries->contains(exact))
        return name;
    for (const QByteArray &entry : *entries) {
        const QString text = QString::fromUtf8(entry);
        if (text.compare(name, Qt::CaseInsensitive) == 0)
            return text;
    }
    return name;
}

} // namespace

std::optional<QStringList> DriveMap::driveCNames(const QString &windowsPath) {
    std::optional<DrivePath> path = driveNames(windowsPath);
    if (!path || path->letter != QLatin1Char('C'))
        return std::nullopt;
    return std::move(path->names);
}

std::optional<DrivePath> DriveMap::driveNames(const QString &windowsPath) {
    if (windowsPath.size() < 2 || windowsPath.at(1) != QLatin1Char(':'))
        return std::nullopt;
    const QChar letter = windowsPath.at(0).toUpper();
    if (letter < QLatin1Char('A') || letter > QLatin1Char('Z'))
        return std::nullopt;
    QString rest = windowsPath.mid(2);
    rest.replace(QLatin1Char('/'), QLatin1Char('\\'));
    QStringList names;
    for (const QString &part : rest.split(QLatin1Char('\\'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            // With nothing left to remove, ".." is ignored: "C:\a\..\..\b" adds a, removes it,
            // skips the second ".." and ends as just b.
            if (!names.isEmpty())
                names.removeLast();
            continue;
        }
        names.append(part);
    }
    return DrivePath{letter, names};
}

QString DriveMap::map(const QString &windowsPath) const {
    const std::optional<QStringList> names = driveCNames(windowsPath);
    if (!names)
        return {};
    QString path = m_root;
    // Each name is looked up in the path matched so far, so the order matters. Once a folder is
    // missing, the names below it keep the caller's spelling.
    for (const QString &name : *names)
        path += QLatin1Char('/') + matchEntry(path, name);
    return path;
}

} // namespace vela
