#pragma once

#include <QSettings>
#include <QSysInfo>

namespace vela::test {

// Wine keeps only the Unix mode of a folder's DACL and reports its Unix user as owner, so checks of
// who may write to a folder mean nothing there; the rest of the Windows build runs as on Windows.
inline bool underWine() {
    return QSysInfo::kernelType() == QLatin1String("winnt") &&
           !QSettings(QStringLiteral("HKEY_CURRENT_USER\\Software\\Wine"), QSettings::NativeFormat)
                .childGroups()
                .isEmpty();
}

} // namespace vela::test
