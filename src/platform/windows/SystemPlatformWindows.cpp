#include "WindowsPlatform.h"

namespace vela {

std::optional<WindowsVersion> runningWindowsVersion() {
    return windowsVersion();
}

std::unique_ptr<Platform> makeSystemPlatform(const Settings &) {
    return std::make_unique<WindowsPlatform>();
}

std::unique_ptr<DepotListRecord> makeSystemDepotLists() {
    return WindowsPlatform::makeDepotLists();
}

QString defaultDriveCFolder() {
    return QStringLiteral("C:/");
}

void pinLocalTimeZone() {
    // The C runtime here keeps the zone it has read; there is nothing to pin.
}

} // namespace vela
