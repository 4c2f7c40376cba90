/*
 * Builds two path-level calls on the per-system primitives: removeFileAt() splits off the last
 * name and removes it through a handle to its folder, and makeFoldersAt() recurses upwards to
 * create missing parents first.
 */
#include "platform/FileSystem.h"

#include <QDir>

namespace vela::fs {

Status removeFileAt(const QString &path) {
    const QString clean = QDir::cleanPath(QDir::fromNativeSeparators(path));
    const qsizetype cut = clean.lastIndexOf(QLatin1Char('/'));
    if (cut < 0 || cut == clean.size() - 1)
        return Status::isFolder();
    Handle folder;
    // Without its folder the file cannot exist either, so this counts as success.
    if (const Status opened = openFolder(clean.left(cut + 1), folder); !opened.ok())
        return opened.isMissing() ? Status() : opened;
    return removeIn(folder, clean.mid(cut + 1).toUtf8());
}

Status makeFoldersAt(const QString &path) {
    const QString clean = QDir::cleanPath(QDir::fromNativeSeparators(path));
    // The full path is tried first, so the climb happens only when a parent is missing.
    const Status made = makeFolderAt(clean);
    if (made.ok() || !made.isMissing())
        return made;
    const qsizetype cut = clean.lastIndexOf(QLatin1Char('/'));
    // Nothing above a root ("/", "C:") or a relative path's first name to make.
    if (cut <= 0 || clean.at(cut - 1) == QLatin1Char(':'))
        return made;
    if (const Status parent = makeFoldersAt(clean.left(cut)); !parent.ok())
        return parent;
    return makeFolderAt(clean);
}

} // namespace vela::fs
