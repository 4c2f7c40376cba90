#pragma once

// The database client library's C API. Its authentication-plugin header names HANDLE on Windows
// without including what declares it.
#include <QtGlobal>

#ifdef Q_OS_WIN
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include <mysql.h>
#include <mysql/plugin_auth.h>
