#include "SystemPlatform.h"

#include "platform/Settings.h"

#ifdef Q_OS_WIN
#include "platform/windows/WindowsPlatform.h"
#else
#include "platform/portable/PortablePlatform.h"

#include <QDir>
#endif

namespace vela {

QString unsupportedWindowsText(const WindowsVersion &version) {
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

std::optional<WindowsVersion> runningWindowsVersion() {
#ifdef Q_OS_WIN
    return windowsVersion();
#else
    return std::nullopt;
#endif
}

std::unique_ptr<Platform> makeSystemPlatform([[maybe_unused]] const Settings &settings) {
#ifdef Q_OS_WIN
    return std::make_unique<WindowsPlatform>();
#else
    QDir().mkpath(settings.driveCFolder);
    return std::make_unique<PortablePlatform>(PortablePlatform::defaultRegionalStore(),
                                              settings.driveCFolder);
#endif
}

std::unique_ptr<DepotListRecord> makeSystemDepotLists() {
#ifdef Q_OS_WIN
    return WindowsPlatform::makeDepotLists();
#else
    return PortablePlatform::makeDepotLists(PortablePlatform::defaultDepotListStore());
#endif
}

} // namespace vela
