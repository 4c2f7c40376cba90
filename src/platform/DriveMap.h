#pragma once

#include <QString>

namespace vela {

// Stands a folder of this machine in for drive C. Paths of the Windows form map into it; as on
// Windows, a component matches an existing entry whatever its case, doubled separators count once,
// and ".." never climbs above the drive root.
class DriveMap {
public:
    explicit DriveMap(QString rootFolder);

    const QString &root() const { return m_root; }

    // "C:\Castell\castell.zip" -> "<root>/Castell/castell.zip"; empty for a path not on drive C.
    QString map(const QString &windowsPath) const;

private:
    QString m_root;
};

} // namespace vela
