#pragma once

// The database client library's C API. Its authentication-plugin header names HANDLE on Windows
// without including what declares it; the system's NativeTypes.h (CMake picks its folder) does.
#include "NativeTypes.h"

#include <mysql.h>
#include <mysql/plugin_auth.h>
