// Runs the Win32 wrappers against a real (or Wine's) Windows: regional settings round trip, the
// broadcast, the connectivity query, and the command-line quoting as Windows itself splits it again.
// Exit code 0 when every check passed.

#include "platform/CommandLine.h"
#include "platform/Processors.h"
#include "platform/windows/Win32Api.h"
#include "platform/windows/Win32Checks.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// Needs the types of <windows.h>.
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

namespace {

// Raised only by check() and read once, at the end of wmain, where it decides the exit code. A
// failed check therefore does not stop the run, and the later tests still report.
int failures = 0;

// Converts in two passes: the first call has no buffer and returns the byte count, the second
// fills a string of that size. The length is passed explicitly, so no terminator is counted or
// written. One unit such as L"\x0161" gives a size of 2.
std::string utf8(const std::wstring &text) {
    // A length of 0 is an error to WideCharToMultiByte, so empty text never reaches it.
    if (text.empty())
        return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr,
                        nullptr);
    return out;
}

// Reports and counts but returns nothing and never leaves the caller. Code after a failed check
// goes on running, so it has to test its handles and pointers again before using them.
void check(bool ok, const std::string &what) {
    std::printf("%s  %s\n", ok ? "ok  " : "FAIL", what.c_str());
    if (!ok)
        ++failures;
}

// Regional settings: write the six items the tool writes, read them back, put the old values back.
void regionalSettings() {
    const vela::win32::Lcid user = vela::win32::userDefaultLcid();
    std::printf("-- regional settings (user LCID 0x%04lx, system LCID 0x%04lx)\n", user,
                vela::win32::systemDefaultLcid());

    // Read through the wide call merely to show that it answers; the round trip below goes through
    // the ANSI pair, localeInfoAnsi and setLocaleInfo.
    const auto thousand = vela::win32::localeInfo(user, LOCALE_STHOUSAND);
    check(thousand.has_value(), "GetLocaleInfoW LOCALE_STHOUSAND = \"" + utf8(thousand.value_or(L"")) + "\"");

    struct Item {
        LCTYPE type;
        const char *name;
        const char *value;
    };
    // The separator stands before the short date and agrees with the dots in dd.MM.yyyy, so the
    // two related items do not contradict each other whichever is written last. The restore loop
    // depends on this order too.
    const Item items[] = {
        {LOCALE_STHOUSAND, "LOCALE_STHOUSAND", ","}, {LOCALE_SDECIMAL, "LOCALE_SDECIMAL", "."},
        {LOCALE_IDIGITS, "LOCALE_IDIGITS", "2"},     {LOCALE_STIMEFORMAT, "LOCALE_STIMEFORMAT", "HH:mm:ss"},
        {LOCALE_SDATE, "LOCALE_SDATE", "."},         {LOCALE_SSHORTDATE, "LOCALE_SSHORTDATE", "dd.MM.yyyy"},
    };

    // Runs parallel to items by index. An empty optional marks an item that could not be read; it
    // is then neither written back nor held against the restore check.
    std::vector<std::optional<std::string>> saved;
    for (const Item &item : items)
        saved.push_back(vela::win32::localeInfoAnsi(user, item.type));

    for (const Item &item : items)
        check(vela::win32::setLocaleInfo(user, item.type, item.value),
              std::string("SetLocaleInfoA ") + item.name);
    // Reading starts after all six writes, so a write that disturbed an item set earlier shows up
    // here as a mismatch.
    for (const Item &item : items) {
        const auto back = vela::win32::localeInfoAnsi(user, item.type);
        check(back && *back == item.value,
              std::string("read back ") + item.name + " = \"" + back.value_or("<failed>") + "\"");
    }

    // Old values back in reverse order, so the short date comes back before its separator.
    for (std::size_t i = std::size(items); i-- > 0;) {
        // The index goes from 5 down to 0: the loop test compares first and lowers afterwards, so
        // the unsigned counter never wraps inside the body. The result of the write is not looked
        // at here, because the loop below reads the values back.
        if (saved[i])
            vela::win32::setLocaleInfo(user, items[i].type, *saved[i]);
    }
    for (std::size_t i = 0; i < std::size(items); ++i) {
        const auto back = vela::win32::localeInfoAnsi(user, items[i].type);
        // Passes without comparing when there was no saved value. Otherwise both optionals must
        // hold the same text, so a failed read counts as a failure.
        check(!saved[i] || back == saved[i],
              std::string("restored ") + items[i].name + " = \"" + back.value_or("<failed>") + "\"");
    }
}

