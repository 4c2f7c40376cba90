#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace vela {

// A path of the Windows form by its drive: the letter (upper case) and the names below its root.
struct DrivePath {
    QChar letter;
    QStringList names;
};

// Stands a folder of this machine in for drive C. Paths of the Windows form map into it; as on
// Windows, a component matches an existing entry whatever its case, doubled separators count once,
// and ".." never climbs above the drive root.
class DriveMap {
public:
    explicit DriveMap(QString rootFolder);

    const QString &root() const { return m_root; }

    // "C:\Castell\castell.zip" -> "<root>/Castell/castell.zip"; empty for a path not on drive C.
    QString map(const QString &windowsPath) const;

    // The names of a path on drive C as Windows reads it: "/" and "\" separate, doubled separators
    // count once, "." is dropped and ".." removes the name before it but never climbs above the root.
    // Nothing for a path on another drive or without one.
    static std::optional<QStringList> driveCNames(const QString &windowsPath);
    // The same for a path on any drive ("D:\\Data"); nothing for one without a drive letter.
    static std::optional<DrivePath> driveNames(const QString &windowsPath);

private:
    QString m_root;
};

} // namespace vela
