#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <optional>

// The file-system calls of the extractor and the download engine, one implementation per system
// (portable/FileSystemPosix.cpp, windows/FileSystemWindows.cpp). Everything below a folder goes
// through folder handles opened once and never follows a link or a reparse point, so that a link
// swapped in meanwhile cannot lead a write elsewhere. Names relative to a folder are one component,
// UTF-8.
namespace vela::fs {

// The outcome of one call: 0 or the system's code (errno; GetLastError() on Windows).
class [[nodiscard]] Status {
public:
    Status() = default;
    explicit Status(int code) : m_code(code) {}
    bool ok() const { return m_code == 0; }
    int code() const { return m_code; }
    // The system's words for it (errno and Windows codes alike).
    QString reason() const {
        if (m_code == kNotFile)
            return QStringLiteral("Not a regular file");
        return m_code == kLink ? QStringLiteral("A link is in the way") : qt_error_string(m_code);
    }

    // The codes the callers make themselves.
    static Status isFolder();  // a file was expected
    static Status notFolder(); // a folder was expected
    static Status diskFull();  // a write stored nothing
    // A regular file was expected: a pipe, a device, a link. No system code says just that.
    static Status notFile() { return Status(kNotFile); }
    // A walk that may not follow links met one: a symbolic link, a junction, any reparse point.
    static Status link() { return Status(kLink); }
    // Nothing of that name, or a folder on the way missing.
    bool isMissing() const;

private:
    static constexpr int kNotFile = -2;
    static constexpr int kLink = -3;
    int m_code = 0;
};

// An open file or folder, closed with the object.
class Handle {
public:
    Handle() = default;
    explicit Handle(qintptr native) : m_native(native) {}
    ~Handle() { reset(); }
    Handle(Handle &&other) noexcept : m_native(other.m_native) { other.m_native = kNone; }
    Handle &operator=(Handle &&other) noexcept {
        if (this != &other) {
            reset();
            m_native = other.m_native;
            other.m_native = kNone;
        }
        return *this;
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;

    bool isOpen() const { return m_native != kNone; }
    qintptr native() const { return m_native; }
    // Hands the handle over; the caller closes it.
    qintptr release() {
        const qintptr native = m_native;
        m_native = kNone;
        return native;
    }
    void reset();
    // Reports what the system could not write back, so it is checked where data was written.
    Status close();

private:
    static constexpr qintptr kNone = -1; // both an invalid descriptor and INVALID_HANDLE_VALUE
    qintptr m_native = kNone;
};

enum class Kind { Missing, File, Folder, Link /* a symbolic link or a reparse point */ };

// What a folder handle is for: reading (a depot on a read-only stick or share) or adding and
// removing names in it too.
enum class FolderAccess { Read, Write };

// --- By path (the caller's own paths: the archive, the output folder and its parents) ---

// Opens a file for readAt(); refuses a folder. *size gets its size.
Status openForReading(const QString &path, Handle &file, qint64 *size);
// Opens the regular file at path for reading, or for reading and writing, without following a link at
// its end and without waiting for anyone: a pipe, a device or a folder there is refused at once.
// *size gets its size.
Status openRegular(const QString &path, QIODevice::OpenMode mode, Handle &file, qint64 *size);
// Makes file (an open handle) the one behind qfile, opened with mode; qfile closes it from then on.
bool adoptInto(Handle &file, QFile &qfile, QIODevice::OpenMode mode);
// Adds bytes at the end of the regular file at path (made when missing, never through a link) in
// one write to a handle that can only append: two processes appending at once never write over each
// other.
Status appendRecord(const QString &path, const QByteArray &bytes);
// Opens a folder, following a link in the path: the folder is the caller's choice.
Status openFolder(const QString &path, Handle &folder, FolderAccess access = FolderAccess::Write);
// Opens the folder at path as itself: a link or a junction there is refused with Status::link(),
// never followed. On Windows nobody can rename or remove the folder while the handle is open.
Status holdFolder(const QString &path, Handle &folder);
// What is at path, without following a link at its end. Advisory only: it can change at once.
Kind kindAt(const QString &path);
// Makes one folder; an existing folder is fine.
Status makeFolderAt(const QString &path);
// Makes the folder at path and those missing on the way to it; existing folders are fine.
Status makeFoldersAt(const QString &path);
// Removes the file or link at path, never a folder, as removeIn() does in the folder that holds it
// (following a link on the way there, as openFolder()). Nothing of that name is fine.
Status removeFileAt(const QString &path);
// Removes an empty folder; failures are ignored.
void removeEmptyFolderAt(const QString &path);
// The bytes the user may still write on the volume that holds folder (an existing folder), quotas
// counted; -1 when the system cannot say.
qint64 freeSpace(const QString &folder);
// Whether the last call that failed on this thread failed for want of room: a full disk or a quota.
// Asked right after the failure, before anything else may set the system's last error.
bool lastFailureWasNoRoom();
// Puts from in the place of to in one step, replacing an existing to. The result keeps from's own
// permissions: a file planted at to passes nothing on.
Status replaceFile(const QString &from, const QString &to);

// Another handle to the file behind native (a descriptor; a HANDLE on Windows), with the same access
// and on Windows the same sharing: what holds the file holds it until both are closed.
Status duplicate(qintptr native, Handle &copy);

// --- Reading and writing ---

// Reads up to length bytes at offset without moving a shared position, so threads can share the
// file. Returns the count, 0 at the end, -1 on failure with *status set.
qint64 readAt(const Handle &file, char *buffer, qint64 length, qint64 offset, Status *status);
Status writeAll(const Handle &file, const char *data, qint64 length);

// --- Relative to open folders, never following a link ---

// Makes folder name in parent (failing when anything of that name exists) and opens it.
Status makeFolder(const Handle &parent, const QByteArray &name, Handle &folder);
// Makes a fresh folder named prefix plus a random tail in parent; *name gets its name.
Status makeUniqueFolder(const Handle &parent, const QByteArray &prefix, Handle &folder, QByteArray *name);
// Creates file name in folder for reading and writing, failing when anything of that name exists (a
// link included, which is never followed).
Status createFile(const Handle &folder, const QByteArray &name, Handle &file);
// Creates a fresh file named prefix plus a random tail in folder, as createFile(); *name gets its name.
Status createUniqueFile(const Handle &folder, const QByteArray &prefix, Handle &file, QByteArray *name);
// Opens the regular file name in folder as openRegular() does: never a link, never waiting on a pipe.
Status openRegularIn(const Handle &folder, const QByteArray &name, QIODevice::OpenMode mode, Handle &file,
                     qint64 *size);
// Puts from in the place of to, both in folder, in one step. Whatever is at to goes, a link included:
// a rename replaces a link, it never writes through it. A folder at to is not replaced.
Status replaceIn(const Handle &folder, const QByteArray &from, const QByteArray &to);
// Removes the file or link name in folder, never a folder. Nothing of that name is fine.
Status removeIn(const Handle &folder, const QByteArray &name);
// Opens the folder at relative ('/'-separated, may be empty for root itself) below root. Fails for a
// path that leaves root; a link inside root is followed only where the system can hold the whole
// walk beneath root (Linux openat2), otherwise refused.
Status openBelow(const Handle &root, const QByteArray &relative, Handle &folder);
// Opens the folder at relative ('/'-separated, may be empty) below root with every component a real
// folder: a link anywhere on the way is refused with Status::link(), ".." too, even where the system
// could keep the walk inside root. With make, missing folders are made (write access only). On
// failure *failed, when given, gets the part of relative up to the component at fault.
Status openFolderBelow(const Handle &root, const QByteArray &relative, FolderAccess access, bool make,
                       Handle &folder, QByteArray *failed = nullptr);
// Opens the regular file at relative below root for reading, with no link anywhere on the way or at
// its end, as openFolderBelow() and openRegularIn() do. *size gets its size.
Status openFileBelow(const Handle &root, const QByteArray &relative, Handle &file, qint64 *size,
                     QByteArray *failed = nullptr);
// Renames fromName in from to toName in to, failing when anything of that name exists there.
Status renameNew(const Handle &from, const QByteArray &fromName, const Handle &to, const QByteArray &toName);
// Moves everything staged holds into target, which may hold files already: new names are moved in
// whole, folders of the same name are merged, files of the same name replaced with the old ones
// left in staged. On failure every step is undone, *failed names the item ('/'-separated, relative)
// and the old files are where they were.
Status mergeInto(const Handle &staged, const Handle &target, QByteArray *failed);
// The names in folder, "." and ".." left out; nothing when it cannot be read.
std::optional<QList<QByteArray>> namesIn(const Handle &folder);
// Removes name in folder with everything below it; failures are ignored.
void removeTree(const Handle &folder, const QByteArray &name);

} // namespace vela::fs
