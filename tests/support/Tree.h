#pragma once

#include <QDir>
#include <QDirIterator>
#include <QStringList>

namespace vela::test {

// Every file and folder below root, hidden ones too, relative and sorted.
inline QStringList treeOf(const QString &root) {
    QStringList out;
    QDirIterator it(root, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(root).relativeFilePath(it.next());
    out.sort();
    return out;
}

} // namespace vela::test
