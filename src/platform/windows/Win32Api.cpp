#include "Win32Api.h"

#include "platform/CommandLine.h"

#include "platform/windows/WindowsHeaders.h"
// The rest need the types of <windows.h>.
#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>
#include <softpub.h>
#include <wininet.h>
#include <wintrust.h>

#include <cwchar>
#include <cwctype>
#include <vector>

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

std::wstring extendedPath(const std::wstring &path) {
    const auto startsWith = [](const std::wstring &text, const wchar_t *prefix) {
        return text.compare(0, std::wcslen(prefix), prefix) == 0;
    };
    if (startsWith(path, L"\\\\?\\") || startsWith(path, L"\\\\.\\"))
        return path;
    // The system's own resolution of a plain path, which the prefix turns off: relative to the current
    // folder, "/" as "\\", "." and ".." taken out, trailing dots and spaces of a name dropped.
    const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0)
        return path;
    std::wstring full(size, L'\0');
    const DWORD written = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    if (written == 0 || written >= size)
        return path;
    full.resize(written);
    if (startsWith(full, L"\\\\?\\") || startsWith(full, L"\\\\.\\"))
        return full;
    if (startsWith(full, L"\\\\"))
        return L"\\\\?\\UNC\\" + full.substr(2);
    if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\')
        return L"\\\\?\\" + full;
    return path;
}

std::optional<unsigned long long> freeSpace(const std::wstring &folder) {
    // A share's root needs the backslash at its end, and any folder takes it.
    std::wstring path = extendedPath(folder);
    if (!path.empty() && path.back() != L'\\')
        path += L'\\';
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr))
        return std::nullopt;
    return available.QuadPart;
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

std::optional<std::wstring> programDataFolder(long *code) {
    PWSTR path = nullptr;
    const HRESULT result = SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path);
    std::optional<std::wstring> folder;
    if (SUCCEEDED(result) && path)
        folder = std::wstring(path);
    else if (code)
        *code = result;
    CoTaskMemFree(path); // also when the call failed
    return folder;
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

namespace {

// CreateProcessW of program (see programPath) with arguments; the process handle goes into *process
// when asked for, else it is closed at once like the thread's.
bool startProcess(const std::wstring &program, const std::vector<std::wstring> &arguments,
                  std::wstring *error, HANDLE *process) {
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
    PROCESS_INFORMATION started{};
    // The program is named in full: without it Windows would look in this program's folder and the
    // current folder first, where anyone may have put a file of that name.
    if (!CreateProcessW(application.c_str(), buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &started)) {
        const DWORD code = GetLastError();
        if (error)
            *error = L"Failed to execute " + *commandLine + L", error code: " + std::to_wstring(code) +
                     L" (" + errorText(code) + L")";
        return false;
    }
    CloseHandle(started.hThread);
    if (process)
        *process = started.hProcess;
    else
        CloseHandle(started.hProcess);
    return true;
}

} // namespace

bool startDetached(const std::wstring &program, const std::vector<std::wstring> &arguments,
                   std::wstring *error) {
    return startProcess(program, arguments, error, nullptr);
}

void *startWatched(const std::wstring &program, const std::vector<std::wstring> &arguments,
                   std::wstring *error) {
    HANDLE process = nullptr;
    return startProcess(program, arguments, error, &process) ? process : nullptr;
}

std::optional<unsigned long> exitCode(void *process) {
    DWORD code = 0;
    // STILL_ACTIVE only while it runs; asked after the handle was signalled, it is the real code.
    if (!GetExitCodeProcess(static_cast<HANDLE>(process), &code))
        return std::nullopt;
    return code;
}

void *openHeld(const std::wstring &path, unsigned long *code) {
    const HANDLE handle = CreateFileW(extendedPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        if (code)
            *code = GetLastError();
        return nullptr;
    }
    // A pipe or a device is no file to start or to read a script from.
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        if (code)
            *code = ERROR_BAD_FILE_TYPE;
        return nullptr;
    }
    return handle;
}

