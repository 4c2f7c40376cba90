#include "platform/FileHolders.h"
#include "platform/FileSystem.h"
#include "platform/windows/Win32Api.h"

#include <QDir>
#include <QRandomGenerator>

#include "platform/windows/WindowsHeaders.h"
// The rest need the types of <windows.h>.
#include <winternl.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace vela::fs {
namespace {

// What a folder handle may do: list, walk, add files and folders, have its attributes read.
constexpr ACCESS_MASK kFolderAccess =
    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_READ_ATTRIBUTES;
// Walking and reading only, which a read-only stick or share grants.
constexpr ACCESS_MASK kFolderReadAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
// Windows' own code for a name that resolves through a reparse point, which the walks refuse.
constexpr DWORD kReparsePoint = ERROR_CANT_RESOLVE_FILENAME;

HANDLE handleOf(const Handle &handle) {
    return reinterpret_cast<HANDLE>(handle.native());
}

Handle adopt(HANDLE handle) {
    return Handle(reinterpret_cast<qintptr>(handle));
}

Status lastError() {
    return Status(int(GetLastError()));
}

// What every path-taking call here is given: its extended-length form, so that an install tree
// deeper than MAX_PATH works on Windows 7 too. Messages keep the caller's plain path.
std::wstring wide(const QString &path) {
    return win32::extendedPath(QDir::toNativeSeparators(path).toStdWString());
}

// Opens or makes name in folder. NtCreateFile is the one call that takes a folder handle for a
// name, as openat() does; Win32 has none. FILE_OPEN_REPARSE_POINT opens a link itself, never its
// target.
Status openRelative(const Handle &folder, const QByteArray &name, ACCESS_MASK access, ULONG disposition,
                    ULONG options, Handle &out) {
    std::wstring wideName = QString::fromUtf8(name).toStdWString();
    UNICODE_STRING unicodeName;
    unicodeName.Buffer = wideName.data();
    unicodeName.Length = USHORT(wideName.size() * sizeof(wchar_t));
    unicodeName.MaximumLength = unicodeName.Length;
    OBJECT_ATTRIBUTES attributes;
    std::memset(&attributes, 0, sizeof attributes);
    attributes.Length = sizeof attributes;
    attributes.RootDirectory = handleOf(folder);
    attributes.ObjectName = &unicodeName;
    attributes.Attributes = OBJ_CASE_INSENSITIVE;
    IO_STATUS_BLOCK io;
    std::memset(&io, 0, sizeof io);
    HANDLE handle = nullptr;
    const NTSTATUS status = NtCreateFile(
        &handle, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition,
        options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT,
        nullptr, 0);
    if (status < 0)
        return Status(int(RtlNtStatusToDosError(status)));
    out = adopt(handle);
    return Status();
}

DWORD attributesOf(const Handle &handle) {
    BY_HANDLE_FILE_INFORMATION info;
    return GetFileInformationByHandle(handleOf(handle), &info) ? info.dwFileAttributes
                                                               : INVALID_FILE_ATTRIBUTES;
}

// A folder below another, which must be a real folder, not a reparse point.
Status openChildFolder(const Handle &parent, const QByteArray &name, Handle &folder,
                       ACCESS_MASK access = kFolderAccess | DELETE) {
    Handle opened;
    if (const Status status = openRelative(parent, name, access, FILE_OPEN, FILE_DIRECTORY_FILE, opened);
        !status.ok())
        return status;
    const DWORD attributes = attributesOf(opened);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return lastError();
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return Status(int(kReparsePoint));
    folder = std::move(opened);
    return Status();
}

// Renames the item of handle to name in folder. The handle stays valid, so a step can be undone. The
// native call, because SetFileInformationByHandle() takes the name for a path of its own (Wine does).
Status renameTo(const Handle &item, const Handle &folder, const QByteArray &name, bool replace) {
    const std::wstring wideName = QString::fromUtf8(name).toStdWString();
    const size_t bytes = wideName.size() * sizeof(wchar_t);
    const size_t size = sizeof(FILE_RENAME_INFO) + bytes;
    std::unique_ptr<char[]> buffer(new char[size]());
    auto *info = reinterpret_cast<FILE_RENAME_INFO *>(buffer.get()); // the layout of FILE_RENAME_INFORMATION
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    info->RootDirectory = handleOf(folder);
    info->FileNameLength = DWORD(bytes);
    std::memcpy(info->FileName, wideName.data(), bytes);
    IO_STATUS_BLOCK io;
    std::memset(&io, 0, sizeof io);
    const NTSTATUS status =
        NtSetInformationFile(handleOf(item), &io, info, ULONG(size), FileRenameInformation);
    return status < 0 ? Status(int(RtlNtStatusToDosError(status))) : Status();
}

std::atomic<int> holdPatienceMs{10000};

// What a scanner or an indexer holding the file for a moment makes a rename or a delete fail with.
bool heldCode(int code) {
    return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED || code == ERROR_LOCK_VIOLATION;
}

// Access denied that no waiting cures: a read-only file, or a folder where a file is meant.
bool deniedForGood(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0;
}

DWORD attributesAt(const std::wstring &path) {
    return GetFileAttributesW(path.c_str());
}

// Reading attributes needs no sharing, so this opens what others hold too.
DWORD attributesIn(const Handle &folder, const QByteArray &name) {
    Handle item;
    return openRelative(folder, name, FILE_READ_ATTRIBUTES, FILE_OPEN, 0, item).ok()
               ? attributesOf(item)
               : INVALID_FILE_ATTRIBUTES;
}

// Runs attempt until it succeeds, fails for another reason or the patience is used up, pausing
// 50, 100, 200, 400, 800 ms, then a second at a time. attributes (of the file in the way) is asked
// once, at the first access denied.
template <typename Attempt, typename Attributes>
Status untilReleased(Attempt attempt, Attributes attributes) {
    Status status = attempt();
    if (status.ok() || !heldCode(status.code()) ||
        (status.code() == ERROR_ACCESS_DENIED && deniedForGood(attributes())))
        return status;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(holdPatienceMs.load());
    for (DWORD pause = 50;; pause = std::min<DWORD>(pause * 2, 1000)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0)
            return status;
        if (!pauseForHolder(int(std::min<DWORD>(pause, DWORD(left)))))
            return status; // the tool quits
        status = attempt();
        if (status.ok() || !heldCode(status.code()))
            return status;
    }
}

