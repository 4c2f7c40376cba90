#pragma once

#include "platform/Platform.h"

#include <memory>

namespace vela {

struct Settings;

// The platform of the machine the tool runs on: Windows itself, or elsewhere the stand-in, with drive C
// in the settings' folder and the regional settings in the user's configuration folder.
std::unique_ptr<Platform> makeSystemPlatform(const Settings &settings);

} // namespace vela