void closeHandle(void *handle) {
    if (handle)
        CloseHandle(handle);
}

namespace {

std::wstring signerName(HANDLE state) {
    CRYPT_PROVIDER_DATA *provider = WTHelperProvDataFromStateData(state);
    CRYPT_PROVIDER_SGNR *signer = provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    CRYPT_PROVIDER_CERT *cert = signer ? WTHelperGetProvCertFromChain(signer, 0) : nullptr;
    if (!cert || !cert->pCert)
        return {};
    const DWORD size = CertGetNameStringW(cert->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
    if (size <= 1)
        return {};
    std::wstring name(size, L'\0');
    CertGetNameStringW(cert->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(), size);
    name.resize(size - 1);
    return name;
}

} // namespace

bool verifySignature(void *handle, const std::wstring &path, std::wstring *signer, long *code) {
    const std::wstring extended = extendedPath(path);
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof(file);
    file.pcwszFilePath = extended.c_str();
    file.hFile = handle; // the held file itself is what is checked, not whatever the path names now
    WINTRUST_DATA data{};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    // No revocation lookup: a machine without a way out would refuse every installer.
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    if (status == ERROR_SUCCESS && signer)
        *signer = signerName(data.hWVTStateData);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    if (code)
        *code = status;
    return status == ERROR_SUCCESS;
}

bool createProtectedFolder(const std::wstring &path, unsigned long *code) {
    // P: not inherited from the drive's root, whose ACL lets every signed-in user add and change files.
    // FA: full control; 0x1200a9: read and execute (FILE_GENERIC_READ | FILE_GENERIC_EXECUTE).
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            L"D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)", SDDL_REVISION_1, &descriptor,
            nullptr)) {
        if (code)
            *code = GetLastError();
        return false;
    }
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor = descriptor;
    const BOOL made = CreateDirectoryW(extendedPath(path).c_str(), &attributes);
    const DWORD error = GetLastError();
    LocalFree(descriptor);
    if (!made && code)
        *code = error;
    return made != FALSE;
}

namespace {

// The account this tool runs as: an administrator, whose own folders are not someone else's.
bool isRunningUser(PSID sid) {
    static const std::vector<char> user = [] {
        std::vector<char> buffer;
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
            return buffer;
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        buffer.resize(size);
        if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
            buffer.clear();
        CloseHandle(token);
        return buffer;
    }();
    return !user.empty() && EqualSid(sid, reinterpret_cast<const TOKEN_USER *>(user.data())->User.Sid);
}

bool isTrustedSid(PSID sid) {
    if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || IsWellKnownSid(sid, WinLocalSystemSid) ||
        isRunningUser(sid))
        return true;
    PSID installer = nullptr;
    if (!ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
                                &installer))
        return false;
    const bool same = EqualSid(sid, installer) != FALSE;
    LocalFree(installer);
    return same;
}

} // namespace

bool descriptorWritableByOthers(void *descriptor) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    if (!GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) ||
        !GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted))
        return true;
    // An owner may always change the DACL; no DACL at all lets everyone in.
    if (!present || dacl == nullptr || (owner && !isTrustedSid(owner)))
        return true;
    constexpr ACCESS_MASK kChanging = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | DELETE |
                                      WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void *ace = nullptr;
        if (!GetAce(dacl, i, &ace))
            continue;
        const auto *header = static_cast<const ACE_HEADER *>(ace);
        // Inherit-only entries apply to what is inside, not to the folder itself.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE))
            continue;
        auto *allowed = static_cast<ACCESS_ALLOWED_ACE *>(ace);
        if ((allowed->Mask & kChanging) && !isTrustedSid(&allowed->SidStart))
            return true;
    }
    return false;
}

std::optional<bool> writableByOthers(const std::wstring &path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(extendedPath(path).c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
        return std::nullopt;
    const bool writable = descriptorWritableByOthers(descriptor);
    LocalFree(descriptor);
    return writable;
}

} // namespace vela::win32
