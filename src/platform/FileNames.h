#pragma once

#include <QStringView>

namespace vela {

// A name Windows takes for a device in any folder: CON, PRN, AUX, NUL, COM0-COM9, LPT0-LPT9 (the
// digit may also be ¹, ² or ³), CONIN$ and CONOUT$, in any case, with any extension and with dots or
// spaces after the name ("nul.txt", "NUL .txt", "COM¹", "con..."). The folder-text check and the
// extractor both ask this one function.
bool isWindowsDeviceName(QStringView name);

} // namespace vela
