#include "WindowsPlatform.h"

#include "platform/windows/WindowsHeaders.h"

namespace vela {

std::optional<WindowsVersion> windowsVersion() {
    // RtlGetVersion is not in the import libraries' headers; ntdll has had it since Windows 2000.
    using RtlGetVersion = LONG(WINAPI *)(OSVERSIONINFOEXW *);
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const FARPROC proc = ntdll ? GetProcAddress(ntdll, "RtlGetVersion") : nullptr;
    if (!proc)
        return std::nullopt;
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (reinterpret_cast<RtlGetVersion>(reinterpret_cast<void *>(proc))(&info) != 0)
        return std::nullopt;
    return WindowsVersion{info.dwMajorVersion, info.dwMinorVersion, info.wServicePackMajor};
}

} // namespace vela
