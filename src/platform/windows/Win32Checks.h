#pragma once

// The system's state before a visit, as thin Qt-free wrappers like those of Win32Api.h. Each answers
// nullopt with the system's error code in *code when it cannot tell.

#include <optional>
#include <string>

namespace vela::win32 {

// Whether this process's token holds BUILTIN\Administrators in effect: under UAC only an elevated one.
std::optional<bool> isAdministrator(unsigned long *code);

// Whether a key exists under HKEY_LOCAL_MACHINE, in the 64-bit view on 64-bit Windows.
std::optional<bool> machineKeyExists(const std::wstring &subKey, unsigned long *code);

// Whether a value of a key under HKEY_LOCAL_MACHINE (64-bit view) holds anything: a missing key or
// value, or an empty REG_MULTI_SZ, holds nothing.
std::optional<bool> machineValueHasData(const std::wstring &subKey, const std::wstring &name,
                                        unsigned long *code);

// Whether a named mutex exists ("Global\\..."), whether or not this user may open it.
std::optional<bool> mutexExists(const std::wstring &name, unsigned long *code);

} // namespace vela::win32