Status renameWaiting(const Handle &item, const Handle &folder, const QByteArray &name, bool replace) {
    return untilReleased([&] { return renameTo(item, folder, name, replace); },
                         [&] { return attributesIn(folder, name); });
}

// Opens name in folder for deleting or renaming it, waiting while someone holds it.
Status openForMove(const Handle &folder, const QByteArray &name, Handle &item, ULONG options = 0) {
    return untilReleased(
        [&] { return openRelative(folder, name, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN, options, item); },
        [&] { return attributesIn(folder, name); });
}

// The Restart Manager (rstrtmgr.dll, Vista on), declared here as it is documented.
namespace rm {
constexpr UINT kMaxAppName = 255;
constexpr UINT kMaxServiceName = 63;
constexpr UINT kSessionKeyLength = 32;
struct UniqueProcess {
    DWORD processId;
    FILETIME startTime;
};
struct ProcessInfo {
    UniqueProcess process;
    WCHAR appName[kMaxAppName + 1];
    WCHAR serviceShortName[kMaxServiceName + 1];
    int applicationType;
    ULONG appStatus;
    DWORD terminalSessionId;
    BOOL restartable;
};
using StartSession = DWORD(WINAPI *)(DWORD *, DWORD, WCHAR *);
using RegisterResources = DWORD(WINAPI *)(DWORD, UINT, LPCWSTR *, UINT, UniqueProcess *, UINT, LPCWSTR *);
using GetList = DWORD(WINAPI *)(DWORD, UINT *, UINT *, ProcessInfo *, DWORD *);
using EndSession = DWORD(WINAPI *)(DWORD);

template <typename Function> Function find(HMODULE module, const char *name) {
    return reinterpret_cast<Function>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}
} // namespace rm

