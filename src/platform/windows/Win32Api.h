#pragma once

// Thin, Qt-free wrappers over the Win32 calls the tool needs, so that they can be built and tried on
// their own (tests/windows/win32_smoke.cpp). Types are spelled without <windows.h>: DWORD, LCID and
// LCTYPE are all unsigned long.

#include <optional>
#include <string>
#include <vector>

namespace vela::win32 {

using Lcid = unsigned long;
using LcType = unsigned long;

Lcid userDefaultLcid();
Lcid systemDefaultLcid();
// LOCALE_USER_DEFAULT, for reading the current user's settings.
Lcid userDefaultLocale();

// SetLocaleInfoA: the value is an ANSI string.
bool setLocaleInfo(Lcid lcid, LcType item, const std::string &value);
// GetLocaleInfoW / GetLocaleInfoA; nullopt when the call fails.
std::optional<std::wstring> localeInfo(Lcid lcid, LcType item);
std::optional<std::string> localeInfoAnsi(Lcid lcid, LcType item);

// Tells every top-level window that the regional settings changed (WM_WININICHANGE, both parameters 0).
bool broadcastSettingChange();

// InternetGetConnectedState.
bool isConnected();

// Whether url is an http: or https: address (case-insensitive scheme) with something after it.
bool isWebAddress(const std::wstring &url);

// Opens an http: or https: address with its default handler through the shell; anything else is
// refused without reaching the shell.
bool openUrl(const std::wstring &url);

// SHGetKnownFolderPath(FOLDERID_ProgramData): where this Windows keeps the data programs share
// (C:\ProgramData unless an image moved it); nothing, with the HRESULT in *code, when the call fails.
std::optional<std::wstring> programDataFolder(long *code);

// GetSystemDirectoryW, e.g. C:\Windows\system32; empty when the call fails.
std::wstring systemDirectory();

// The program CreateProcessW is told to start: a bare name ("msiexec.exe") is taken from the system
// folder, anything with a folder in it is used as it is.
std::wstring programPath(const std::wstring &program);

// Starts program (see programPath) with arguments through CreateProcessW, without a shell and without
// waiting; handles of the new process are closed at once. On failure *error gets the command line, the
// system's error code and its text.
bool startDetached(const std::wstring &program, const std::vector<std::wstring> &arguments,
                   std::wstring *error);
// The same start, handing back the process HANDLE (to wait on and to read the exit code from; closed
// with closeHandle, which leaves the program running); nullptr with *error as above.
void *startWatched(const std::wstring &program, const std::vector<std::wstring> &arguments,
                   std::wstring *error);
// GetExitCodeProcess of a process that has ended; nullopt when the system cannot say.
std::optional<unsigned long> exitCode(void *process);

// A file opened for reading that nobody may write, rename or delete while it is held (FILE_SHARE_READ
// only). Returns the HANDLE, or nullptr with the system's error code in *code.
void *openHeld(const std::wstring &path, unsigned long *code);
void closeHandle(void *handle);

// Authenticode (WinVerifyTrust) of a held program or package. On success *signer gets the signer's
// name; otherwise *code gets WinVerifyTrust's result (TRUST_E_NOSIGNATURE, ...).
bool verifySignature(void *handle, const std::wstring &path, std::wstring *signer, long *code);

// Creates a folder with a DACL of its own, not inherited from above: Administrators and SYSTEM full
// control, Users read and execute, passed on to what is made inside. *code on failure.
bool createProtectedFolder(const std::wstring &path, unsigned long *code);

// Whether anyone but Administrators, SYSTEM and TrustedInstaller may add, delete or re-permission
// things in an existing folder (an allowing ACE with such rights, no DACL at all, or another owner).
// nullopt when its security cannot be read.
std::optional<bool> writableByOthers(const std::wstring &path);
// The same judgement of a security descriptor in memory.
bool descriptorWritableByOthers(void *descriptor);

// GetDiskFreeSpaceExW: the bytes the calling user may still write on the volume that holds folder
// (quotas counted); nullopt when the call fails.
std::optional<unsigned long long> freeSpace(const std::wstring &folder);

// The extended-length form of a path for the file calls: absolute, backslashes, "." and ".." resolved
// as the system resolves a plain path, then "\\?\" before a drive letter and "\\?\UNC\" in place of
// the leading "\\" of \\server\share. Plain paths stop at MAX_PATH (260) on Windows 7, and on later
// versions unless a policy allows more; these go to 32767. A path in that form already, or a device
// name (\\.\), is returned as it is. Only for the calls: what the user sees keeps its plain form.
std::wstring extendedPath(const std::wstring &path);

// FormatMessageW text of a system error code, without the trailing line break.
std::wstring errorText(unsigned long code);

} // namespace vela::win32
