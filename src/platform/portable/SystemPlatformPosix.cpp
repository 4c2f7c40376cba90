/*
 * Supplies the portable versions of the system factories and defaults, with PortablePlatform
 * behind both the platform and the depot lists.
 */
#include "PortablePlatform.h"

#include "platform/Settings.h"
#include "platform/SystemPlatform.h"

#include <QFileInfo>
#include <QStandardPaths>

namespace vela {

std::optional<WindowsVersion> runningWindowsVersion() {
    return std::nullopt;
}

std::unique_ptr<Platform> makeSystemPlatform(const Settings &settings) {
    return std::make_unique<PortablePlatform>(PortablePlatform::defaultRegionalStore(),
                                              settings.driveCFolder);
}

std::unique_ptr<DepotListRecord> makeSystemDepotLists() {
    return PortablePlatform::makeDepotLists(PortablePlatform::defaultDepotListStore());
}

QString defaultDriveCFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/VelaInstall/drive_c");
}

// A TZ already set is left alone. The leading colon makes the C library read the rest as a file
// name. The environment belongs to the whole process, so call this before other threads start.
void pinLocalTimeZone() {
    // Only where the zone comes from that file.
    if (!qEnvironmentVariableIsSet("TZ") && QFileInfo::exists(QStringLiteral("/etc/localtime")))
        qputenv("TZ", QByteArrayLiteral(":/etc/localtime"));
}

} // namespace vela
