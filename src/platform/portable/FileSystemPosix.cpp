#include "platform/FileHolders.h"
#include "platform/FileSystem.h"

#include <QFile>
#include <QRandomGenerator>
#include <QStorageInfo>

#include <QDeadlineTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

namespace vela::fs {
namespace {

int fdOf(const Handle &handle) {
    return int(handle.native());
}

// Has to run before another call can change errno. In a return statement it is evaluated before
// the local objects are destroyed.
Status lastError() {
    return Status(errno);
}

// Opens a folder below another; the last component may not be a link.
int openChildFolder(int parent, const char *name) {
    int fd;
    do
        fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// A descriptor opened with O_NONBLOCK, kept only when it is a regular file; it blocks from then on.
Status keepRegular(Handle &opened, Handle &file, qint64 *size) {
    struct stat st;
    if (fstat(fdOf(opened), &st) != 0)
        return lastError();
    if (S_ISDIR(st.st_mode))
        return Status::isFolder();
    if (!S_ISREG(st.st_mode))
        return Status::notFile();
    const int flags = fcntl(fdOf(opened), F_GETFL);
    if (flags < 0 || fcntl(fdOf(opened), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return lastError();
    *size = qint64(st.st_size);
    // The caller's handle changes only here; on the returns above, the descriptor stays in opened.
    file = std::move(opened);
    return Status();
}

// Why a no-follow open of name in folder failed: a link there says so, whatever errno the open gave.
Status whyNotOpened(int folder, const char *name) {
    // Taken first, because fstatat() below may overwrite errno.
    const Status status = lastError();
    struct stat st;
    if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return Status::link();
    return status;
}

enum class Type { File, Folder, Link };

// The names in a folder, read before anything changes in it.
bool listFolder(int folder, std::vector<std::pair<QByteArray, Type>> *children) {
    // Opening "." anew gives readdir() a read position of its own, and closedir() then closes this
    // descriptor and not the caller's.
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    DIR *dir = fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    while (const dirent *item = readdir(dir)) {
        if (qstrcmp(item->d_name, ".") == 0 || qstrcmp(item->d_name, "..") == 0)
            continue;
        unsigned char type = item->d_type;
        // Some file systems do not fill in d_type. The entry itself is then examined without
        // following a link; if that fails too, it counts as a file.
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (fstatat(folder, item->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
        }
        // Pipes, sockets and devices end up as File too; only folders and links are told apart.
        children->emplace_back(QByteArray(item->d_name), type == DT_DIR   ? Type::Folder
                                                         : type == DT_LNK ? Type::Link
                                                                          : Type::File);
    }
    closedir(dir);
    return true;
}

// Returns 0 or an errno value, not -1. A taken name gives EEXIST, even when a dangling link holds
// it, since the fallback does not follow links.
int renameNoReplace(int from, const char *fromName, int to, const char *toName) {
    if (renameat2(from, fromName, to, toName, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // File systems that cannot refuse to replace: the check just before has to do.
    struct stat st;
    if (fstatat(to, toName, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    return renameat(from, fromName, to, toName) == 0 ? 0 : errno;
}

// Moves the children of one staged folder into its target; see mergeInto().
class Merger {
public:
    // After a failure, failed names the entry the merge stopped at, relative to the target. After
    // success it may still hold the last entry seen and means nothing.
    Status run(const Handle &staged, const Handle &target, QByteArray *failed) {
        m_root = &target;
        const Status status = moveChildren(fdOf(staged), fdOf(target), QByteArray(), failed);
        // The status already holds its code, so the renames in undo() cannot change what is
        // returned.
        if (!status.ok())
            undo();
        return status;
    }

private:
    // One rename that undo() can reverse. The descriptors of the topmost pair come from run()'s
    // arguments, which therefore have to stay open for the whole run.
    struct Step {
        int from, to; // folders, kept open in m_folders
        QByteArray name;
        bool exchanged;
    };

    // What the target holds decides: a free name takes a rename, a folder over a folder is merged
    // by recursion, and a file is swapped with what is there. With "bin/a" and "bin/b" staged and
    // only "bin/a" in the target, "a" is swapped and "b" is moved.
    Status moveChildren(int from, int to, const QByteArray &prefix, QByteArray *failed) {
        std::vector<std::pair<QByteArray, Type>> children;
        if (!listFolder(from, &children)) {
            *failed = prefix;
            return lastError();
        }
        for (const auto &[name, type] : children) {
            const char *n = name.constData();
            const bool isDir = type == Type::Folder;
            *failed = prefix + name;
            // The staged tree holds only what was unpacked: a link there was put in by someone else.
            if (type == Type::Link)
                return Status(ELOOP);
            struct stat st;
            if (fstatat(to, n, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                // Only ENOENT says the name is free; after another error, nothing is known about
                // the target.
                if (errno != ENOENT)
                    return lastError();
                // A new folder goes over whole in one rename, so its contents need no steps of
                // their own. Where the file system supports it, a name taken since the check gives
                // EEXIST instead of being overwritten.
                if (const int code = renameNoReplace(from, n, to, n))
                    return Status(code);
                m_steps.push_back({from, to, name, false});
            } else if (isDir) {
                // The target folder may be a link that stays inside the target: openBelow() judges.
                Handle source(openChildFolder(from, n));
                if (!source.isOpen())
                    return lastError();
                Handle existing;
                // Resolved from the root and not from to: with openat2, a link "a/b" that leads to
                // "../c" leaves "a" but still lands inside the target.
                if (const Status status = openBelow(*m_root, prefix + name, existing); !status.ok())
                    return status;
                // The numbers are read before the moves empty the handles. Growth of the vector
                // moves the Handle objects, not the descriptors, so the numbers in the steps stay
                // valid.
                const int sourceFd = fdOf(source);
                const int existingFd = fdOf(existing);
                m_folders.push_back(std::move(source));
                m_folders.push_back(std::move(existing));
                if (const Status status = moveChildren(sourceFd, existingFd, prefix + name + '/', failed);
                    !status.ok())
                    return status;
            } else if (renameat2(from, n, to, n, RENAME_EXCHANGE) == 0) {
                // The old entry now lies in the staged folder under the same name, from where
                // undo() can swap it back.
                m_steps.push_back({from, to, name, true});
            } else if (errno == EINVAL || errno == ENOSYS) {
                // File systems without swapping: a plain replace, which cannot be undone.
                if (renameat(from, n, to, n) != 0)
                    return lastError();
            } else {
                return lastError();
            }
        }
        return Status();
    }

    void undo() {
        // Newest step first. A rename that fails does not stop the loop, so the remaining steps
        // are still taken back.
        for (auto step = m_steps.rbegin(); step != m_steps.rend(); ++step) {
            const char *n = step->name.constData();
            // A second swap restores both sides; an entry that was new in the target only has to
            // go back to the staged folder.
            if (step->exchanged)
                renameat2(step->from, n, step->to, n, RENAME_EXCHANGE);
            else
                renameat(step->to, n, step->from, n);
        }
    }

    const Handle *m_root = nullptr;
    std::vector<Step> m_steps;
    std::vector<Handle> m_folders; // every folder a step names, open until the steps are undone
};

} // namespace

Status Status::isFolder() {
    return Status(EISDIR);
}

Status Status::notFolder() {
    return Status(ENOTDIR);
}

Status Status::diskFull() {
    return Status(ENOSPC);
}

bool Status::isMissing() const {
    // ENOTDIR counts as well: when "a" is a file, there can be no "a/b".
    return m_code == ENOENT || m_code == ENOTDIR;
}

// Ignores the result of the close; close() below reports it.
void Handle::reset() {
    if (m_native != kNone)
        ::close(int(m_native));
    m_native = kNone;
}

Status Handle::close() {
    const int fd = int(m_native);
    // Forgotten before the call and even if it fails: Linux frees the number anyway, and a second
    // close could hit another file that got it meanwhile.
    m_native = kNone;
    return fd >= 0 && ::close(fd) != 0 ? lastError() : Status();
}

// Follows a link at the path, unlike openRegular(); what it leads to has to be a regular file.
Status openForReading(const QString &path, Handle &file, qint64 *size) {
    // Not blocking: a pipe at the path is refused below instead of waiting for a writer.
    Handle opened(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!opened.isOpen() || fstat(fdOf(opened), &st) != 0)
        return lastError();
    if (S_ISDIR(st.st_mode))
        return Status::isFolder();
    if (!S_ISREG(st.st_mode))
        return Status::notFile();
    *size = qint64(st.st_size);
    file = std::move(opened);
    return Status();
}

Status openRegular(const QString &path, QIODevice::OpenMode mode, Handle &file, qint64 *size) {
    // ReadWrite contains the WriteOnly bit, so both open for reading and writing. Nothing is
    // created or truncated here.
    const int access = mode & QIODevice::WriteOnly ? O_RDWR : O_RDONLY;
    Handle opened(
        ::open(QFile::encodeName(path).constData(), access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // O_NOFOLLOW gives ELOOP for a link at the end of the path. openRegularIn() reports the same
    // case as a link instead.
    if (!opened.isOpen())
        return errno == ELOOP ? Status::notFile() : lastError();
    return keepRegular(opened, file, size);
}

bool adoptInto(Handle &file, QFile &qfile, QIODevice::OpenMode mode) {
    if (!qfile.open(int(file.native()), mode, QFileDevice::AutoCloseHandle))
        return false;
    // The QFile closes the descriptor from now on; without the release it would be closed twice.
    // If the open above fails, file keeps it.
    file.release();
    return true;
}

Status appendRecord(const QString &path, const QByteArray &bytes) {
    Handle opened(::open(QFile::encodeName(path).constData(),
                         O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                         0666));
    struct stat st;
    if (!opened.isOpen())
        return errno == ELOOP ? Status::notFile() : lastError();
    if (fstat(fdOf(opened), &st) != 0)
        return lastError();
    if (!S_ISREG(st.st_mode))
        return Status::notFile();
    // O_APPEND finds the end of the file anew for each write, so the record goes out in one call:
    // in two parts, another writer's bytes could land between them.
    const ssize_t n = ::write(fdOf(opened), bytes.constData(), size_t(bytes.size()));
    if (n < 0)
        return lastError();
    // A short write is reported as a full disk, and the bytes that did fit stay in the file. After
    // a complete one, the close may still report an error.
    return n == bytes.size() ? opened.close() : Status::diskFull();
}

// Follows a link at the path, which holdFolder() refuses. The access argument plays no part: a
// folder descriptor opened for reading also serves to create and rename below it.
Status openFolder(const QString &path, Handle &folder, FolderAccess) {
    Handle opened(::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened.isOpen())
        return lastError();
    folder = std::move(opened);
    return Status();
}

Status holdFolder(const QString &path, Handle &folder) {
    // A trailing slash would have the system follow a link at the end after all.
    QByteArray name = QFile::encodeName(path);
    // The size check keeps a lone "/", which would otherwise become an empty name.
    while (name.size() > 1 && name.endsWith('/'))
        name.chop(1);
    Handle opened(::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened.isOpen()) {
        // Kept because lstat() may change errno.
        const int code = errno;
        // Linux says "not a folder" for a link refused this way.
        struct stat st;
        if ((code == ELOOP || code == ENOTDIR) && lstat(name.constData(), &st) == 0 && S_ISLNK(st.st_mode))
            return Status::link();
        return Status(code);
    }
    folder = std::move(opened);
    return Status();
}

// Each lstat() failure gives Missing, also one for lack of permission. Pipes and devices count as
// File.
Kind kindAt(const QString &path) {
    struct stat st;
    if (lstat(QFile::encodeName(path).constData(), &st) != 0)
        return Kind::Missing;
    if (S_ISLNK(st.st_mode))
        return Kind::Link;
    return S_ISDIR(st.st_mode) ? Kind::Folder : Kind::File;
}

qint64 freeSpace(const QString &folder) {
    return QStorageInfo(folder).bytesAvailable();
}

// Looks at errno as it stands, so it has to be asked right after the failed call. A used-up quota
// counts as no room too.
bool lastFailureWasNoRoom() {
    return errno == ENOSPC || errno == EDQUOT;
}

Status makeFolderAt(const QString &path) {
    if (mkdir(QFile::encodeName(path).constData(), 0777) == 0)
        return Status();
    const Status status = lastError();
    // A folder that already exists is a success, but a link to one is not, since kindAt() does not
    // follow it.
    return status.code() == EEXIST && kindAt(path) == Kind::Folder ? Status() : status;
}

void removeEmptyFolderAt(const QString &path) {
    // rmdir() refuses a folder that still holds something, so its contents stay; the result is
    // ignored.
    rmdir(QFile::encodeName(path).constData());
}

Status replaceFile(const QString &from, const QString &to) {
    // rename() swaps the new file in as one step, so the name is not missing in between. Across
    // file systems it fails with EXDEV and copies nothing.
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0
               ? Status()
               : lastError();
}

Status duplicate(qintptr native, Handle &copy) {
    // The copy shares the file position with the original: reading through one moves the other. It
    // is not inherited by programs started with exec.
    const int fd = fcntl(int(native), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return lastError();
    copy = Handle(fd);
    return Status();
}

qint64 readAt(const Handle &file, char *buffer, qint64 length, qint64 offset, Status *status) {
    for (;;) {
        // Leaves the file position alone. The result may be shorter than length and is 0 at the
        // end of the file; -1 comes with *status set.
        const ssize_t n = pread(fdOf(file), buffer, size_t(length), off_t(offset));
        if (n >= 0)
            return qint64(n);
        if (errno != EINTR) {
            *status = lastError();
            return -1;
        }
    }
}

Status writeAll(const Handle &file, const char *data, qint64 length) {
    while (length > 0) {
        // May take only a part: if 4 of 10 bytes go out, the next turn starts 4 bytes further with
        // 6 left.
        const ssize_t n = ::write(fdOf(file), data, size_t(length));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return lastError();
        // Without this, a write that takes nothing would repeat forever.
        if (n == 0)
            return Status::diskFull();
        data += n;
        length -= n;
    }
    return Status();
}

Status makeFolder(const Handle &parent, const QByteArray &name, Handle &folder) {
    if (mkdirat(fdOf(parent), name.constData(), 0777) != 0)
        return lastError();
    // A second step after mkdirat(), so a link or a file put there in between is refused. If this
    // open fails, the new folder stays on disk.
    Handle opened(openChildFolder(fdOf(parent), name.constData()));
    if (!opened.isOpen())
        return lastError();
    folder = std::move(opened);
    return Status();
}

Status makeUniqueFolder(const Handle &parent, const QByteArray &prefix, Handle &folder, QByteArray *name) {
    // Draws another random number, written in base 36, only when the name is taken. Counting from
    // 0 and stopping above 100 makes at most 102 tries, after which EEXIST is returned.
    for (int attempt = 0;; ++attempt) {
        *name = prefix + QByteArray::number(QRandomGenerator::global()->generate(), 36);
        const Status status = makeFolder(parent, *name, folder);
        if (status.code() != EEXIST || attempt > 100)
            return status;
    }
}

// O_EXCL makes the test and the creation one step: a name in use, even by a link, gives EEXIST, on
// which createUniqueFile() tries another.
Status createFile(const Handle &folder, const QByteArray &name, Handle &file) {
    int fd;
    do
        fd = ::openat(fdOf(folder), name.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return lastError();
    file = Handle(fd);
    return Status();
}

Status createUniqueFile(const Handle &folder, const QByteArray &prefix, Handle &file, QByteArray *name) {
    for (int attempt = 0;; ++attempt) {
        *name = prefix + QByteArray::number(QRandomGenerator::global()->generate(), 36);
        const Status status = createFile(folder, *name, file);
        if (status.code() != EEXIST || attempt > 100)
            return status;
    }
}

Status openRegularIn(const Handle &folder, const QByteArray &name, QIODevice::OpenMode mode, Handle &file,
                     qint64 *size) {
    const int access = mode & QIODevice::WriteOnly ? O_RDWR : O_RDONLY;
    int fd;
    do
        fd =
            ::openat(fdOf(folder), name.constData(), access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno == ELOOP ? Status::link() : lastError();
    Handle opened(fd);
    return keepRegular(opened, file, size);
}

namespace {

// Guards standInHolder, which one thread may replace while another asks it.
std::mutex standInLock;
std::function<bool(const QByteArray &)> standInHolder;

bool heldByStandIn(const QByteArray &name) {
    std::function<bool(const QByteArray &)> held;
    {
        const std::lock_guard<std::mutex> lock(standInLock);
        // Copied under the lock but called outside it, so a holder function that calls
        // setStandInHolder() itself does not deadlock.
        held = standInHolder;
    }
    return held && held(name);
}

// Declared ahead because untilReleased() needs it before holdPatienceMs is defined.
int holdPatienceNow();

// The Windows layer's wait for a held file, for what the stand-in holds: the same pauses and patience.
template <typename Attempt> Status untilReleased(const QByteArray &name, Attempt attempt) {
    if (!heldByStandIn(name))
        return attempt();
    const QDeadlineTimer deadline(holdPatienceNow());
    // Pauses of 50, 100, 200, 400 and 800 ms, then 1000 ms each, the last cut to the time left. A
    // patience of 0 gives EBUSY on the first turn without a pause.
    for (int pause = 50;; pause = std::min(pause * 2, 1000)) {
        const qint64 left = deadline.remainingTime();
        if (left <= 0 || !pauseForHolder(int(std::min<qint64>(pause, left))))
            return Status(EBUSY);
        if (!heldByStandIn(name))
            return attempt();
    }
}

} // namespace

void setStandInHolder(std::function<bool(const QByteArray &name)> held) {
    const std::lock_guard<std::mutex> lock(standInLock);
    standInHolder = std::move(held);
}

Status replaceIn(const Handle &folder, const QByteArray &from, const QByteArray &to) {
    // Waits for the name about to be replaced; a holder of from is not asked about.
    return untilReleased(to, [&] {
        return renameat(fdOf(folder), from.constData(), fdOf(folder), to.constData()) == 0 ? Status()
                                                                                           : lastError();
    });
}

Status removeIn(const Handle &folder, const QByteArray &name) {
    return untilReleased(name, [&] {
        // A name that is already gone counts as removed.
        return unlinkat(fdOf(folder), name.constData(), 0) == 0 || errno == ENOENT ? Status() : lastError();
    });
}

Status openBelow(const Handle &root, const QByteArray &relative, Handle &folder) {
    const QByteArray path = relative.isEmpty() ? QByteArray(".") : relative;
#if defined(SYS_openat2) && defined(RESOLVE_BENEATH)
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    // Links are followed as long as they stay below root. Crossing onto another mounted file
    // system is refused, as are the kernel's magic links such as those in /proc.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    const long fd = syscall(SYS_openat2, fdOf(root), path.constData(), &how, sizeof how);
    if (fd >= 0) {
        folder = Handle(qintptr(fd));
        return Status();
    }
    // ENOSYS: a kernel before 5.6; EPERM: a sandbox that filters the call. Both fall back below.
    if (errno != ENOSYS && errno != EPERM)
        return lastError();
#endif
    // Without openat2 links are not followed at all: that cannot leave root whatever changes meanwhile.
    Handle current(::openat(fdOf(root), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current.isOpen())
        return lastError();
    // Opens each part relative to the one before, so "a//./b" opens "a" and then "b".
    for (const QByteArray &part : path.split('/')) {
        if (part.isEmpty() || part == ".")
            continue;
        // Refused even where it would stay below root, with the errno openat2 uses for a path that
        // leaves it.
        if (part == "..")
            return Status(EXDEV);
        Handle next(openChildFolder(fdOf(current), part.constData()));
        if (!next.isOpen())
            return lastError();
        current = std::move(next);
    }
    folder = std::move(current);
    return Status();
}

// Follows no link in any part, unlike openBelow(), and can make missing folders; those made before
// a later failure stay. failed grows with the walk: for "a/b/c" where "b" is a link, it ends as
// "a/b". An empty relative path gives a new handle on root itself.
Status openFolderBelow(const Handle &root, const QByteArray &relative, FolderAccess access, bool make,
                       Handle &folder, QByteArray *failed) {
    Handle current(::openat(fdOf(root), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current.isOpen())
        return lastError();
    QByteArray walked;
    for (const QByteArray &part : relative.split('/')) {
        if (part.isEmpty() || part == ".")
            continue;
        walked += walked.isEmpty() ? part : '/' + part;
        if (failed)
            *failed = walked;
        if (part == "..")
            return Status(EXDEV);
        Handle next(openChildFolder(fdOf(current), part.constData()));
        // Asking for make with read access creates nothing.
        if (!next.isOpen() && errno == ENOENT && make && access == FolderAccess::Write) {
            // Made here or by someone else meanwhile: either way opened below without following a link.
            if (mkdirat(fdOf(current), part.constData(), 0777) != 0 && errno != EEXIST)
                return lastError();
            next = Handle(openChildFolder(fdOf(current), part.constData()));
        }
        if (!next.isOpen())
            return whyNotOpened(fdOf(current), part.constData());
        current = std::move(next);
    }
    folder = std::move(current);
    return Status();
}

Status openFileBelow(const Handle &root, const QByteArray &relative, Handle &file, qint64 *size,
                     QByteArray *failed) {
    // "a/b.txt" splits into folder "a" and name "b.txt". Without a slash the index is -1, so the
    // folder is root and the name is the whole text.
    const qsizetype slash = relative.lastIndexOf('/');
    Handle parent;
    if (const Status status = openFolderBelow(root, slash < 0 ? QByteArray() : relative.left(slash),
                                              FolderAccess::Read, false, parent, failed);
        !status.ok())
        return status;
    if (failed)
        *failed = relative;
    const QByteArray name = relative.mid(slash + 1);
    // "a/" leaves an empty name and so means a folder, as do the dot names.
    if (name.isEmpty() || name == "." || name == "..")
        return Status::isFolder();
    return openRegularIn(parent, name, QIODevice::ReadOnly, file, size);
}

Status renameNew(const Handle &from, const QByteArray &fromName, const Handle &to, const QByteArray &toName) {
    const int code = renameNoReplace(fdOf(from), fromName.constData(), fdOf(to), toName.constData());
    return Status(code);
}

Status mergeInto(const Handle &staged, const Handle &target, QByteArray *failed) {
    // The steps and open folders last only for this call, so a finished merge cannot be undone
    // later. The staged tree then still holds the entries swapped out and the folders that were
    // merged.
    return Merger().run(staged, target, failed);
}

std::optional<QList<QByteArray>> namesIn(const Handle &folder) {
    std::vector<std::pair<QByteArray, Type>> children;
    // nullopt means the folder could not be opened; an empty folder gives an empty list.
    if (!folder.isOpen() || !listFolder(fdOf(folder), &children))
        return std::nullopt;
    QList<QByteArray> names;
    for (const auto &child : children)
        names.append(child.first);
    return names;
}

void removeTree(const Handle &folder, const QByteArray &name) {
    const int parent = fdOf(folder);
    // Tried as a file first, which removes a link itself and not what it leads to. EISDIR or EPERM
    // may mean a folder; other errors end the attempt silently.
    if (unlinkat(parent, name.constData(), 0) == 0 || (errno != EISDIR && errno != EPERM))
        return;
    {
        // A name that has become a link is not opened, so the folder behind it keeps its contents.
        Handle self(openChildFolder(parent, name.constData()));
        std::vector<std::pair<QByteArray, Type>> children;
        if (!self.isOpen() || !listFolder(fdOf(self), &children))
            return;
        // Runs with self still open, so each level of nesting holds one more descriptor.
        for (const auto &child : children)
            removeTree(self, child.first);
    }
    // Removes only an empty folder: whatever could not be deleted inside keeps this folder and
    // those above it.
    unlinkat(parent, name.constData(), AT_REMOVEDIR);
}

// Kept for the callers' sake: here an open file blocks no rename or delete, so nothing waits for it.
static std::atomic<int> holdPatienceMs{10000};

void setHoldPatience(int milliseconds) {
    // Counts for waits that start afterwards; one already running keeps its deadline.
    holdPatienceMs = milliseconds;
}

int holdPatience() {
    return holdPatienceMs;
}

namespace {
int holdPatienceNow() {
    return holdPatienceMs;
}
} // namespace

QString whoHolds(const QString &) {
    return QString();
}

// Only the stand-in holds a file here, and its wait ends with EBUSY.
bool isHeld(const QString &, const Status &status) {
    return status.code() == EBUSY;
}

QString heldBy(const QString &, const Status &) {
    return QString();
}

} // namespace vela::fs