void broadcastAndConnectivity() {
    std::printf("-- broadcast and connectivity\n");
    // A steady clock keeps the figure right if the system time is changed meanwhile. The duration
    // is only printed; no limit is applied to it, and the check rests on the returned flag alone.
    const auto start = std::chrono::steady_clock::now();
    const bool sent = vela::win32::broadcastSettingChange();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    check(sent, "WM_WININICHANGE broadcast returned in " + std::to_string(ms) + " ms");
    // Either answer is right; the call itself must not fail or hang.
    std::printf("info  InternetGetConnectedState: %s\n",
                vela::win32::isConnected() ? "connected" : "not connected");
    const auto free = vela::win32::freeSpace(vela::win32::systemDirectory());
    check(free.has_value() && *free > 0,
          "GetDiskFreeSpaceExW of the system folder: " + std::to_string(free.value_or(0)) + " bytes");
    // Only one outcome fails: an answer of zero bytes. With no value the first half is already
    // true and the second call is not made; with a value the second call must give more than 0.
    check(!vela::win32::freeSpace(L"Q:\\no\\such\\folder").has_value() ||
              vela::win32::freeSpace(L"Q:\\no\\such\\folder").value_or(0) > 0,
          "GetDiskFreeSpaceExW of a missing folder fails or names a drive's space");
}

const std::vector<std::vector<std::wstring>> &trickyArgumentLists() {
    static const std::vector<std::vector<std::wstring>> lists = {
        {L"/i", L"C:\\Castell\\tools\\mariadb-10.1.11-winx64.msi", L"/passive"},
        {L"C:\\My Castell\\tools\\x.msi"},
        {L""},
        {L"", L"", L"x"},
        {L"a\"b"},
        {L"\""},
        {L"\\\"", L"\\\\\"x"},
        {L"C:\\Program Files\\"},
        {L"trailing\\\\"},
        {L"a\\\\b c"},
        {L"tab\there", L"new\nline", L"v\vtab"},
        {L"&|^<>%PATH%!"},
        {L"\x0161\x010d\x017e \x0160\x010c\x017d"},
        {L"  leading and trailing  "},
    };
    return lists;
}

// The brackets keep empty arguments and outer spaces visible: the list of two empty strings and x
// prints as [][][x].
std::string describe(const std::vector<std::wstring> &args) {
    std::string out;
    for (const std::wstring &arg : args)
        out += "[" + utf8(arg) + "]";
    return out;
}

// What CommandLineToArgvW, the shell's splitter, makes of our line.
void quotingAgainstShellSplitter() {
    std::printf("-- command-line quoting vs CommandLineToArgvW\n");
    const std::wstring program = L"C:\\Some Folder\\prog.exe";
    for (const auto &args : trickyArgumentLists()) {
        const auto line = vela::cmdline::buildCommandLine(program, args);
        if (!line) {
            check(false, "build " + describe(args));
            continue;
        }
        int argc = 0;
        // Windows splits the first token by simpler rules than the rest, without backslash
        // escapes. That is why the program name is compared on its own below and the arguments are
        // collected from index 1.
        LPWSTR *argv = CommandLineToArgvW(line->c_str(), &argc);
        std::vector<std::wstring> back;
        // A null argv, the sign of a failed split, skips the loop; programOk is then false and the
        // check fails.
        for (int i = 1; argv && i < argc; ++i)
            back.emplace_back(argv[i]);
        const bool programOk = argv && argc >= 1 && program == argv[0];
        // The pointers and their strings are one allocation, released with a single call. Both the
        // copies in back and the comparison with argv[0] have to be finished before it.
        LocalFree(argv);
        check(programOk && back == args, describe(args) + " -> " + utf8(*line));
    }
}

// GetTempPathW ends its answer with a backslash, so the name is appended directly. Parent and
// child processes arrive at the same path as long as they share the same temporary folder setting.
std::wstring tempPath(const std::wstring &name) {
    wchar_t folder[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, folder);
    return std::wstring(folder) + name;
}