struct Child {
    QByteArray name;
    bool isDir;
    bool isLink; // a reparse point
};

// The names in a folder, read before anything changes in it.
bool listFolder(const Handle &folder, std::vector<Child> *children) {
    constexpr DWORD kSize = 64 * 1024;
    std::unique_ptr<char[]> buffer(new char[kSize]);
    FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
    for (;;) {
        if (!GetFileInformationByHandleEx(handleOf(folder), kind, buffer.get(), kSize))
            return GetLastError() == ERROR_NO_MORE_FILES;
        kind = FileIdBothDirectoryInfo;
        for (const char *at = buffer.get();;) {
            const auto *item = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO *>(at);
            const QString name =
                QString::fromWCharArray(item->FileName, int(item->FileNameLength / sizeof(WCHAR)));
            if (name != QLatin1String(".") && name != QLatin1String(".."))
                children->push_back({name.toUtf8(), (item->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                                     (item->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0});
            if (item->NextEntryOffset == 0)
                break;
            at += item->NextEntryOffset;
        }
    }
}

// Moves the children of one staged folder into its target; see mergeInto(). Windows cannot swap two
// files in one call, so a file of the same name is first moved aside into the staged folder; both
// moves go by handle and are undone by handle.
class Merger {
public:
    Status run(const Handle &staged, const Handle &target, QByteArray *failed) {
        const Status status = moveChildren(staged, target, QByteArray(), failed);
        if (!status.ok())
            undo();
        return status;
    }

private:
    struct Step {
        const Handle *from;
        const Handle *to;
        QByteArray name;
        Handle moved; // now to\name
        Handle old;   // was to\name, now in from, when one was replaced
    };

    Status moveChildren(const Handle &from, const Handle &to, const QByteArray &prefix, QByteArray *failed) {
        std::vector<Child> children;
        if (!listFolder(from, &children)) {
            *failed = prefix;
            return lastError();
        }
        for (const Child &child : children) {
            *failed = prefix + child.name;
            // The staged tree holds only what was unpacked: a link there was put in by someone else.
            if (child.isLink)
                return Status(int(kReparsePoint));
            Handle existing;
            const Status found = openForMove(to, child.name, existing);
            if (!found.ok() && found.code() != ERROR_FILE_NOT_FOUND)
                return found;
            if (child.isDir && found.ok()) {
                existing.reset();
                auto source = std::make_unique<Handle>();
                auto target = std::make_unique<Handle>();
                if (Status status = openChildFolder(from, child.name, *source); !status.ok())
                    return status;
                if (Status status = openChildFolder(to, child.name, *target); !status.ok())
                    return status;
                const Handle &s = *source;
                const Handle &t = *target;
                m_folders.push_back(std::move(source));
                m_folders.push_back(std::move(target));
                if (Status status = moveChildren(s, t, prefix + child.name + '/', failed); !status.ok())
                    return status;
                continue;
            }
            Step step{&from, &to, child.name, Handle(), Handle()};
            if (Status status = openForMove(from, child.name, step.moved); !status.ok())
                return status;
            if (found.ok()) {
                if (attributesOf(existing) & FILE_ATTRIBUTE_DIRECTORY)
                    return Status::isFolder();
                if (Status status = moveAside(existing, from); !status.ok())
                    return status;
                step.old = std::move(existing);
            }
            if (Status status = renameWaiting(step.moved, to, child.name, false); !status.ok()) {
                if (step.old.isOpen())
                    (void)renameWaiting(step.old, to, child.name, false);
                return status;
            }
            m_steps.push_back(std::move(step));
        }
        return Status();
    }

    // Gives the old file a fresh name in the staged folder, where it is removed with the rest.
    static Status moveAside(const Handle &old, const Handle &staged) {
        for (int attempt = 0;; ++attempt) {
            const QByteArray name =
                "replaced-" + QByteArray::number(QRandomGenerator::global()->generate(), 36);
            const Status status = renameWaiting(old, staged, name, false);
            if (status.ok() ||
                (status.code() != ERROR_ALREADY_EXISTS && status.code() != ERROR_FILE_EXISTS) ||
                attempt > 100)
                return status;
        }
    }

    void undo() {
        for (auto step = m_steps.rbegin(); step != m_steps.rend(); ++step) {
            (void)renameWaiting(step->moved, *step->from, step->name, false);
            if (step->old.isOpen())
                (void)renameWaiting(step->old, *step->to, step->name, false);
        }
    }

    std::vector<Step> m_steps;
    std::vector<std::unique_ptr<Handle>> m_folders; // every folder a step names, open until undone
};

} // namespace

Status Status::isFolder() {
    return Status(ERROR_ACCESS_DENIED); // what Windows itself says when a folder is opened as a file
}

Status Status::notFolder() {
    return Status(ERROR_DIRECTORY);
}

Status Status::diskFull() {
    return Status(ERROR_DISK_FULL);
}

bool Status::isMissing() const {
    // ERROR_DIRECTORY: a file where a folder on the way should be.
    return m_code == ERROR_FILE_NOT_FOUND || m_code == ERROR_PATH_NOT_FOUND || m_code == ERROR_DIRECTORY;
}

void Handle::reset() {
    if (m_native != kNone)
        CloseHandle(reinterpret_cast<HANDLE>(m_native));
    m_native = kNone;
}

Status Handle::close() {
    const HANDLE handle = reinterpret_cast<HANDLE>(m_native);
    m_native = kNone;
    return handle != INVALID_HANDLE_VALUE && !CloseHandle(handle) ? lastError() : Status();
}

Status openForReading(const QString &path, Handle &file, qint64 *size) {
    // No write sharing: the archive cannot change while it is read.
    Handle opened = adopt(CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER length;
    if (!opened.isOpen() || !GetFileSizeEx(handleOf(opened), &length))
        return lastError();
    if (GetFileType(handleOf(opened)) != FILE_TYPE_DISK)
        return Status::notFile();
    *size = qint64(length.QuadPart);
    file = std::move(opened);
    return Status();
}

// A disk file that is neither a folder nor a reparse point (a link or junction, opened as itself).
Status regularFile(const Handle &opened) {
    if (GetFileType(handleOf(opened)) != FILE_TYPE_DISK)
        return Status::notFile();
    const DWORD attributes = attributesOf(opened);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return lastError();
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return Status::isFolder();
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return Status::notFile();
    return Status();
}

Status openRegular(const QString &path, QIODevice::OpenMode mode, Handle &file, qint64 *size) {
    const bool write = (mode & QIODevice::WriteOnly) != 0;
    // The reparse point itself, never where it leads: refused below like any other non-file.
    Handle opened = adopt(CreateFileW(wide(path).c_str(), write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                                      FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!opened.isOpen())
        return lastError();
    if (const Status regular = regularFile(opened); !regular.ok())
        return regular;
    LARGE_INTEGER length;
    if (!GetFileSizeEx(handleOf(opened), &length))
        return lastError();
    *size = qint64(length.QuadPart);
    file = std::move(opened);
    return Status();
}

bool adoptInto(Handle &file, QFile &qfile, QIODevice::OpenMode mode) {
    // The C runtime's descriptor owns the handle from here on; QFile closes both.
    const int flags = _O_BINARY | ((mode & QIODevice::WriteOnly) ? _O_RDWR : _O_RDONLY);
    const int fd = _open_osfhandle(intptr_t(file.native()), flags);
    if (fd < 0)
        return false;
    file.release();
    if (qfile.open(fd, mode, QFileDevice::AutoCloseHandle))
        return true;
    _close(fd); // and the handle with it
    return false;
}

Status appendRecord(const QString &path, const QByteArray &bytes) {
    // Append data only, without FILE_WRITE_DATA: the system puts every write at the end of the file as
    // it is at that moment, so two tools appending at once never write over each other's records.
    // Reading too, which a lock needs; it does not change where writes go.
    Handle opened = adopt(CreateFileW(wide(path).c_str(), FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!opened.isOpen())
        return lastError();
    if (const Status regular = regularFile(opened); !regular.ok())
        return regular.code() == Status::isFolder().code() ? Status::notFile() : regular;
    // Writers also take turns on one byte far past any real end: Wine finds the end and writes in two
    // steps, and a record longer than one write call is kept whole on any system.
    OVERLAPPED turn{};
    turn.OffsetHigh = 0x40000000;
    if (!LockFileEx(handleOf(opened), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &turn))
        return lastError();
    const Status written = writeAll(opened, bytes.constData(), bytes.size());
    UnlockFileEx(handleOf(opened), 0, 1, 0, &turn);
    return written.ok() ? opened.close() : written;
}

Status openFolder(const QString &path, Handle &folder, FolderAccess access) {
    const ACCESS_MASK rights = access == FolderAccess::Read ? kFolderReadAccess : kFolderAccess;
    Handle opened = adopt(CreateFileW(wide(path).c_str(), rights | SYNCHRONIZE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!opened.isOpen())
        return lastError();
    const DWORD attributes = attributesOf(opened);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return lastError();
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return Status::notFolder();
    folder = std::move(opened);
    return Status();
}

Status holdFolder(const QString &path, Handle &folder) {
    // Reading access, so that the sharing counts: a handle that may only read attributes would let
    // anyone rename the folder all the same. The reparse point itself is opened, never its target.
    Handle opened =
        adopt(CreateFileW(wide(QDir::cleanPath(path)).c_str(),
                          FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!opened.isOpen())
        return lastError();
    const DWORD attributes = attributesOf(opened);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return lastError();
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return Status::link();
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return Status::notFolder();
    folder = std::move(opened);
    return Status();
}

Kind kindAt(const QString &path) {
    const DWORD attributes = GetFileAttributesW(wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return Kind::Missing;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return Kind::Link;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? Kind::Folder : Kind::File;
}

qint64 freeSpace(const QString &folder) {
    // Not QStorageInfo: Qt 5 asks for the volume with the plain path, which fails past MAX_PATH.
    const std::optional<unsigned long long> bytes =
        win32::freeSpace(QDir::toNativeSeparators(folder).toStdWString());
    return bytes ? qint64(*bytes) : -1;
}

bool lastFailureWasNoRoom() {
    const DWORD code = GetLastError();
    return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL;
}

Status makeFolderAt(const QString &path) {
    if (CreateDirectoryW(wide(path).c_str(), nullptr))
        return Status();
    const Status status = lastError();
    return status.code() == ERROR_ALREADY_EXISTS && kindAt(path) == Kind::Folder ? Status() : status;
}

void removeEmptyFolderAt(const QString &path) {
    RemoveDirectoryW(wide(path).c_str());
}

Status replaceFile(const QString &from, const QString &to) {
    // Not ReplaceFileW: that one gives the new file the old one's attributes and access rights. A
    // moved file keeps its own, those a new file gets in that folder.
    const std::wstring source = wide(from);
    const std::wstring target = wide(to);
    return untilReleased(
        [&] {
            return MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) ? Status()
                                                                                          : lastError();
        },
        [&] { return attributesAt(target); });
}

Status duplicate(qintptr native, Handle &copy) {
    HANDLE duplicated = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(native), GetCurrentProcess(),
                         &duplicated, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return lastError();
    copy = adopt(duplicated);
    return Status();
}

qint64 readAt(const Handle &file, char *buffer, qint64 length, qint64 offset, Status *status) {
    OVERLAPPED at;
    std::memset(&at, 0, sizeof at);
    at.Offset = DWORD(offset & 0xffffffff);
    at.OffsetHigh = DWORD(offset >> 32);
    DWORD done = 0;
    if (ReadFile(handleOf(file), buffer, DWORD(std::min<qint64>(length, 1 << 30)), &done, &at))
        return qint64(done);
    if (GetLastError() == ERROR_HANDLE_EOF)
        return 0;
    *status = lastError();
    return -1;
}

Status writeAll(const Handle &file, const char *data, qint64 length) {
    while (length > 0) {
        DWORD done = 0;
        if (!WriteFile(handleOf(file), data, DWORD(std::min<qint64>(length, 1 << 30)), &done, nullptr))
            return lastError();
        if (done == 0)
            return Status::diskFull();
        data += done;
        length -= done;
    }
    return Status();
}

Status makeFolder(const Handle &parent, const QByteArray &name, Handle &folder) {
    return openRelative(parent, name, kFolderAccess | DELETE, FILE_CREATE, FILE_DIRECTORY_FILE, folder);
}

Status makeUniqueFolder(const Handle &parent, const QByteArray &prefix, Handle &folder, QByteArray *name) {
    for (int attempt = 0;; ++attempt) {
        *name = prefix + QByteArray::number(QRandomGenerator::global()->generate(), 36);
        const Status status = makeFolder(parent, *name, folder);
        if ((status.code() != ERROR_ALREADY_EXISTS && status.code() != ERROR_FILE_EXISTS) || attempt > 100)
            return status;
    }
}

Status createFile(const Handle &folder, const QByteArray &name, Handle &file) {
    return openRelative(folder, name, GENERIC_READ | GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_CREATE,
                        FILE_NON_DIRECTORY_FILE, file);
}

Status createUniqueFile(const Handle &folder, const QByteArray &prefix, Handle &file, QByteArray *name) {
    for (int attempt = 0;; ++attempt) {
        *name = prefix + QByteArray::number(QRandomGenerator::global()->generate(), 36);
        const Status status = createFile(folder, *name, file);
        if ((status.code() != ERROR_ALREADY_EXISTS && status.code() != ERROR_FILE_EXISTS) || attempt > 100)
            return status;
    }
}

Status openRegularIn(const Handle &folder, const QByteArray &name, QIODevice::OpenMode mode, Handle &file,
                     qint64 *size) {
    const ACCESS_MASK access = (mode & QIODevice::WriteOnly) ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
    // The reparse point itself, never where it leads (openRelative() asks for that).
    Handle opened;
    if (const Status status = openRelative(folder, name, access | FILE_READ_ATTRIBUTES, FILE_OPEN,
                                           FILE_NON_DIRECTORY_FILE, opened);
        !status.ok())
        return status;
    const DWORD attributes = attributesOf(opened);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return Status::link();
    if (const Status regular = regularFile(opened); !regular.ok())
        return regular;
    LARGE_INTEGER length;
    if (!GetFileSizeEx(handleOf(opened), &length))
        return lastError();
    *size = qint64(length.QuadPart);
    file = std::move(opened);
    return Status();
}

Status replaceIn(const Handle &folder, const QByteArray &from, const QByteArray &to) {
    Handle item;
    if (const Status status = openForMove(folder, from, item, FILE_NON_DIRECTORY_FILE); !status.ok())
        return status;
    // The rename replaces a link at to as it would a file: the link itself goes.
    return renameWaiting(item, folder, to, true);
}

Status removeIn(const Handle &folder, const QByteArray &name) {
    Handle item;
    const Status opened = openForMove(folder, name, item, FILE_NON_DIRECTORY_FILE);
    if (opened.isMissing())
        return Status();
    if (!opened.ok())
        return opened;
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = TRUE;
    return untilReleased(
        [&] {
            return SetFileInformationByHandle(handleOf(item), FileDispositionInfo, &disposition,
                                              sizeof disposition)
                       ? Status()
                       : lastError();
        },
        [&] { return attributesOf(item); });
}

Status openBelow(const Handle &root, const QByteArray &relative, Handle &folder) {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handleOf(root), GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        return lastError();
    Handle current = adopt(copy);
    for (const QByteArray &part : relative.split('/')) {
        if (part.isEmpty() || part == ".")
            continue;
        if (part == "..")
            return Status(int(kReparsePoint));
        Handle next;
        if (const Status status = openChildFolder(current, part, next); !status.ok())
            return status;
        current = std::move(next);
    }
    folder = std::move(current);
    return Status();
}

Status openFolderBelow(const Handle &root, const QByteArray &relative, FolderAccess access, bool make,
                       Handle &folder, QByteArray *failed) {
    const ACCESS_MASK rights = access == FolderAccess::Read ? kFolderReadAccess : kFolderAccess | DELETE;
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handleOf(root), GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        return lastError();
    Handle current = adopt(copy);
    QByteArray walked;
    for (const QByteArray &part : relative.split('/')) {
        if (part.isEmpty() || part == ".")
            continue;
        walked += walked.isEmpty() ? part : '/' + part;
        if (failed)
            *failed = walked;
        if (part == "..")
            return Status(int(ERROR_INVALID_NAME));
        Handle next;
        Status status = openChildFolder(current, part, next, rights);
        if (status.isMissing() && make && access == FolderAccess::Write) {
            // Made here, or by someone else meanwhile and then opened as any other: never a link.
            status = makeFolder(current, part, next);
            if (status.code() == ERROR_ALREADY_EXISTS || status.code() == ERROR_FILE_EXISTS)
                status = openChildFolder(current, part, next, rights);
        }
        if (status.code() == int(kReparsePoint))
            return Status::link();
        if (!status.ok())
            return status;
        current = std::move(next);
    }
    folder = std::move(current);
    return Status();
}

Status openFileBelow(const Handle &root, const QByteArray &relative, Handle &file, qint64 *size,
                     QByteArray *failed) {
    const qsizetype slash = relative.lastIndexOf('/');
    Handle parent;
    if (const Status status = openFolderBelow(root, slash < 0 ? QByteArray() : relative.left(slash),
                                              FolderAccess::Read, false, parent, failed);
        !status.ok())
        return status;
    if (failed)
        *failed = relative;
    const QByteArray name = relative.mid(slash + 1);
    if (name.isEmpty() || name == "." || name == "..")
        return Status::isFolder();
    return openRegularIn(parent, name, QIODevice::ReadOnly, file, size);
}

Status renameNew(const Handle &from, const QByteArray &fromName, const Handle &to, const QByteArray &toName) {
    Handle item;
    if (const Status status = openForMove(from, fromName, item); !status.ok())
        return status;
    return renameWaiting(item, to, toName, false);
}

Status mergeInto(const Handle &staged, const Handle &target, QByteArray *failed) {
    return Merger().run(staged, target, failed);
}

std::optional<QList<QByteArray>> namesIn(const Handle &folder) {
    std::vector<Child> children;
    if (!folder.isOpen() || !listFolder(folder, &children))
        return std::nullopt;
    QList<QByteArray> names;
    for (const Child &child : children)
        names.append(child.name);
    return names;
}

void removeTree(const Handle &folder, const QByteArray &name) {
    Handle item;
    if (!untilReleased(
             [&] {
                 return openRelative(folder, name,
                                     DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES |
                                         FILE_WRITE_ATTRIBUTES,
                                     FILE_OPEN, 0, item);
             },
             [&] { return attributesIn(folder, name); })
             .ok())
        return;
    const DWORD attributes = attributesOf(item);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        std::vector<Child> children;
        if (listFolder(item, &children)) {
            for (const Child &child : children)
                removeTree(item, child.name);
        }
    }
    // A read-only file (an old one replaced) cannot be deleted until the flag is gone.
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        FILE_BASIC_INFO basic;
        std::memset(&basic, 0, sizeof basic);
        const DWORD rest = attributes & ~DWORD(FILE_ATTRIBUTE_READONLY);
        basic.FileAttributes = rest ? rest : FILE_ATTRIBUTE_NORMAL;
        SetFileInformationByHandle(handleOf(item), FileBasicInfo, &basic, sizeof basic);
    }
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = TRUE;
    SetFileInformationByHandle(handleOf(item), FileDispositionInfo, &disposition, sizeof disposition);
}

void setHoldPatience(int milliseconds) {
    holdPatienceMs = milliseconds;
}

int holdPatience() {
    return holdPatienceMs;
}

QString whoHolds(const QString &path) {
    // From the system folder by its full name: never a DLL of that name planted beside the program.
    static const HMODULE library = [] {
        WCHAR folder[MAX_PATH];
        const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
        if (length == 0 || length >= MAX_PATH)
            return HMODULE(nullptr);
        return LoadLibraryW((std::wstring(folder, length) + L"\\rstrtmgr.dll").c_str());
    }();
    if (!library)
        return QString();
    const auto start = rm::find<rm::StartSession>(library, "RmStartSession");
    const auto add = rm::find<rm::RegisterResources>(library, "RmRegisterResources");
    const auto list = rm::find<rm::GetList>(library, "RmGetList");
    const auto end = rm::find<rm::EndSession>(library, "RmEndSession");
    if (!start || !add || !list || !end)
        return QString();
    DWORD session = 0;
    WCHAR key[rm::kSessionKeyLength + 1] = {};
    if (start(&session, 0, key) != ERROR_SUCCESS)
        return QString();
    // The Restart Manager is not documented to take the extended form: the plain one while it fits.
    std::wstring file = QDir::toNativeSeparators(QDir::cleanPath(path)).toStdWString();
    if (file.size() >= MAX_PATH)
        file = wide(path);
    LPCWSTR files[] = {file.c_str()};
    std::vector<rm::ProcessInfo> found;
    if (add(session, 1, files, 0, nullptr, 0, nullptr) == ERROR_SUCCESS) {
        // The list can grow between asking its length and reading it.
        for (int attempt = 0; attempt < 3; ++attempt) {
            UINT needed = 0;
            UINT count = UINT(found.size());
            DWORD reasons = 0;
            const DWORD result = list(session, &needed, &count, found.data(), &reasons);
            if (result == ERROR_SUCCESS) {
                found.resize(count);
                break;
            }
            found.clear();
            if (result != ERROR_MORE_DATA)
                break;
            found.resize(needed);
        }
    }
    end(session);
    QStringList holders;
    for (const rm::ProcessInfo &process : found) {
        const QString name = QString::fromWCharArray(process.appName).trimmed();
        holders << (name.isEmpty() ? QStringLiteral("proces %1").arg(process.process.processId)
                                   : QStringLiteral("program „%1“").arg(name));
    }
    holders.removeDuplicates();
    return holders.join(QStringLiteral(", "));
}

bool isHeld(const QString &path, const Status &status) {
    if (!heldCode(status.code()))
        return false;
    return status.code() != ERROR_ACCESS_DENIED || !deniedForGood(attributesAt(wide(path)));
}

QString heldBy(const QString &path, const Status &status) {
    if (!heldCode(status.code()))
        return QString();
    const QString holder = whoHolds(path);
    return holder.isEmpty() ? QString() : QStringLiteral(" (drži je %1)").arg(holder);
}

// Here the real holders do: the tests hold a file with a program of their own.
void setStandInHolder(std::function<bool(const QByteArray &name)>) {}

} // namespace vela::fs
