#pragma once

#include "platform/Platform.h"

namespace vela {

// Reads the tool's own formats, then writes the six regional-settings items the applications expect
// and tells the desktop. Returns the formats read before the write: the new values reach the tool
// only from its next start. Refused writes pass silently.
FormatSettings applyRegionalSettings(Platform &platform);

// Today's date as the run-time's date-to-text conversion writes it with the given formats.
QString formatShortDate(int year, int month, int day, const FormatSettings &formats);

} // namespace vela
