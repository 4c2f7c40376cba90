#include "DriveMap.h"

#include <QDir>
#include <QFileInfo>

namespace vela {

DriveMap::DriveMap(QString rootFolder) : m_root(QDir::cleanPath(QDir(rootFolder).absolutePath())) {}

namespace {

// The entry of folder whose name equals name without regard to case; the exact name wins.
QString matchEntry(const QString &folder, const QString &name) {
    QDir dir(folder);
    if (dir.exists(name))
        return name;
    const QStringList entries = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        if (entry.compare(name, Qt::CaseInsensitive) == 0)
            return entry;
    }
    return name;
}

} // namespace

QString DriveMap::map(const QString &windowsPath) const {
    if (windowsPath.size() < 2 || windowsPath.at(1) != QLatin1Char(':') ||
        windowsPath.at(0).toUpper() != QLatin1Char('C'))
        return {};

    QString rest = windowsPath.mid(2);
    rest.replace(QLatin1Char('/'), QLatin1Char('\\'));
    const QStringList parts = rest.split(QLatin1Char('\\'), Qt::SkipEmptyParts);

    QStringList resolved;
    for (const QString &part : parts) {
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            if (!resolved.isEmpty())
                resolved.removeLast();
            continue;
        }
        const QString parent = resolved.isEmpty() ? m_root : m_root + QLatin1Char('/') + resolved.join(QLatin1Char('/'));
        resolved.append(matchEntry(parent, part));
    }
    if (resolved.isEmpty())
        return m_root;
    return m_root + QLatin1Char('/') + resolved.join(QLatin1Char('/'));
}

} // namespace vela
