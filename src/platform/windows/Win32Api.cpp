#include "Win32Api.h"

#include "platform/CommandLine.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// The rest need the types of <windows.h>.
#include <shellapi.h>
#include <wininet.h>

#include <cwctype>

namespace vela::win32 {

static_assert(sizeof(Lcid) == sizeof(LCID) && sizeof(LcType) == sizeof(LCTYPE), "LCID and LCTYPE are DWORDs");

Lcid userDefaultLcid() {
    return GetUserDefaultLCID();
}
Lcid systemDefaultLcid() {
    return GetSystemDefaultLCID();
}
Lcid userDefaultLocale() {
    return LOCALE_USER_DEFAULT;
}

bool setLocaleInfo(Lcid lcid, LcType item, const std::string &value) {
    return SetLocaleInfoA(lcid, item, value.c_str()) != FALSE;
}

std::optional<std::wstring> localeInfo(Lcid lcid, LcType item) {
    const int size = GetLocaleInfoW(lcid, item, nullptr, 0);
    if (size <= 0)
        return std::nullopt;
    std::wstring value(static_cast<std::size_t>(size), L'\0');
    const int written = GetLocaleInfoW(lcid, item, value.data(), size);
    if (written <= 0)
        return std::nullopt;
    value.resize(static_cast<std::size_t>(written - 1)); // drop the terminating NUL
    return value;
}

std::optional<std::string> localeInfoAnsi(Lcid lcid, LcType item) {
    const int size = GetLocaleInfoA(lcid, item, nullptr, 0);
    if (size <= 0)
        return std::nullopt;
    std::string value(static_cast<std::size_t>(size), '\0');
    const int written = GetLocaleInfoA(lcid, item, value.data(), size);
    if (written <= 0)
        return std::nullopt;
    value.resize(static_cast<std::size_t>(written - 1));
    return value;
}

bool broadcastSettingChange() {
    // A plain SendMessage to HWND_BROADCAST waits for every top-level window, and a single hung one
    // would hold our start-up forever. SMTO_ABORTIFHUNG skips windows the system already knows to be
    // hung and the timeout (per window) bounds the rest; the windows that answer still see the change
    // before we go on, as with SendMessage.
    constexpr UINT kPerWindowTimeoutMs = 2000;
    DWORD_PTR result = 0;
    return SendMessageTimeoutA(HWND_BROADCAST, WM_WININICHANGE, 0, 0, SMTO_NORMAL | SMTO_ABORTIFHUNG,
                               kPerWindowTimeoutMs, &result) != 0;
}

bool isConnected() {
    DWORD flags = 0;
    return InternetGetConnectedState(&flags, 0) != FALSE;
}

bool isWebAddress(const std::wstring &url) {
    auto startsWith = [&url](const wchar_t *prefix) {
        std::size_t i = 0;
        for (; prefix[i] != L'\0'; ++i) {
            if (i >= url.size() || towlower(url[i]) != prefix[i])
                return false;
        }
        return url.size() > i;
    };
    return startsWith(L"http://") || startsWith(L"https://");
}

bool openUrl(const std::wstring &url) {
    // Anything else (a path, a UNC name, file:) would have the shell open or run whatever it names.
    if (!isWebAddress(url))
        return false;
    // ShellExecute reports success with a value above 32.
    const HINSTANCE result = ShellExecuteW(nullptr, L"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    return reinterpret_cast<INT_PTR>(result) > 32;
}

std::wstring errorText(unsigned long code) {
    wchar_t *buffer = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    if (length == 0 || buffer == nullptr)
        return L"Unknown error " + std::to_wstring(code);
    std::wstring text(buffer, length);
    LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
        text.pop_back();
    return text;
}

std::wstring systemDirectory() {
    const UINT size = GetSystemDirectoryW(nullptr, 0);
    if (size == 0)
        return {};
    std::wstring folder(size, L'\0');
    const UINT written = GetSystemDirectoryW(folder.data(), size);
    folder.resize(written < size ? written : 0);
    return folder;
}

std::wstring programPath(const std::wstring &program) {
    if (program.find_first_of(L"\\/:") != std::wstring::npos)
        return program;
    const std::wstring system = systemDirectory();
    return system.empty() ? std::wstring() : system + L"\\" + program;
}

bool startDetached(const std::wstring &program, const std::vector<std::wstring> &arguments,
                   std::wstring *error) {
    const std::wstring application = programPath(program);
    if (application.empty()) {
        const DWORD code = GetLastError();
        if (error)
            *error = L"Failed to execute " + program + L", error code: " + std::to_wstring(code) + L" (" +
                     errorText(code) + L")";
        return false;
    }
    const std::optional<std::wstring> commandLine = cmdline::buildCommandLine(application, arguments);
    if (!commandLine) {
        if (error)
            *error = L"Failed to execute " + program +
                     L": the program name or an argument cannot be passed "
                     L"on a command line";
        return false;
    }
    // CreateProcessW may write into the command line, so it gets a copy of its own.
    std::wstring buffer = *commandLine;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    // The program is named in full: without it Windows would look in this program's folder and the
    // current folder first, where anyone may have put a file of that name.
    if (!CreateProcessW(application.c_str(), buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
        const DWORD code = GetLastError();
        if (error)
            *error = L"Failed to execute " + *commandLine + L", error code: " + std::to_wstring(code) +
                     L" (" + errorText(code) + L")";
        return false;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

} // namespace vela::win32
