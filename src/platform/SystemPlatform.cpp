#include "SystemPlatform.h"

#include "platform/Settings.h"

#ifdef Q_OS_WIN
#include "platform/windows/WindowsPlatform.h"
#else
#include "platform/portable/PortablePlatform.h"

#include <QDir>
#endif

namespace vela {

std::unique_ptr<Platform> makeSystemPlatform([[maybe_unused]] const Settings &settings) {
#ifdef Q_OS_WIN
    return std::make_unique<WindowsPlatform>();
#else
    QDir().mkpath(settings.driveCFolder);
    return std::make_unique<PortablePlatform>(PortablePlatform::defaultRegionalStore(),
                                              settings.driveCFolder);
#endif
}

} // namespace vela
