#pragma once

#include "platform/Platform.h"

#include <QString>
#include <QtGlobal>

#include <memory>
#include <optional>

namespace vela {

struct Settings;

struct WindowsVersion {
    quint32 major = 0;
    quint32 minor = 0;
    quint32 servicePack = 0;
};

// The version of the Windows this runs on, as the system itself gives it; nothing elsewhere.
std::optional<WindowsVersion> runningWindowsVersion();

// Empty when the tool runs on VERSION (Windows 7 SP1 and later); else the box that says it does not.
QString unsupportedWindowsText(const WindowsVersion &version);

// The platform of the machine the tool runs on: Windows itself, or elsewhere the stand-in, with drive C
// in the settings' folder and the regional settings in the user's configuration folder.
std::unique_ptr<Platform> makeSystemPlatform(const Settings &settings);

// This machine's record of the signed depot lists it has accepted (Platform::depotLists()), for a
// program that needs nothing else of the platform.
std::unique_ptr<DepotListRecord> makeSystemDepotLists();

// The folder that stands for drive C when the settings name none: C:\ itself on Windows.
QString defaultDriveCFolder();

// libzip converts every header's DOS time with mktime(), and glibc's mktime re-reads /etc/localtime for
// each call while TZ is unset: three stat calls per entry, a fifth of the time for archives of small
// files. Naming the same zone explicitly makes glibc keep what it loaded. Changes the environment, so
// call it at start, before any thread runs.
void pinLocalTimeZone();

} // namespace vela
