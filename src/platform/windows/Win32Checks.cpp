#include "Win32Checks.h"

#include "platform/windows/WindowsHeaders.h"

namespace vela::win32 {

namespace {

// A 32-bit program on 64-bit Windows would otherwise read SOFTWARE's 32-bit copy, where Windows
// keeps none of these.
constexpr REGSAM kQuery = KEY_QUERY_VALUE | KEY_WOW64_64KEY;

std::optional<bool> unknown(unsigned long *code, unsigned long error) {
    if (code)
        *code = error;
    return std::nullopt;
}

} // namespace

std::optional<bool> isAdministrator(unsigned long *code) {
    SID_IDENTIFIER_AUTHORITY authority = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    if (!AllocateAndInitializeSid(&authority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0,
                                  0, 0, 0, 0, &administrators))
        return unknown(code, GetLastError());
    // Without elevation the group is in the token for denying only, and this says no.
    BOOL member = FALSE;
    const BOOL checked = CheckTokenMembership(nullptr, administrators, &member);
    const DWORD error = GetLastError();
    FreeSid(administrators);
    if (!checked)
        return unknown(code, error);
    return member != FALSE;
}

std::optional<bool> machineKeyExists(const std::wstring &subKey, unsigned long *code) {
    HKEY key = nullptr;
    const LONG status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, subKey.c_str(), 0, kQuery, &key);
    if (status == ERROR_FILE_NOT_FOUND)
        return false;
    if (status != ERROR_SUCCESS)
        return unknown(code, static_cast<unsigned long>(status));
    RegCloseKey(key);
    return true;
}

std::optional<bool> machineValueHasData(const std::wstring &subKey, const std::wstring &name,
                                        unsigned long *code) {
    HKEY key = nullptr;
    LONG status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, subKey.c_str(), 0, kQuery, &key);
    if (status == ERROR_FILE_NOT_FOUND)
        return false;
    if (status != ERROR_SUCCESS)
        return unknown(code, static_cast<unsigned long>(status));
    DWORD type = 0;
    DWORD size = 0;
    status = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
    RegCloseKey(key);
    if (status == ERROR_FILE_NOT_FOUND)
        return false;
    if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA)
        return unknown(code, static_cast<unsigned long>(status));
    // An empty list of strings is its two terminating NULs.
    return type == REG_MULTI_SZ ? size > 2 * sizeof(wchar_t) : size > 0;
}

std::optional<bool> mutexExists(const std::wstring &name, unsigned long *code) {
    const HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
    if (mutex) {
        CloseHandle(mutex);
        return true;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND)
        return false;
    // Only an object that is there can refuse to be opened.
    if (error == ERROR_ACCESS_DENIED)
        return true;
    return unknown(code, error);
}

} // namespace vela::win32
