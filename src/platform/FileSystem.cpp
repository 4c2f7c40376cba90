#include "platform/FileSystem.h"

#include <QDir>

namespace vela::fs {

Status removeFileAt(const QString &path) {
    const QString clean = QDir::cleanPath(QDir::fromNativeSeparators(path));
    const qsizetype cut = clean.lastIndexOf(QLatin1Char('/'));
    if (cut < 0 || cut == clean.size() - 1)
        return Status::isFolder();
    Handle folder;
    if (const Status opened = openFolder(clean.left(cut + 1), folder); !opened.ok())
        return opened.isMissing() ? Status() : opened;
    return removeIn(folder, clean.mid(cut + 1).toUtf8());
}

} // namespace vela::fs
