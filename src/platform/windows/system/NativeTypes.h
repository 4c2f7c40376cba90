#pragma once

// The system's own types (HANDLE and the like) that some libraries' headers name without including
// what declares them.
#include "platform/windows/WindowsHeaders.h"
