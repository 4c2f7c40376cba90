#pragma once

// The database client library's C API. Its authentication-plugin header names HANDLE on Windows
// without including what declares it.
#include <QtGlobal>

#ifdef Q_OS_WIN
#include "platform/windows/WindowsHeaders.h"
#endif

#include <mysql.h>
#include <mysql/plugin_auth.h>