// The child writes the arguments its C runtime gave it, NUL-terminated each, then renames the file into
// place so the parent never reads half of it.
int echoArguments(int argc, wchar_t **argv) {
    // Index 1 is the --echo switch and index 2 the target file; what is under test starts at index
    // 3. The ".part" name keeps the target absent until the data is complete, because the parent
    // takes its mere presence as the sign to read.
    const std::wstring target = argv[2];
    const std::wstring partial = target + L".part";
    FILE *out = _wfopen(partial.c_str(), L"wb");
    if (!out)
        return 3;
    // The + 1 writes the terminator as well, so an empty argument still leaves one NUL in the file
    // and is not lost.
    for (int i = 3; i < argc; ++i)
        std::fwrite(argv[i], sizeof(wchar_t), wcslen(argv[i]) + 1, out);
    // Closed before the rename: this flushes the buffered data, and our own open handle could
    // otherwise block the move.
    std::fclose(out);
    return MoveFileExW(partial.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 4;
}

// An empty optional means the file cannot be opened yet, and the polling callers try again. An
// empty vector is a real answer: the child ran and received no arguments.
std::optional<std::vector<std::wstring>> readEcho(const std::wstring &file) {
    FILE *in = _wfopen(file.c_str(), L"rb");
    if (!in)
        return std::nullopt;
    std::wstring all;
    wchar_t buffer[512];
    std::size_t got = 0;
    // The count is in wide characters, not bytes, so it can be handed to append as it is. Embedded
    // NULs survive because the length is explicit.
    while ((got = std::fread(buffer, sizeof(wchar_t), std::size(buffer), in)) > 0)
        all.append(buffer, got);
    std::fclose(in);
    std::vector<std::wstring> args;
    std::size_t begin = 0;
    // Each NUL closes one argument. For the characters a, NUL, NUL, x, NUL the cuts are 0 to 1, 2
    // to 2 and 3 to 4, giving "a", "" and "x". The search from 5 then finds nothing and ends the
    // loop.
    for (std::size_t end; (end = all.find(L'\0', begin)) != std::wstring::npos; begin = end + 1)
        args.push_back(all.substr(begin, end - begin));
    return args;
}

// The real road: CreateProcessW starts this very program, whose C runtime splits the line.
void quotingThroughCreateProcess(const std::wstring &self) {
    std::printf("-- CreateProcessW and the child's C runtime\n");
    int n = 0;
    for (const auto &args : trickyArgumentLists()) {
        // The process id separates runs and the counter separates the cases within one, so a slow
        // child of an earlier case cannot answer for a later one.
        const std::wstring file = tempPath(L"vela-smoke-echo-" + std::to_wstring(GetCurrentProcessId()) +
                                           L"-" + std::to_wstring(n++) + L".bin");
        // Process ids are reused, and a leftover file would be read as this child's answer before
        // the child had even started.
        DeleteFileW(file.c_str());
        // These two are consumed by wmain and echoArguments; the case's own arguments follow them
        // and are the ones that come back.
        std::vector<std::wstring> childArgs = {L"--echo", file};
        childArgs.insert(childArgs.end(), args.begin(), args.end());
        std::wstring error;
        if (!vela::win32::startDetached(self, childArgs, &error)) {
            check(false, "start " + describe(args) + ": " + utf8(error));
            continue;
        }
        std::optional<std::vector<std::wstring>> back;
        // A detached start gives no process to wait for, so the file is polled instead: 200 tries
        // 50 ms apart, about 10 seconds, ending early at the first successful read.
        for (int i = 0; i < 200 && !back; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            back = readEcho(file);
        }
        DeleteFileW(file.c_str());
        check(back && *back == args,
              "child got " + (back ? describe(*back) : std::string("nothing")) + " for " + describe(args));
    }

    std::wstring error;
    const bool started = vela::win32::startDetached(L"C:\\no\\such\\folder\\setup.exe", {}, &error);
    check(!started && error.find(L"error code: ") != std::wstring::npos,
          "missing program refused: " + utf8(error));
    // The program token of a command line has no escape for a quote, so such a name has to be
    // refused instead of being passed on and split at the wrong place.
    check(!vela::win32::startDetached(L"bad\"name.exe", {}, &error), "program name with a quote refused");
}

// A watched start hands back the process, whose exit code is there once it is signalled: the
// installer codes above 255 and a crash's status code come through whole.
void watchedExitCodes(const std::wstring &self) {
    std::printf("-- watched programs and their exit codes\n");
    // The values would show a loss of width or sign: cut to one byte, 3010 would come back as 194
    // and 1618 as 82, while 0xC0000005 does not fit a positive int.
    for (const unsigned long code : {0ul, 3010ul, 1618ul, 0xC0000005ul}) {
        std::wstring error;
        void *process = vela::win32::startWatched(self, {L"--exit", std::to_wstring(code)}, &error);
        if (!process) {
            check(false, "start for exit code " + std::to_string(code) + ": " + utf8(error));
            continue;
        }
        // Waits at most 30 seconds for one child. The code counts only together with ended, since
        // Windows reports a placeholder code for a process that is still running.
        const bool ended = WaitForSingleObject(static_cast<HANDLE>(process), 30000) == WAIT_OBJECT_0;
        const std::optional<unsigned long> got = vela::win32::exitCode(process);
        // The handle belongs to the caller of startWatched. It is closed only after the exit code
        // has been read through it.
        vela::win32::closeHandle(process);
        check(ended && got == code, "exit code " + std::to_string(code) + " read back as " +
                                        (got ? std::to_string(*got) : std::string("nothing")));
    }
    std::wstring error;
    check(!vela::win32::startWatched(L"C:\\no\\such\\folder\\setup.exe", {}, &error) &&
              error.find(L"error code: ") != std::wstring::npos,
          "missing program refused when watched: " + utf8(error));
}

// Cuts at the last backslash and drops it: C:\a\b.exe gives C:\a. Text without a backslash comes
// back whole.
std::wstring folderOf(const std::wstring &path) {
    return path.substr(0, path.find_last_of(L'\\'));
}

bool endsWithNoCase(const std::wstring &text, const std::wstring &tail) {
    // The size test comes first so that the subtraction cannot wrap when the text is shorter than
    // the tail.
    return text.size() >= tail.size() &&
           _wcsicmp(text.c_str() + (text.size() - tail.size()), tail.c_str()) == 0;
}

// One name serves three purposes: it is what the copies are called, what programPath is asked to
// resolve, and what wmain recognises itself by. Changing it changes all three together.
const wchar_t kPlantedName[] = L"msiexec.exe";

// The copy is started with arguments meant for the real msiexec.exe, so it cannot be told where to
// report. Both sides compute this fixed path for themselves.
std::wstring plantedMarker() {
    return tempPath(L"vela-smoke-planted-ran.txt");
}

// What a planted copy of this program does when it runs: leaves a mark.
int plantedCopy() {
    // The file stays empty; its existence is the whole message.
    FILE *out = _wfopen(plantedMarker().c_str(), L"wb");
    if (out)
        std::fclose(out);
    return 0;
}

// A busy Wine takes seconds to start a program, so a copy gets its time before "did not run" holds.
bool plantedCopyRan() {
    // Looks 150 times, 100 ms apart. The wanted answer, false, therefore costs the full 15
    // seconds, while a copy that did run is noticed early.
    for (int i = 0; i < 150; ++i) {
        if (GetFileAttributesW(plantedMarker().c_str()) != INVALID_FILE_ATTRIBUTES)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// A copy that did run may still hold its file for a moment.
void removeSoon(const std::wstring &file) {
    // Stops once the file is deleted or is found to be gone already. Other errors, such as a file
    // still in use, are retried every 100 ms for up to 10 seconds. GetLastError must directly
    // follow the delete it reports on.
    for (int i = 0; i < 100 && !DeleteFileW(file.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Programs by full path: a copy of this program named msiexec.exe beside it and in the current folder
// must not be what starts, and the shell gets no path or file: address to open.
void programsByFullPath(const std::wstring &self) {
    std::printf("-- programs by full path\n");
    const std::wstring system = vela::win32::systemDirectory();
    check(!system.empty() && vela::win32::programPath(kPlantedName) == system + L"\\" + kPlantedName,
          "msiexec.exe resolves to " + utf8(vela::win32::programPath(kPlantedName)));

    const std::wstring current = tempPath(L"vela-smoke-cwd");
    CreateDirectoryW(current.c_str(), nullptr);
    wchar_t saved[MAX_PATH + 1] = {};
    // The current folder belongs to the whole process, so the old one is kept for the end of this
    // test, which puts it back.
    GetCurrentDirectoryW(MAX_PATH + 1, saved);
    SetCurrentDirectoryW(current.c_str());
    const std::wstring beside = folderOf(self) + L"\\" + kPlantedName;
    const std::wstring inCurrent = current + L"\\" + kPlantedName;
    // FALSE lets the copies replace leftovers of an earlier run. Both places matter because a bare
    // program name may be searched for in the starting program's folder as well as in the current
    // one.
    check(CopyFileW(self.c_str(), beside.c_str(), FALSE) && CopyFileW(self.c_str(), inCurrent.c_str(), FALSE),
          "copies planted beside the program and in the current folder");

    // A marker from an earlier run would look like a planted copy that ran, so it goes before
    // anything is started.
    DeleteFileW(plantedMarker().c_str());
    std::wstring error;
    // An uninstall of a product that is not there, without any window: the real one ends at once.
    const bool started = vela::win32::startDetached(
        kPlantedName, {L"/x", L"{00000000-0000-0000-0000-000000000000}", L"/qn"}, &error);
    check(started, "msiexec.exe started" + (started ? std::string() : ": " + utf8(error)));
    check(!plantedCopyRan(), "the planted msiexec.exe did not run");

    struct Address {
        const wchar_t *url;
        bool web;
    };
    const Address addresses[] = {
        {L"http://www.example.rs/", true},
        {L"HTTPS://www.example.rs/a?b=c", true},
        {L"http://", false},
        {L"file:///C:/Windows/notepad.exe", false},
        {L"\\\\server\\share\\setup.exe", false},
        {L"C:\\Windows\\notepad.exe", false},
        {L"javascript:alert(1)", false},
        {L"mailto:podrska@example.rs", false},
    };
    for (const Address &a : addresses)
        check(vela::win32::isWebAddress(a.url) == a.web,
              utf8(a.url) + (a.web ? " is a web address" : " is not a web address"));
    // Handed to the shell, both would run the planted copy.
    DeleteFileW(plantedMarker().c_str());
    const bool openedPath = vela::win32::openUrl(inCurrent);
    const bool openedFileUrl = vela::win32::openUrl(L"file:///" + inCurrent);
    // The wait for the marker is reached only when both calls have refused; if either reports
    // success, the check fails at once.
    check(!openedPath && !openedFileUrl && !plantedCopyRan(), "a path and a file: address are not opened");

    // Must precede the removal of the test's folder, because Windows does not remove a folder that
    // is a process's current one. The copies go next, as RemoveDirectoryW takes only an empty
    // folder.
    SetCurrentDirectoryW(saved);
    removeSoon(beside);
    removeSoon(inCurrent);
    RemoveDirectoryW(current.c_str());
    DeleteFileW(plantedMarker().c_str());
}

bool underWine() {
    // ntdll.dll is loaded in every Windows process, so asking for its handle loads nothing and
    // needs no release. The exported wine_get_version exists only in Wine's version of it.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A held installer: readable by the program that runs it, not changeable by anyone until let go.
void heldFile(const std::wstring &self) {
    std::printf("-- a held file\n");
    const std::wstring file = tempPath(L"vela-smoke-held.exe");
    const std::wstring moved = tempPath(L"vela-smoke-held-moved.exe");
    DeleteFileW(moved.c_str());
    check(CopyFileW(self.c_str(), file.c_str(), FALSE), "installer copied");
    unsigned long code = 0;
    void *held = vela::win32::openHeld(file, &code);
    check(held != nullptr, "held (error " + std::to_string(code) + ")");

    // This open shares everything itself, so a sharing violation can only come from the terms of
    // the handle that openHeld keeps.
    const HANDLE writer =
        CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    // Taken before CloseHandle or any other call can overwrite the thread's last error.
    const DWORD writeError = GetLastError();
    if (writer != INVALID_HANDLE_VALUE)
        CloseHandle(writer);
    check(writer == INVALID_HANDLE_VALUE && writeError == ERROR_SHARING_VIOLATION,
          "not opened for writing (error " + std::to_string(writeError) + ")");
    check(!MoveFileExW(file.c_str(), moved.c_str(), MOVEFILE_REPLACE_EXISTING), "not renamed");
    check(!DeleteFileW(file.c_str()), "not deleted");
    // Sharing for reading alone succeeds only if no open handle has write access, so this also
    // shows that the held handle does not have it.
    const HANDLE reader =
        CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    check(reader != INVALID_HANDLE_VALUE, "still readable by others");
    if (reader != INVALID_HANDLE_VALUE)
        CloseHandle(reader);

    // The held program itself starts (and, being unsigned, is reported so).
    const std::wstring echo = tempPath(L"vela-smoke-held-echo.bin");
    DeleteFileW(echo.c_str());
    std::wstring error;
    // Runs while the hold is still in place: starting a program opens its file too, and a hold
    // that shared too little would refuse that.
    const bool started = vela::win32::startDetached(file, {L"--echo", echo, L"held"}, &error);
    std::optional<std::vector<std::wstring>> back;
    // Up to 300 tries at 50 ms, about 15 seconds; skipped altogether if the start failed.
    for (int i = 0; started && i < 300 && !back; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        back = readEcho(echo);
    }
    check(back && *back == std::vector<std::wstring>{L"held"}, "the held program starts" + utf8(error));
    DeleteFileW(echo.c_str());

    std::wstring signer;
    long trust = 0;
    const bool signedFile = vela::win32::verifySignature(held, file, &signer, &trust);
    char hex[16];
    // The status is a signed long, printed as its 32-bit pattern: eight hex digits and a
    // terminator, 9 of the 16 characters.
    std::snprintf(hex, sizeof hex, "%08lx", static_cast<unsigned long>(trust));
    check(!signedFile && signer.empty(), std::string("an unsigned program is not trusted (0x") + hex + ")");

    // The move that was refused above must now succeed, which ties the refusal to the handle and
    // not to the folder's permissions. The started program may still be ending, hence the patient
    // removal of the moved file.
    vela::win32::closeHandle(held);
    check(MoveFileExW(file.c_str(), moved.c_str(), MOVEFILE_REPLACE_EXISTING), "renamed once let go");
    removeSoon(moved);
}

// Supplies text for a check's message and decides nothing. The descriptor and its string form are
// separate allocations that the caller of these functions must release with LocalFree.
std::string securityOf(const std::wstring &path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
        return "<unreadable>";
    wchar_t *sddl = nullptr;
    ConvertSecurityDescriptorToStringSecurityDescriptorW(
        descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &sddl, nullptr);
    const std::string text = sddl ? utf8(sddl) : std::string();
    LocalFree(sddl);
    LocalFree(descriptor);
    return text;
}

// A folder the tool makes for itself, and folders others may write to.
void protectedFolders() {
    std::printf("-- folder permissions\n");
    const std::wstring made = tempPath(L"vela-smoke-protected");
    // Clears an empty leftover, since createProtectedFolder is expected to refuse a folder that
    // exists.
    RemoveDirectoryW(made.c_str());
    unsigned long code = 0;
    check(vela::win32::createProtectedFolder(made, &code), "created (error " + std::to_string(code) + ")");

    // Wine keeps only the Unix mode bits of a descriptor given at creation, and reads back a default DACL
    // of SYSTEM and the Unix user: there the DACL cannot be checked.
    if (underWine()) {
        std::printf("skip  protected DACL read back (Wine keeps only mode bits of a new folder's DACL)\n");
    } else {
        // The list points into the descriptor and has no allocation of its own, so the descriptor
        // may be released only after the last look at it.
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        const bool read =
            GetNamedSecurityInfoW(made.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  &dacl, nullptr, &descriptor) == ERROR_SUCCESS;
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        wchar_t *sddl = nullptr;
        if (read) {
            GetSecurityDescriptorControl(descriptor, &control, &revision);
            ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                                 DACL_SECURITY_INFORMATION, &sddl, nullptr);
        }
        const std::wstring text = sddl ? sddl : L"";
        // The protected flag means that the parent folder's entries are not inherited. The count
        // of three rules out an extra entry, which the text search below would not notice.
        check(read && (control & SE_DACL_PROTECTED) && dacl && dacl->AceCount == 3,
              "protected DACL of three entries: " + utf8(text));
        // Each entry is searched for separately, so their order in the list does not matter. OICI
        // passes an entry on to the files and folders made inside.
        check(text.find(L"(A;OICI;FA;;;BA)") != std::wstring::npos &&
                  text.find(L"(A;OICI;FA;;;SY)") != std::wstring::npos &&
                  text.find(L"(A;OICI;0x1200a9;;;BU)") != std::wstring::npos,
              "Administrators and SYSTEM full control, Users read and execute");
        LocalFree(sddl);
        LocalFree(descriptor);
        // The answer is optional, and comparing it with false makes an unreadable folder fail as
        // well, not just a writable one.
        check(vela::win32::writableByOthers(made) == false, "nobody else may write into it");
    }
    // Uses the folder made above, so this must run before it is removed.
    check(!vela::win32::createProtectedFolder(made, &code) && code == ERROR_ALREADY_EXISTS,
          "an existing folder is left as it is");
    RemoveDirectoryW(made.c_str());

    struct Case {
        const wchar_t *sddl;
        bool writable;
        const char *what;
    };
    // Two rows turn on finer rules. An entry marked IO applies only to what is created inside, so
    // full control for CO does not open the folder itself. The last row grants nothing to Users in
    // its entries, yet an owner may rewrite the DACL, so it counts as writable.
    const Case cases[] = {
        {L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)", false, "the tool's own DACL"},
        {L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;AU)", true, "signed-in users may modify"},
        {L"O:BAD:P(A;OICI;FA;;;BA)(A;CI;0x4;;;BU)", true, "users may add folders"},
        {L"O:BAD:P(A;OICI;FA;;;BA)(A;OICIIO;FA;;;CO)", false, "creator-owner entry only for what is inside"},
        {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;WD)", true, "everyone full control"},
        {L"O:BUD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)", true, "owned by Users"},
    };
    // Judged in memory everywhere; on a real folder where the system keeps what is set (not Wine, which
    // reads back a DACL made from the Unix mode bits).
    const bool onDisk = !underWine();
    if (!onDisk)
        std::printf("skip  owner and DACL set on a folder and read back (Wine keeps only mode bits)\n");
    const std::wstring other = tempPath(L"vela-smoke-acl");
    for (const Case &c : cases) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &sd, nullptr);
        // The null test comes first, so a string that could not be converted fails the check
        // without being judged.
        check(sd && vela::win32::descriptorWritableByOthers(sd) == c.writable,
              std::string(c.what) + (c.writable ? ": writable by others" : ": administrators only"));
        if (onDisk) {
            // A fresh folder for each case, so that no owner or entry of the previous one carries
            // over.
            RemoveDirectoryW(other.c_str());
            CreateDirectoryW(other.c_str(), nullptr);
            PSID owner = nullptr;
            PACL dacl = nullptr;
            BOOL present = FALSE, defaulted = FALSE;
            GetSecurityDescriptorOwner(sd, &owner, &defaulted);
            GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
            // Owner and list are passed as pointers into sd, which must live until this call
            // returns. The P in the strings is a control flag that does not travel with the list,
            // so protection is asked for separately; without it the parent's inheritable entries
            // would be added.
            const DWORD set = SetNamedSecurityInfoW(const_cast<wchar_t *>(other.c_str()), SE_FILE_OBJECT,
                                                    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                                        PROTECTED_DACL_SECURITY_INFORMATION,
                                                    owner, nullptr, dacl, nullptr);
            check(set == ERROR_SUCCESS && vela::win32::writableByOthers(other) == c.writable,
                  std::string("  the same on a folder (") + securityOf(other) + ")");
        }
        LocalFree(sd);
    }
    RemoveDirectoryW(other.c_str());
}

// The extended-length form every file call is given, and the wrappers that take a path below a folder
// deeper than MAX_PATH.
void longPaths() {
    std::printf("-- paths past MAX_PATH\n");
    wchar_t current[MAX_PATH + 1] = {};
    GetCurrentDirectoryW(MAX_PATH + 1, current);
    std::wstring here = current;
    if (!here.empty() && here.back() == L'\\')
        here.pop_back();
    struct Case {
        std::wstring path;
        std::wstring extended;
    };
    const Case cases[] = {
        {L"C:\\a\\b.txt", L"\\\\?\\C:\\a\\b.txt"},
        {L"C:/a/./b/../c.txt", L"\\\\?\\C:\\a\\c.txt"},
        {L"C:\\a\\b.\\c ", L"\\\\?\\C:\\a\\b\\c"},
        {L"rel\\x.txt", L"\\\\?\\" + here + L"\\rel\\x.txt"},
        {L"\\\\server\\share\\x.txt", L"\\\\?\\UNC\\server\\share\\x.txt"},
        {L"//server/share/a/../x.txt", L"\\\\?\\UNC\\server\\share\\x.txt"},
        {L"\\\\?\\C:\\a\\..\\b", L"\\\\?\\C:\\a\\..\\b"},
        {L"\\\\?\\UNC\\server\\share", L"\\\\?\\UNC\\server\\share"},
        {L"\\\\.\\pipe\\x", L"\\\\.\\pipe\\x"},
        {L"", L""},
    };
    for (const Case &c : cases) {
        const std::wstring got = vela::win32::extendedPath(c.path);
        check(got == c.extended, "\"" + utf8(c.path) + "\" -> \"" + utf8(got) + "\"");
    }

    // Eight levels of 40 characters below the temporary folder, made and read by the wrappers.
    const std::wstring top = tempPath(L"vela-smoke-long");
    std::wstring deep = top;
    std::vector<std::wstring> made;
    bool allMade = true;
    unsigned long code = 0;
    // Level 0 is the top folder itself. Each of the eight below adds 38 characters, separator
    // included, so they add 304: past MAX_PATH's 260 and the 300 asked for below, however short
    // the temporary path is.
    for (int level = 0; level <= 8 && allMade; ++level) {
        if (level > 0)
            deep += L"\\folder-of-forty-characters-at-level-" + std::to_wstring(level);
        // An existing folder is accepted, so the remains of an interrupted run do not stop the
        // test. The first other error ends the loop.
        allMade = vela::win32::createProtectedFolder(deep, &code) || code == ERROR_ALREADY_EXISTS;
        made.push_back(deep);
    }
    check(allMade && deep.size() > 300,
          "folders made down to " + std::to_string(deep.size()) + " characters");
    const std::wstring file = deep + L"\\setup.msi";
    // A direct system call needs the extended form spelled out. The wrappers below are given the
    // plain path on purpose, to show that they convert it themselves.
    const HANDLE written = CreateFileW(vela::win32::extendedPath(file).c_str(), GENERIC_WRITE, 0, nullptr,
                                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD done = 0;
    check(written != INVALID_HANDLE_VALUE && WriteFile(written, "MSI", 3, &done, nullptr) && done == 3,
          "a file written there");
    if (written != INVALID_HANDLE_VALUE)
        CloseHandle(written);
    void *held = vela::win32::openHeld(file, &code);
    // After success code may still hold a value from the folder loop, so 0 is printed in its
    // place.
    check(held != nullptr, "held for reading (error " + std::to_string(held ? 0 : code) + ")");
    vela::win32::closeHandle(held);
    check(vela::win32::writableByOthers(deep).has_value(), "its folder's security read");
    check(vela::win32::freeSpace(deep).value_or(0) > 0, "free space of its volume");
    DeleteFileW(vela::win32::extendedPath(file).c_str());
    // Walks from the deepest folder up, since a folder can be removed only once it is empty; the
    // file had to go first for the same reason.
    for (auto folder = made.rbegin(); folder != made.rend(); ++folder)
        RemoveDirectoryW(vela::win32::extendedPath(*folder).c_str());
    check(GetFileAttributesW(top.c_str()) == INVALID_FILE_ATTRIBUTES, "all of it removed");
}

// The application's resource script is linked in here too: its icon must load and its manifest must
// carry what the tool depends on.
void resources() {
    std::printf("-- resources of vela-install.rc\n");
    const HMODULE self = GetModuleHandleW(nullptr);
    check(FindResourceW(self, L"MAINICON", MAKEINTRESOURCEW(14)) != nullptr, "group icon MAINICON present");
    for (const int size : {16, 32, 48}) {
        // Loaded without the shared flag, so the icon belongs to this code and has to be
        // destroyed.
        HANDLE icon = LoadImageW(self, L"MAINICON", IMAGE_ICON, size, size, 0);
        check(icon != nullptr, "MAINICON loads at " + std::to_string(size) + " px");
        if (icon)
            DestroyIcon(static_cast<HICON>(icon));
    }
    const HRSRC found = FindResourceW(self, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    // A failed step passes null on to the next, and the manifest ends up empty. One check then
    // reports a failure at any of the three stages.
    const HGLOBAL loaded = found ? LoadResource(self, found) : nullptr;
    const char *data = loaded ? static_cast<const char *>(LockResource(loaded)) : nullptr;
    // Resource data carries no terminator, so its length has to come from SizeofResource.
    const std::string manifest = data ? std::string(data, SizeofResource(self, found)) : std::string();
    check(!manifest.empty(), "manifest is resource 1 of type RT_MANIFEST");
    // A plain text search, not XML parsing: another quote style or extra spaces in the manifest
    // would fail here although its meaning stayed the same.
    for (const char *needle :
         {"level=\"requireAdministrator\"", "Microsoft.Windows.Common-Controls", "version=\"6.0.0.0\"",
          ">true</dpiAware>", ">true</longPathAware>", "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a"})
        check(manifest.find(needle) != std::string::npos, std::string("manifest has ") + needle);
}

// The checks before a visit: each answers, and a key, a value or a mutex is seen exactly when it is
// there.
void visitChecks() {
    std::printf("-- checks before a visit\n");
    unsigned long code = 0;
    // Either answer passes, since the test may run with or without those rights; only the lack of
    // an answer fails.
    check(vela::win32::isAdministrator(&code).has_value(),
          "administrator rights answered (error " + std::to_string(code) + ")");
    // Comparing the optional with true or false, here and below, treats an unanswered query as a
    // failure in both directions.
    check(vela::win32::machineKeyExists(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", &code) == true,
          "an existing key is there");
    check(vela::win32::machineKeyExists(L"SOFTWARE\\Vela\\no such key", &code) == false,
          "a missing key is not");
    check(vela::win32::machineValueHasData(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"ProductName",
                                           &code) == true,
          "a value with text holds something");
    check(vela::win32::machineValueHasData(L"SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                                           L"no such value", &code) == false,
          "a missing value holds nothing");
    // The process id keeps the name apart from other runs, so the first look can expect to find
    // nothing.
    const std::wstring name = L"Local\\vela-smoke-" + std::to_wstring(GetCurrentProcessId());
    check(vela::win32::mutexExists(name, &code) == false, "no mutex before it is made");
    const HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    check(mutex != nullptr && vela::win32::mutexExists(name, &code) == true, "the mutex made is seen");
    if (mutex)
        CloseHandle(mutex);
    // A mutex lives until its last handle is closed. This check would therefore also fail if an
    // earlier mutexExists call had kept the handle it opened.
    check(vela::win32::mutexExists(name, &code) == false, "gone once closed");
}

} // namespace

// The pool sizes follow the process's affinity mask, not the machine's processor count.
void usableProcessors() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) {
        check(false, "GetProcessAffinityMask");
        return;
    }
    // The lowest two processors the process may use, or its only one.
    DWORD_PTR narrow = process & (~process + 1);
    // x & (~x + 1) keeps only the lowest set bit. For a mask of 1100 the first step gives 0100,
    // the rest is 1000, and both together make 1100, so 2 is expected. For 0100 the rest is 0 and
    // adds nothing, so 1 is expected.
    const DWORD_PTR rest = process & ~narrow;
    narrow |= rest & (~rest + 1);
    const int expected = narrow == (process & (~process + 1)) ? 1 : 2;
    const bool set = SetProcessAffinityMask(GetCurrentProcess(), narrow);
    // Counted while the narrow mask is in force. The old mask is put back before the check, so a
    // mismatch does not leave the process narrowed.
    const int counted = vela::usableProcessors();
    SetProcessAffinityMask(GetCurrentProcess(), process);
    check(set && counted == expected,
          "usable processors under a mask of " + std::to_string(expected) + ": " + std::to_string(counted));
}

int wmain(int argc, wchar_t **argv) {
    // The child modes come before any test or output: a child that went on would run the whole
    // suite again and start children of its own.
    if (argc >= 3 && std::wstring(argv[1]) == L"--echo")
        return echoArguments(argc, argv);
    // Parsed as unsigned because 0xC0000005 is 3221225477, which a signed 32-bit parse would
    // clamp. The cast to int keeps the same 32 bits, which the parent reads back as unsigned.
    if (argc >= 3 && std::wstring(argv[1]) == L"--exit")
        return static_cast<int>(std::wcstoul(argv[2], nullptr, 10));

    wchar_t self[MAX_PATH + 1] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
    // A planted copy receives no switch of ours, so it is known by its file name. The backslash in
    // front demands the whole name: my-msiexec.exe would not match. This too must come before the
    // tests, or the copy would run them.
    if (endsWithNoCase(self, std::wstring(L"\\") + kPlantedName))
        return plantedCopy();

    std::printf("info  %s\n", underWine() ? "running under Wine" : "running on Windows");
    regionalSettings();
    broadcastAndConnectivity();
    quotingAgainstShellSplitter();
    quotingThroughCreateProcess(self);
    watchedExitCodes(self);
    programsByFullPath(self);
    heldFile(self);
    protectedFolders();
    longPaths();
    resources();
    visitChecks();
    usableProcessors();

    std::printf("%d check(s) failed\n", failures);
    // Reduced to 0 or 1, so the number of failures is found only in the printed line.
    return failures == 0 ? 0 : 1;
}
