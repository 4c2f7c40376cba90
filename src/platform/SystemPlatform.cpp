/*
 * Decides whether a Windows version is recent enough and, if not, builds the message that names
 * the version found.
 */
#include "SystemPlatform.h"

namespace vela {

QString unsupportedWindowsText(const WindowsVersion &version) {
    // Major counts first, then minor, then service pack: 6.0 SP2 and plain 6.1 are refused, while
    // 6.1 SP1, 6.2 and 10.0 pass.
    const bool supported = version.major > 6 || (version.major == 6 && version.minor > 1) ||
                           (version.major == 6 && version.minor == 1 && version.servicePack >= 1);
    if (supported)
        return {};
    QString shown = QStringLiteral("%1.%2").arg(version.major).arg(version.minor);
    if (version.servicePack > 0)
        shown += QStringLiteral(" SP%1").arg(version.servicePack);
    return QStringLiteral("Install Vela radi na Windows 7 sa servisnim paketom 1 (SP1) i novijim "
                          "verzijama: Windows 8, 8.1, 10 i 11.\n\nNa ovom računaru je Windows %1. "
                          "Instalirajte Windows 7 SP1 ili noviji Windows, pa pokrenite program ponovo.")
        .arg(shown);
}

} // namespace vela
