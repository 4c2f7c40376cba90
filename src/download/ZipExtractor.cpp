#include "download/ArchiveExtractor.h"
#include "download/Inflater.h"
#include "download/ZipLayout.h"

#include "platform/Digest.h"
#include "platform/Error.h"
#include "platform/FileHolders.h"
#include "platform/FileNames.h"
#include "platform/FileSystem.h"
#include "platform/Processors.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>

#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace vela {
namespace {

// Well above any package we ship; a larger declared total is a bomb or a
// damaged directory.
constexpr quint64 kMaxTotalSize = quint64(8) << 30;
constexpr size_t kBufferSize = size_t(1) << 20;
// Entries handed to a worker at a time: large runs keep workers in different
// folders (creating files in one folder serialises on it) and their reads
// sequential; about eight runs each still balance.
constexpr size_t kMinChunk = 16;
constexpr size_t kRunsPerThread = 8;
// Entries this large are written by a second thread while the next piece is
// decompressed.
constexpr quint64 kPipelineSize = quint64(4) << 20;
// Their pieces: small enough to be written while still in the cache of the core
// that made them, in a ring deep enough that a writer kept waiting a moment by a
// busy machine does not stop the inflating.
constexpr size_t kPieceSize = size_t(256) << 10;
constexpr size_t kRingPieces = 8;
// Deflated entries up to this size, packed and unpacked, are inflated in one
// call.
constexpr quint64 kWholeSize = kBufferSize;

// Reads exactly length bytes at offset; false at the end of the file or on an error (*status).
bool readFully(const fs::Handle &file, char *data, size_t length, quint64 offset, fs::Status *status) {
    while (length > 0) {
        const qint64 n = fs::readAt(file, data, qint64(length), qint64(offset), status);
        if (n <= 0)
            return false;
        data += n;
        length -= size_t(n);
        offset += quint64(n);
    }
    return true;
}
// Folders kept open while unpacking; beyond this, each file opens its folder
// for itself.
constexpr size_t kMaxFolderFds = 512;
// Below this many files a second archive handle costs more than it saves.
constexpr size_t kFilesPerThread = 32;

// The file type bits of a Unix mode, as ZIP's external attributes carry it.
constexpr zip_uint32_t kUnixTypeMask = 0170000;
constexpr zip_uint32_t kUnixLink = 0120000;
constexpr zip_uint32_t kUnixFolder = 0040000;

QString corruptMessage(const QString &display) {
    return QStringLiteral("Corrupt ZIP file %1.").arg(display);
}

// A path below the output folder, for messages.
QString nativePath(const QString &output, const QByteArray &relative) {
    return QDir::toNativeSeparators(relative.isEmpty() ? output
                                                       : output + u'/' + QString::fromUtf8(relative));
}

struct ZipCloser {
    void operator()(zip_t *archive) const { zip_discard(archive); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
    void operator()(zip_file_t *file) const { zip_fclose(file); }
};
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

struct Entry {
    zip_uint64_t index = 0;
    QByteArray path; // relative, '/'-separated, no empty, "." or ".." components
    QString name;    // as the archive spells it, for messages
    zip_uint64_t size = 0;
    zip_uint64_t packedSize = 0;
    quint64 dataOffset = 0; // in the file
    zip_uint32_t crc = 0;
    bool deflated = false;
    bool isDir = false;
    bool keep = true; // false for a file that a later entry of the same path replaces
    int folder = -1;  // index of the parent folder in the staging tree, -1 for its top
};

// A component Windows would read otherwise than written: a character it does
// not allow in names
// (':' names a drive or a data stream), dots or spaces at the end (dropped, so
// "a." is "a" and ". ." is ".."), a device name. Refused on every system: the
// packages are made for Windows.
bool isWindowsUnsafe(const QByteArray &part) {
    if (part.endsWith('.') || part.endsWith(' '))
        return true;
    for (const char c : part) {
        if (uchar(c) < 0x20 || std::strchr("<>:\"|?*", c))
            return true;
    }
    // Every device name starts with one of these; the rest need no conversion.
    return std::strchr("aAcClLnNpP", part.front()) && isWindowsDeviceName(QString::fromUtf8(part));
}

// Splits an entry name into a safe relative path. Both separators count because
// the packages are made on Windows, where "\\server\share", "\\?\C:\x" and
// "C:x" all leave the folder.
bool normaliseName(const QByteArray &raw, QByteArray *path, bool *isDir) {
    QByteArray name = raw;
    name.replace('\\', '/');
    *isDir = name.endsWith('/');
    if (name.startsWith('/'))
        return false;
    path->clear();
    for (const QByteArray &part : name.split('/')) {
        if (part.isEmpty() || part == ".")
            continue;
        if (isWindowsUnsafe(part))
            return false;
        if (!path->isEmpty())
            path->append('/');
        path->append(part);
    }
    return !path->isEmpty();
}

bool isSymlinkEntry(zip_t *archive, zip_uint64_t index) {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0)
        return false;
    return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & kUnixTypeMask) == kUnixLink;
}

bool isDirectoryMode(zip_t *archive, zip_uint64_t index) {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0)
        return false;
    return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & kUnixTypeMask) == kUnixFolder;
}

// Reads the archive with positional reads through a read-ahead window. libzip's
// own file source seeks and stats the file for every entry, which is most of
// the cost of an archive of small files. libzip sees the archive proper only:
// no stub before it, no bytes after it, and a comment cut short is made whole
// with zeros (libzip refuses one, though it never matters for reading). So is
// filler at the end of an extra field: libzip skips up to three zero bytes
// there and refuses any others, which the common tools skip as well.
class PreadSource {
public:
    PreadSource(const fs::Handle &file, const ZipLayout &layout)
        : m_file(file), m_base(layout.base), m_length(layout.end - layout.base),
          m_size(m_length + layout.missingComment), m_fillers(layout.fillers), m_cache(new char[kCacheSize]) {
        zip_error_init(&m_error);
    }
    ~PreadSource() { zip_error_fini(&m_error); }
    PreadSource(const PreadSource &) = delete;
    PreadSource &operator=(const PreadSource &) = delete;

    static zip_int64_t callback(void *state, void *data, zip_uint64_t length, zip_source_cmd_t command) {
        return static_cast<PreadSource *>(state)->handle(data, length, command);
    }

private:
    static constexpr size_t kCacheSize = size_t(256) << 10;

    zip_int64_t handle(void *data, zip_uint64_t length, zip_source_cmd_t command) {
        switch (command) {
        case ZIP_SOURCE_OPEN:
            m_position = 0;
            return 0;
        case ZIP_SOURCE_READ:
            return read(static_cast<char *>(data),
                        std::min<quint64>(length, m_size - std::min(m_position, m_size)));
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            zip_stat_t *st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &m_error);
            if (!st)
                return -1;
            zip_stat_init(st);
            st->size = m_size;
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&m_error, data, length);
        case ZIP_SOURCE_FREE:
            delete this;
            return 0;
        case ZIP_SOURCE_SEEK: {
            const zip_int64_t position =
                zip_source_seek_compute_offset(m_position, m_size, data, length, &m_error);
            if (position < 0)
                return -1;
            m_position = quint64(position);
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return zip_int64_t(m_position);
        case ZIP_SOURCE_ACCEPT_EMPTY:
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                  ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                                  ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS,
                                                  ZIP_SOURCE_ACCEPT_EMPTY, -1);
        default:
            zip_error_set(&m_error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }

    zip_int64_t read(char *out, quint64 length) {
        const quint64 start = m_position;
        char *const begin = out;
        while (length > 0) {
            if (m_position >= m_length) {
                memset(out, 0, size_t(length));
                m_position += length;
                break;
            }
            if (m_position >= m_cacheStart && m_position < m_cacheStart + m_cacheLength) {
                const size_t offset = size_t(m_position - m_cacheStart);
                const size_t n = size_t(std::min<quint64>(length, m_cacheLength - offset));
                memcpy(out, m_cache.get() + offset, n);
                out += n;
                length -= n;
                m_position += n;
                continue;
            }
            // Large reads bypass the window; small ones refill it from here on.
            const bool direct = length >= kCacheSize;
            char *target = direct ? out : m_cache.get();
            const size_t want =
                size_t(std::min<quint64>(direct ? length : kCacheSize, m_length - m_position));
            fs::Status status;
            const qint64 n = fs::readAt(m_file, target, qint64(want), qint64(m_base + m_position), &status);
            if (n <= 0) {
                zip_error_set(&m_error, n < 0 ? ZIP_ER_READ : ZIP_ER_EOF, n < 0 ? status.code() : 0);
                return -1;
            }
            if (direct) {
                out += n;
                length -= quint64(n);
                m_position += quint64(n);
            } else {
                m_cacheStart = m_position;
                m_cacheLength = size_t(n);
            }
        }
        zeroFillers(begin, m_base + start, m_position - start);
        return zip_int64_t(m_position - start);
    }

    // Zeros the filler within the length bytes at out, which came from offset in the file.
    void zeroFillers(char *out, quint64 offset, quint64 length) const {
        auto filler =
            std::lower_bound(m_fillers.begin(), m_fillers.end(), offset,
                             [](const ZipFiller &f, quint64 at) { return f.offset + f.length <= at; });
        for (; filler != m_fillers.end() && filler->offset < offset + length; ++filler) {
            const quint64 from = std::max(filler->offset, offset);
            const quint64 to = std::min(filler->offset + filler->length, offset + length);
            memset(out + (from - offset), 0, size_t(to - from));
        }
    }

    const fs::Handle &m_file;
    quint64 m_base;
    quint64 m_length; // of the bytes read from the file; zeros follow up to m_size
    quint64 m_size;
    std::vector<ZipFiller> m_fillers;
    quint64 m_position = 0;
    std::unique_ptr<char[]> m_cache;
    quint64 m_cacheStart = 0;
    size_t m_cacheLength = 0;
    zip_error_t m_error;
};

// Without ZIP_CHECKCONS: readZipLayout has checked what matters, and libzip's
// check refuses sound archives other tools open (dates or extra fields
// differing between the headers).
ZipPtr openArchive(const fs::Handle &file, const ZipLayout &layout, const QString &display) {
    auto *state = new PreadSource(file, layout);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *source = zip_source_function_create(&PreadSource::callback, state, &error);
    if (!source) {
        delete state;
        zip_error_fini(&error);
        throw std::bad_alloc();
    }
    zip_t *archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    const int code = zip_error_code_zip(&error);
    const int system = zip_error_code_system(&error);
    zip_error_fini(&error);
    if (!archive) {
        zip_source_free(source);
        if (code == ZIP_ER_READ)
            throw Error(
                QStringLiteral("Unable to open file \"%1\": %2").arg(display, fs::Status(system).reason()));
        throw Error(corruptMessage(display));
    }
    return ZipPtr(archive);
}

// Reads the directory and refuses the whole archive, before anything is
// written, for any entry we would not unpack. libzip's reading must match the
// layout's, entry for entry.
std::vector<Entry> readDirectory(zip_t *archive, const ZipLayout &layout, const QString &display) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 0 || quint64(count) != layout.entries.size())
        throw Error(corruptMessage(display));
    std::vector<Entry> entries;
    entries.reserve(size_t(count));
    QHash<QByteArray, size_t> fileByPath;
    quint64 total = 0;
    for (zip_uint64_t i = 0; i < zip_uint64_t(count); ++i) {
        zip_stat_t st;
        const char *raw = zip_get_name(archive, i, ZIP_FL_ENC_RAW);
        const char *utf8 = zip_get_name(archive, i, ZIP_FL_ENC_GUESS);
        if (!raw || !utf8 || zip_stat_index(archive, i, 0, &st) != 0)
            throw Error(corruptMessage(display));
        const quint64 want = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
        const ZipEntryLayout &place = layout.entries[i];
        // libzip's raw name is the Unicode Path where the layout found a matching one.
        if ((st.valid & want) != want || st.size != place.size || st.comp_size != place.packedSize ||
            st.comp_method != place.method || st.crc != place.crc ||
            (place.unicodeName.isEmpty() ? place.name : place.unicodeName) != raw)
            throw Error(corruptMessage(display));

        Entry entry;
        entry.index = i;
        entry.name = QString::fromUtf8(utf8);
        entry.size = st.size;
        entry.packedSize = st.comp_size;
        entry.crc = st.crc;
        entry.deflated = st.comp_method == ZIP_CM_DEFLATE;
        entry.dataOffset = place.dataOffset;
        if (!normaliseName(QByteArray(utf8), &entry.path, &entry.isDir))
            throw Error(QStringLiteral("Unsafe entry name \"%1\" in %2.").arg(entry.name, display));
        if (isSymlinkEntry(archive, i))
            throw Error(QStringLiteral("Cannot unzip item \"%1\" : symbolic links are not supported.")
                            .arg(entry.name));
        if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
            throw Error(
                QStringLiteral("Cannot unzip item \"%1\" : encryption is not supported.").arg(entry.name));
        if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
            throw Error(QStringLiteral("Unsupported compression format %1").arg(st.comp_method));
        if (!entry.isDir && st.size == 0 && isDirectoryMode(archive, i))
            entry.isDir = true;
        if (entry.isDir && st.size != 0)
            throw Error(corruptMessage(display));

        if (st.size > kMaxTotalSize || total + st.size > kMaxTotalSize)
            throw Error(QStringLiteral("The archive %1 unpacks to more than %2 GB; it is refused.")
                            .arg(display)
                            .arg(kMaxTotalSize >> 30));
        total += st.size;

        if (!entry.isDir) {
            const auto previous = fileByPath.constFind(entry.path);
            if (previous != fileByPath.cend())
                entries[*previous].keep = false;
            fileByPath.insert(entry.path, entries.size());
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Two files whose names differ only in case are one file on Windows, where the
// later would silently replace the earlier; so is a file and a folder. Refused
// everywhere, so that a package behaves on the stand-in as it does where it is
// used. Folders differing in case merge harmlessly and stay allowed.
void checkCaseCollisions(const std::vector<Entry> &entries, const QString &display) {
    QHash<QString, const Entry *> seen;
    const auto key = [](const QByteArray &path) { return QString::fromUtf8(path).toCaseFolded(); };
    for (const Entry &entry : entries) {
        if (entry.isDir)
            continue;
        const Entry *&first = seen[key(entry.path)];
        if (first && first->path != entry.path)
            throw Error(QStringLiteral("Unsafe entry name \"%1\" in %2.").arg(entry.name, display));
        first = &entry;
    }
    for (const Entry &entry : entries) {
        // Each folder on the way to an entry, and a folder entry itself, against
        // the files. The same name exactly is left to the file system, which
        // refuses it as it always has.
        for (qsizetype slash = entry.path.indexOf('/');; slash = entry.path.indexOf('/', slash + 1)) {
            if (slash < 0 && !entry.isDir)
                break;
            const QByteArray folder = slash < 0 ? entry.path : entry.path.left(slash);
            const Entry *file = seen.value(key(folder));
            if (file && file->path != folder)
                throw Error(QStringLiteral("Unsafe entry name \"%1\" in %2.")
                                .arg(file->index > entry.index ? file->name : entry.name, display));
            if (slash < 0)
                break;
        }
    }
}

// Every folder the entries need, parents before children.
std::vector<QByteArray> foldersOf(const std::vector<Entry> &entries) {
    std::set<QByteArray> folders;
    for (const Entry &entry : entries) {
        qsizetype slash = entry.isDir ? entry.path.size() : entry.path.lastIndexOf('/');
        while (slash > 0) {
            if (!folders.insert(entry.path.left(slash)).second)
                break;
            slash = entry.path.lastIndexOf('/', slash - 1);
        }
    }
    std::vector<QByteArray> sorted(folders.begin(), folders.end());
    std::sort(sorted.begin(), sorted.end(), [](const QByteArray &a, const QByteArray &b) {
        return a.count('/') != b.count('/') ? a.count('/') < b.count('/') : a < b;
    });
    return sorted;
}

// When the folder exists already, finds what would make the move into it fail
// or leave it: a file where the archive needs a folder, a folder where it has a
// file, a link leading outside.
void checkExistingTarget(const std::vector<Entry> &entries, const std::vector<QByteArray> &folders,
                         const QString &output, const fs::Handle &root) {
    const auto pathOf = [&output](const QByteArray &relative) {
        return output + u'/' + QString::fromUtf8(relative);
    };
    QHash<QByteArray, bool> folderExists;
    for (const QByteArray &folder : folders) {
        const qsizetype slash = folder.lastIndexOf('/');
        if (slash > 0 && !folderExists.value(folder.left(slash))) {
            folderExists.insert(folder, false);
            continue;
        }
        const fs::Kind kind = fs::kindAt(pathOf(folder));
        if (kind == fs::Kind::Missing) {
            folderExists.insert(folder, false);
            continue;
        }
        if (kind == fs::Kind::Link) {
            fs::Handle beneath;
            if (!fs::openBelow(root, folder, beneath).ok())
                throw Error(QStringLiteral("The folder \"%1\" leads outside %2; nothing was unpacked.")
                                .arg(nativePath(output, folder), nativePath(output, {})));
        } else if (kind != fs::Kind::Folder) {
            throw Error(QStringLiteral("Cannot create folder \"%1\": a file of that name exists.")
                            .arg(nativePath(output, folder)));
        }
        folderExists.insert(folder, true);
    }
    for (const Entry &entry : entries) {
        if (entry.isDir || !entry.keep)
            continue;
        const qsizetype slash = entry.path.lastIndexOf('/');
        if (slash > 0 && !folderExists.value(entry.path.left(slash)))
            continue;
        if (fs::kindAt(pathOf(entry.path)) == fs::Kind::Folder)
            throw Error(QStringLiteral("Cannot replace folder \"%1\" with a file.")
                            .arg(nativePath(output, entry.path)));
    }
}

// Counts what the workers have done and passes it on a few times a second;
// answers whether the caller asked to stop.
class Progress {
public:
    Progress(const std::function<void(const ExtractionProgress &)> &callback, const std::atomic<bool> *cancel,
             const std::vector<Entry> &entries)
        : m_callback(callback), m_cancel(cancel) {
        for (const Entry &entry : entries) {
            if (!entry.isDir) {
                ++m_totals.entriesTotal;
                m_totals.bytesTotal += qint64(entry.size);
            }
        }
    }

    bool cancelled() const { return m_cancel && m_cancel->load(std::memory_order_relaxed); }
    void checkCancel() const {
        if (cancelled())
            throw Cancelled();
    }

    void add(qint64 entries, qint64 bytes) {
        m_entries.fetch_add(entries, std::memory_order_relaxed);
        m_bytes.fetch_add(bytes, std::memory_order_relaxed);
        if (!m_callback)
            return;
        const qint64 now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
        if (now < m_nextReport.load(std::memory_order_relaxed))
            return;
        // A worker finding another one reporting goes on with its work.
        std::unique_lock<std::mutex> lock(m_mutex, std::try_to_lock);
        if (!lock.owns_lock())
            return;
        m_nextReport.store(now + kIntervalMs, std::memory_order_relaxed);
        ExtractionProgress progress = m_totals;
        progress.entriesDone = m_entries.load(std::memory_order_relaxed);
        progress.bytesDone = m_bytes.load(std::memory_order_relaxed);
        m_callback(progress);
    }

    void finish() {
        if (!m_callback)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        ExtractionProgress progress = m_totals;
        progress.entriesDone = progress.entriesTotal;
        progress.bytesDone = progress.bytesTotal;
        m_callback(progress);
    }

private:
    static constexpr qint64 kIntervalMs = 50;

    const std::function<void(const ExtractionProgress &)> &m_callback;
    const std::atomic<bool> *m_cancel;
    ExtractionProgress m_totals;
    std::atomic<qint64> m_entries{0};
    std::atomic<qint64> m_bytes{0};
    std::atomic<qint64> m_nextReport{std::numeric_limits<qint64>::min()};
    std::mutex m_mutex;
};

struct Failure {
    size_t position = std::numeric_limits<size_t>::max();
    QString text;
};

// Files are split among workers, each with its own handle on the archive. A
// failure stops every worker at entries after it, so the error reported is the
// first one in directory order.
class Unpacker {
public:
    Unpacker(const std::vector<const Entry *> &files, const fs::Handle &staging,
             const std::vector<fs::Handle> &folders, const std::vector<QByteArray> &folderPaths,
             const QString &display, Progress &progress)
        : m_files(files), m_staging(staging), m_folders(folders), m_folderPaths(folderPaths),
          m_display(display), m_progress(progress) {}

    void run(zip_t *first, const fs::Handle &archive, const ZipLayout &layout, int threads) {
        m_archive = &archive;
        m_layout = &layout;
        m_chunk = std::max(kMinChunk, m_files.size() / (size_t(threads) * kRunsPerThread));
        std::vector<std::thread> workers;
        for (int t = 1; t < threads; ++t)
            workers.emplace_back([this] { work(nullptr); });
        work(first);
        for (std::thread &worker : workers)
            worker.join();
        m_progress.checkCancel();
        if (m_failure.position != std::numeric_limits<size_t>::max())
            throw Error(m_failure.text);
    }

private:
    // One per worker, reused for every entry.
    struct Scratch {
        std::unique_ptr<char[]> buffer{new char[kBufferSize]};
        std::unique_ptr<char[]> packed{new char[kBufferSize]};
        // The large entries' pieces, made on first need and kept: no fresh pages to fault in per entry.
        std::vector<std::unique_ptr<char[]>> ring;
        Inflater inflater;
        zip_t *archive = nullptr; // libzip's handle, for the entries our own reading gives up on
        ZipPtr own;               // opened on first need by the workers after the first
    };

    // Our own reading failed; libzip's stream takes the entry over.
    struct Fallback {};

    // Fills a piece of at most the given capacity with the entry's next bytes; 0 at its end.
    using PieceSource = std::function<size_t(char *, size_t)>;

    void work(zip_t *archive) {
        Scratch scratch;
        scratch.archive = archive;
        for (;;) {
            const size_t begin = m_next.fetch_add(m_chunk);
            if (begin >= m_files.size())
                return;
            const size_t end = std::min(begin + m_chunk, m_files.size());
            for (size_t i = begin; i < end; ++i) {
                if (i >= m_stopAt.load(std::memory_order_relaxed))
                    return;
                try {
                    unpack(*m_files[i], scratch);
                } catch (const Error &error) {
                    fail(i, error.text());
                    return;
                }
            }
        }
    }

    void fail(size_t position, const QString &text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (position < m_failure.position) {
            m_failure = {position, text};
            m_stopAt.store(position);
        }
    }

    static bool inflatesWhole(const Entry &entry) {
        return entry.deflated && entry.size <= kWholeSize && entry.packedSize > 0 &&
               entry.packedSize <= kWholeSize;
    }

    void unpack(const Entry &entry, Scratch &scratch) {
        m_progress.checkCancel();
        fs::Handle out;
        if (entry.keep) {
            if (const fs::Status status = create(entry, out); !status.ok())
                throw Error(
                    QStringLiteral("Unable to create file \"%1\": %2").arg(entry.name, status.reason()));
        }
        quint64 written = 0;
        if (!readDirect(entry, out, scratch, &written)) {
            // libzip's stream judges a damaged entry: zlib accepts some streams the
            // fast inflaters refuse, and the message stays the one it has always
            // been.
            if (entry.keep && written > 0) {
                out.reset();
                if (const fs::Status status = create(entry, out, true); !status.ok())
                    throw Error(
                        QStringLiteral("Unable to create file \"%1\": %2").arg(entry.name, status.reason()));
            }
            if (!scratch.archive) {
                scratch.own = openArchive(*m_archive, *m_layout, m_display);
                scratch.archive = scratch.own.get();
            }
            ZipFilePtr file = openEntry(scratch.archive, entry, 0);
            written = stream(file.get(), out, entry, scratch);
        }
        if (written != entry.size)
            throw Error(corruptMessage(m_display));
        // libzip has nothing to check for an empty entry; the CRC of no data is 0.
        if (entry.size == 0 && entry.crc != 0)
            throw Error(readError(ZIP_ER_CRC, entry));
        if (const fs::Status status = out.close(); !status.ok())
            throw Error(QStringLiteral("Unable to write file \"%1\": %2").arg(entry.name, status.reason()));
        m_progress.add(1, 0);
    }

    ZipFilePtr openEntry(zip_t *archive, const Entry &entry, zip_flags_t flags) const {
        ZipFilePtr file(zip_fopen_index(archive, entry.index, flags));
        if (!file)
            throw Error(readError(zip_error_code_zip(zip_get_error(archive)), entry));
        return file;
    }

    quint64 stream(zip_file_t *file, const fs::Handle &out, const Entry &entry, Scratch &scratch) {
        quint64 written = 0;
        char *buffer = scratch.buffer.get();
        const auto next = [&](char *piece, size_t capacity) {
            return readPiece(file, piece, capacity, entry, written);
        };
        if (entry.keep && entry.size >= kPipelineSize)
            pipeline(next, out, entry, scratch);
        else
            while (const size_t n = next(buffer, kBufferSize)) {
                if (entry.keep)
                    writeAll(out, buffer, n, entry);
            }
        return written;
    }

    // The next piece of an entry, 0 at its end; more bytes than the entry
    // declares is a damaged archive.
    size_t readPiece(zip_file_t *file, char *buffer, size_t capacity, const Entry &entry,
                     quint64 &written) const {
        m_progress.checkCancel();
        const zip_int64_t n = zip_fread(file, buffer, capacity);
        if (n < 0)
            throw Error(readError(zip_error_code_zip(zip_file_get_error(file)), entry));
        written += quint64(n);
        if (written > entry.size)
            throw Error(corruptMessage(m_display));
        m_progress.add(0, n);
        return size_t(n);
    }

    bool readAt(char *data, size_t length, quint64 offset) const {
        fs::Status status;
        return readFully(*m_archive, data, length, offset, &status);
    }

    // Our own reading, at the place the layout found, with the CRC computed once,
    // on the way. False for anything but the declared size with the declared CRC;
    // *written then tells what reached the file.
    bool readDirect(const Entry &entry, const fs::Handle &out, Scratch &scratch, quint64 *written) {
        char *buffer = scratch.buffer.get();
        if (inflatesWhole(entry)) {
            if (!readAt(scratch.packed.get(), size_t(entry.packedSize), entry.dataOffset) ||
                !scratch.inflater.inflateWhole(scratch.packed.get(), size_t(entry.packedSize), buffer,
                                               size_t(entry.size), entry.crc))
                return false;
            if (entry.keep)
                writeAll(out, buffer, size_t(entry.size), entry);
            *written = entry.size;
            m_progress.add(0, qint64(entry.size));
            return true;
        }
        if (!entry.deflated && entry.packedSize != entry.size)
            return false;

        quint64 done = 0; // of the packed data
        quint32 crc = 0;
        // A large entry's CRC is taken by the thread that writes it, off the inflating thread's way.
        const bool pipelined = entry.keep && entry.size >= kPipelineSize;
        quint32 writtenCrc = 0;
        const char *in = nullptr;
        size_t inLength = 0;
        bool ended = false;
        const auto storedPiece = [&](char *piece, size_t capacity) -> size_t {
            m_progress.checkCancel();
            const size_t n = size_t(std::min<quint64>(capacity, entry.size - done));
            if (n > 0 && !readAt(piece, n, entry.dataOffset + done))
                throw Fallback();
            crc = Inflater::crc32(crc, piece, n);
            done += n;
            *written += n;
            if (n == 0 && crc != entry.crc)
                throw Fallback();
            m_progress.add(0, qint64(n));
            return n;
        };
        const auto inflatedPiece = [&](char *piece, size_t capacity) -> size_t {
            m_progress.checkCancel();
            char *next = piece;
            size_t room = capacity;
            while (!ended && room > 0) {
                if (inLength == 0 && done < entry.packedSize) {
                    const size_t n = size_t(std::min<quint64>(kBufferSize, entry.packedSize - done));
                    if (!readAt(scratch.packed.get(), n, entry.dataOffset + done))
                        throw Fallback();
                    in = scratch.packed.get();
                    inLength = n;
                    done += n;
                }
                const size_t before = room;
                const Inflater::Step step = scratch.inflater.step(&in, &inLength, &next, &room);
                if (step == Inflater::Step::Error)
                    throw Fallback();
                ended = step == Inflater::Step::End;
                // Input used up and nothing more came out: the stream is cut short.
                if (!ended && inLength == 0 && done == entry.packedSize && room == before)
                    throw Fallback();
            }
            const size_t n = capacity - room;
            *written += n;
            if (*written > entry.size ||
                (ended && (*written != entry.size || (!pipelined && scratch.inflater.crc() != entry.crc))))
                throw Fallback();
            m_progress.add(0, qint64(n));
            return n;
        };
        if (entry.deflated)
            scratch.inflater.start(!pipelined);
        const PieceSource next = entry.deflated ? PieceSource(inflatedPiece) : PieceSource(storedPiece);
        try {
            if (pipelined)
                pipeline(next, out, entry, scratch, entry.deflated ? &writtenCrc : nullptr);
            else
                while (const size_t n = next(buffer, kBufferSize)) {
                    if (entry.keep)
                        writeAll(out, buffer, n, entry);
                }
        } catch (const Fallback &) {
            return false;
        }
        return !pipelined || !entry.deflated || writtenCrc == entry.crc;
    }

    // Files are made relative to their folder's handle, never by path: a link
    // swapped into the staging tree meanwhile cannot lead them elsewhere. With
    // replace, a file made before (partly written by the fast path) is removed
    // first.
    fs::Status create(const Entry &entry, fs::Handle &out, bool replace = false) const {
        if (entry.folder < 0) {
            if (replace)
                fs::removeTree(m_staging, entry.path);
            return fs::createFile(m_staging, entry.path, out);
        }
        const qsizetype slash = entry.path.lastIndexOf('/');
        // Ends where the path ends, so it stays terminated.
        const QByteArray name =
            QByteArray::fromRawData(entry.path.constData() + slash + 1, entry.path.size() - slash - 1);
        fs::Handle opened;
        const fs::Handle *folder = &opened;
        if (size_t(entry.folder) < m_folders.size())
            folder = &m_folders[size_t(entry.folder)];
        else if (const fs::Status status =
                     fs::openBelow(m_staging, m_folderPaths[size_t(entry.folder)], opened);
                 !status.ok())
            return status;
        if (replace)
            fs::removeTree(*folder, name);
        return fs::createFile(*folder, name, out);
    }

    // Decompression and writing overlap: this thread fills the ring's pieces in
    // turn while another writes them out in the same order. Each side wakes the
    // other only when that one waits. With crc, the writer also takes the CRC of
    // what it writes.
    void pipeline(const PieceSource &next, const fs::Handle &out, const Entry &entry, Scratch &scratch,
                  quint32 *crc = nullptr) {
        while (scratch.ring.size() < kRingPieces)
            scratch.ring.emplace_back(new char[kPieceSize]);
        std::vector<size_t> lengths(kRingPieces, 0);
        size_t made = 0;    // pieces filled, counted from the start
        size_t written = 0; // pieces written
        bool finished = false;
        bool makerWaits = false;
        bool writerWaits = false;
        int writeError = 0;
        std::mutex mutex;
        std::condition_variable changed;
        std::thread writer([&] {
            std::unique_lock<std::mutex> lock(mutex);
            for (;;) {
                if (written == made) {
                    writerWaits = true;
                    changed.wait(lock, [&] { return written != made || finished; });
                    writerWaits = false;
                    if (written == made)
                        return;
                }
                const size_t k = written % kRingPieces;
                const size_t length = lengths[k];
                lock.unlock();
                if (crc)
                    *crc = Inflater::crc32(*crc, scratch.ring[k].get(), length);
                const int error = fs::writeAll(out, scratch.ring[k].get(), qint64(length)).code();
                lock.lock();
                ++written;
                writeError = error;
                if (makerWaits || error)
                    changed.notify_all();
                if (error)
                    return;
            }
        });
        const auto stop = [&] {
            {
                std::lock_guard<std::mutex> lock(mutex);
                finished = true;
            }
            changed.notify_all();
            writer.join();
        };
        const auto failed = [&] {
            return Error(QStringLiteral("Unable to write file \"%1\": %2")
                             .arg(entry.name, fs::Status(writeError).reason()));
        };
        try {
            for (;;) {
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    if (made - written == kRingPieces && !writeError) {
                        makerWaits = true;
                        changed.wait(lock, [&] { return made - written < kRingPieces || writeError; });
                        makerWaits = false;
                    }
                    if (writeError)
                        throw failed();
                }
                const size_t k = made % kRingPieces;
                const size_t n = next(scratch.ring[k].get(), kPieceSize);
                if (n == 0)
                    break;
                bool wake = false;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    lengths[k] = n;
                    ++made;
                    wake = writerWaits;
                }
                if (wake)
                    changed.notify_all();
            }
        } catch (...) {
            stop();
            throw;
        }
        // The writer drains what is queued before it sees the end.
        {
            std::unique_lock<std::mutex> lock(mutex);
            makerWaits = true;
            changed.wait(lock, [&] { return written == made || writeError; });
            makerWaits = false;
        }
        stop();
        if (writeError)
            throw failed();
    }

    static void writeAll(const fs::Handle &out, const char *data, size_t size, const Entry &entry) {
        if (const fs::Status status = fs::writeAll(out, data, qint64(size)); !status.ok())
            throw Error(QStringLiteral("Unable to write file \"%1\": %2").arg(entry.name, status.reason()));
    }

    QString readError(int code, const Entry &entry) const {
        switch (code) {
        case ZIP_ER_CRC:
            return QStringLiteral("Invalid CRC checksum while unzipping %1.").arg(entry.name);
        case ZIP_ER_ENCRNOTSUPP:
        case ZIP_ER_NOPASSWD:
        case ZIP_ER_WRONGPASSWD:
            return QStringLiteral("Cannot unzip item \"%1\" : encryption is not supported.").arg(entry.name);
        default:
            return corruptMessage(m_display);
        }
    }

    const std::vector<const Entry *> &m_files;
    const fs::Handle &m_staging;
    const std::vector<fs::Handle> &m_folders; // open handles of the first folders of m_folderPaths
    const std::vector<QByteArray> &m_folderPaths;
    const QString m_display;
    Progress &m_progress;
    const fs::Handle *m_archive = nullptr;
    const ZipLayout *m_layout = nullptr;
    size_t m_chunk = kMinChunk;
    std::atomic<size_t> m_next{0};
    std::atomic<size_t> m_stopAt{std::numeric_limits<size_t>::max()};
    std::mutex m_mutex;
    Failure m_failure;
};

// Free space is asked of the nearest folder that exists.
qint64 freeSpaceFor(QString path) {
    while (fs::kindAt(path) == fs::Kind::Missing && path.lastIndexOf(u'/') > 0)
        path.truncate(path.lastIndexOf(u'/'));
    return fs::freeSpace(path);
}

// The archive's digest, taken on a thread of its own through the handle the workers read, while they
// unpack: the digest costs no pass of its own before the unpacking.
class ArchiveDigest {
public:
    ArchiveDigest(const fs::Handle &archive, qint64 size, DigestAlgorithm algorithm,
                  const std::atomic<bool> *cancel)
        : m_thread([this, &archive, size, algorithm, cancel] {
              m_result = hash(archive, size, algorithm, cancel);
          }) {}
    ~ArchiveDigest() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

    // Waits for the digest; throws ArchiveChanged when it is not expected (also for a file that became
    // shorter or longer), Error when the archive could not be read. A cancel while it runs lets the caller's
    // cancel check decide.
    void check(const QByteArray &expected, const QString &display) {
        if (m_thread.joinable())
            m_thread.join();
        if (m_result.isEmpty())
            throw Error(QStringLiteral("Datoteka %1 ne može da se pročita.").arg(display));
        if (m_result != expected && m_result != kCancelled)
            throw ArchiveChanged(display);
    }

private:
    static constexpr char kCancelled[] = "cancelled";

    QByteArray hash(const fs::Handle &archive, qint64 size, DigestAlgorithm algorithm,
                    const std::atomic<bool> *cancel) {
        Hasher digest(algorithm);
        std::unique_ptr<char[]> buffer(new char[kBufferSize]);
        fs::Status status;
        for (qint64 done = 0; done < size;) {
            if (m_stop || (cancel && cancel->load(std::memory_order_relaxed)))
                return kCancelled;
            const size_t n = size_t(std::min<qint64>(qint64(kBufferSize), size - done));
            if (!readFully(archive, buffer.get(), n, quint64(done), &status))
                return status.ok() ? QByteArray("shrunk") : QByteArray(); // the end came early

            digest.addData(buffer.get(), qint64(n));
            done += qint64(n);
        }
        // Grown since it was held: not the file that was checked.
        char more = 0;
        const qint64 beyond = fs::readAt(archive, &more, 1, size, &status);
        if (beyond < 0)
            return {};
        return beyond > 0 ? QByteArray("grown") : digest.result().hex;
    }

    std::atomic<bool> m_stop{false};
    QByteArray m_result;
    std::thread m_thread; // last: it starts once the rest is made
};

class ZipExtractor final : public ArchiveExtractor {
public:
    explicit ZipExtractor(int threads) : m_threads(threads > 0 ? threads : defaultThreads()) {}

    void extractFrom(const fs::Handle &archive, qint64 archiveSize, const QString &outputFolder,
                     const QString &displayArchive,
                     const std::function<void(const ExtractionProgress &)> &progress,
                     const std::atomic<bool> *cancel, const Digest &expected) override;

private:
    void unpack(const fs::Handle &archive, qint64 archiveSize, const QString &outputFolder,
                const QString &displayArchive,
                const std::function<void(const ExtractionProgress &)> &progress,
                const std::atomic<bool> *cancel, const std::function<void()> &beforePlacing);

    static int defaultThreads() { return usableProcessors(); }

    int m_threads;
};

void ZipExtractor::extractFrom(const fs::Handle &archive, qint64 archiveSize, const QString &outputFolder,
                               const QString &displayArchive,
                               const std::function<void(const ExtractionProgress &)> &progress,
                               const std::atomic<bool> *cancel, const Digest &expected) {
    if (expected.isEmpty())
        return unpack(archive, archiveSize, outputFolder, displayArchive, progress, cancel, {});
    ArchiveDigest digest(archive, archiveSize, expected.algorithm, cancel);
    const auto check = [&] { digest.check(expected.hex, displayArchive); };
    try {
        unpack(archive, archiveSize, outputFolder, displayArchive, progress, cancel, check);
    } catch (const Cancelled &) {
        throw;
    } catch (const Error &) {
        // A changed archive may fail in any way; the change is what the user must hear of.
        check();
        throw;
    }
}

void ZipExtractor::unpack(const fs::Handle &archive, qint64 archiveSize, const QString &outputFolder,
                          const QString &displayArchive,
                          const std::function<void(const ExtractionProgress &)> &progressCallback,
                          const std::atomic<bool> *cancel, const std::function<void()> &beforePlacing) {
    const auto folderError = [](const QString &path, const fs::Status &status) {
        return Error(QStringLiteral("Unable to create folder \"%1\": %2").arg(path, status.reason()) +
                     fs::heldBy(path, status));
    };
    if (archiveSize < 22)
        throw Error(corruptMessage(displayArchive));
    fs::Status readStatus;
    std::optional<ZipLayout> layout = readZipLayout(
        quint64(archiveSize), [&archive, &readStatus](quint64 offset, char *data, size_t length) {
            return readFully(archive, data, length, offset, &readStatus);
        });
    if (!readStatus.ok())
        throw Error(
            QStringLiteral("Unable to open file \"%1\": %2").arg(displayArchive, readStatus.reason()));
    if (!layout)
        throw Error(corruptMessage(displayArchive));
    ZipPtr zip = openArchive(archive, *layout, displayArchive);
    std::vector<Entry> entries = readDirectory(zip.get(), *layout, displayArchive);
    // Only where the archive proper lies is needed from here on.
    std::vector<ZipEntryLayout>().swap(layout->entries);
    checkCaseCollisions(entries, displayArchive);
    Progress progress(progressCallback, cancel, entries);
    progress.checkCancel();
    const std::vector<QByteArray> folders = foldersOf(entries);
    QHash<QByteArray, size_t> folderIndex;
    for (size_t i = 0; i < folders.size(); ++i)
        folderIndex.insert(folders[i], i);
    for (Entry &entry : entries) {
        const qsizetype slash = entry.path.lastIndexOf('/');
        if (!entry.isDir && slash > 0)
            entry.folder = int(folderIndex.value(entry.path.left(slash)));
    }

    const QFileInfo outputInfo(QDir::cleanPath(QFileInfo(outputFolder).absoluteFilePath()));
    const QString output = outputInfo.filePath();
    const QString parent = outputInfo.absolutePath();
    const QByteArray base = outputInfo.fileName().toUtf8();

    // The output folder is opened once: what is below it is reached through this
    // handle only.
    fs::Handle outputHandle;
    const fs::Kind outputKind = fs::kindAt(output);
    const bool outputExists = outputKind != fs::Kind::Missing;
    if (outputExists) {
        const fs::Status status =
            outputKind == fs::Kind::File ? fs::Status::notFolder() : fs::openFolder(output, outputHandle);
        if (!status.ok())
            throw folderError(nativePath(output, {}), status);
        checkExistingTarget(entries, folders, output, outputHandle);
    }

    quint64 total = 0;
    for (const Entry &entry : entries)
        total += entry.size;
    const qint64 available = freeSpaceFor(parent);
    if (available >= 0 && total > quint64(available))
        throw Error(QStringLiteral("Not enough free disk space to unpack %1: %2 MB "
                                   "needed, %3 MB free.")
                        .arg(displayArchive)
                        .arg((total + (1 << 20) - 1) >> 20)
                        .arg(quint64(available) >> 20));

    // Missing parents are made, and removed again on failure.
    std::vector<QString> madeParents;
    for (QString probe = parent; fs::kindAt(probe) == fs::Kind::Missing;) {
        madeParents.push_back(probe);
        const qsizetype cut = probe.lastIndexOf(u'/');
        if (cut <= 0)
            break;
        probe.truncate(cut);
    }
    std::reverse(madeParents.begin(), madeParents.end());
    fs::Handle parentHandle;
    fs::Handle staging;
    QByteArray stagingName;
    std::vector<fs::Handle> folderHandles;
    try {
        for (const QString &made : madeParents) {
            if (const fs::Status status = fs::makeFolderAt(made); !status.ok())
                throw folderError(QDir::toNativeSeparators(made), status);
        }
        if (const fs::Status status = fs::openFolder(parent, parentHandle); !status.ok())
            throw folderError(nativePath(output, {}), status);
        // A name of our own beside the target keeps the final moves on one file
        // system.
        if (const fs::Status status =
                fs::makeUniqueFolder(parentHandle, '.' + base + ".unpacking-", staging, &stagingName);
            !status.ok()) {
            stagingName.clear();
            throw folderError(nativePath(output, {}), status);
        }
        // Each folder is made in its parent's handle; the handles stay open for the
        // files, up to a limit.
        for (size_t i = 0; i < folders.size(); ++i) {
            const QByteArray &folder = folders[i];
            const qsizetype cut = folder.lastIndexOf('/');
            const fs::Handle *in = &staging;
            fs::Handle transient;
            if (cut > 0) {
                const size_t up = folderIndex.value(folder.left(cut));
                if (up < folderHandles.size()) {
                    in = &folderHandles[up];
                } else if (const fs::Status status = fs::openBelow(staging, folder.left(cut), transient);
                           status.ok()) {
                    in = &transient;
                } else {
                    throw folderError(nativePath(output, folder), status);
                }
            }
            fs::Handle made;
            if (const fs::Status status = fs::makeFolder(*in, folder.mid(cut + 1), made); !status.ok())
                throw folderError(nativePath(output, folder), status);
            if (i < kMaxFolderFds)
                folderHandles.push_back(std::move(made));
        }

        std::vector<const Entry *> files;
        for (const Entry &entry : entries) {
            if (!entry.isDir)
                files.push_back(&entry);
        }
        const int threads = int(std::clamp<size_t>(files.size() / kFilesPerThread, 1, size_t(m_threads)));
        Unpacker(files, staging, folderHandles, folders, displayArchive, progress)
            .run(zip.get(), archive, *layout, threads);
        zip.reset();
        folderHandles.clear();
        if (beforePlacing)
            beforePlacing();
        // The last point of return: the moves below are not undone for a cancel.
        progress.checkCancel();
        progress.finish();

        if (!outputExists) {
            if (const fs::Status status = fs::renameNew(parentHandle, stagingName, parentHandle, base);
                !status.ok())
                throw folderError(nativePath(output, {}), status);
            return;
        }
        QByteArray failed;
        if (const fs::Status status = fs::mergeInto(staging, outputHandle, &failed); !status.ok()) {
            const QString path = nativePath(output, failed);
            throw Error(QStringLiteral("Unable to create file \"%1\": %2").arg(path, status.reason()) +
                        fs::heldBy(path, status));
        }
    } catch (...) {
        folderHandles.clear();
        staging.reset();
        if (!stagingName.isEmpty())
            fs::removeTree(parentHandle, stagingName);
        // On Windows a removed folder stays in its parent while a handle to it is open, and the
        // parent then cannot go: the deepest made folder is the one held here.
        parentHandle.reset();
        for (auto made = madeParents.rbegin(); made != madeParents.rend(); ++made)
            fs::removeEmptyFolderAt(*made);
        throw;
    }
    // Holds only the replaced files and emptied folders now.
    staging.reset();
    fs::removeTree(parentHandle, stagingName);
}

} // namespace

void ArchiveExtractor::extractAll(const QString &archivePath, const QString &outputFolder,
                                  const QString &displayArchive,
                                  const std::function<void(const ExtractionProgress &)> &progress,
                                  const std::atomic<bool> *cancel) {
    // Our own open gives the system's reason, which libzip does not keep.
    fs::Handle archive;
    qint64 size = 0;
    if (const fs::Status status = fs::openForReading(archivePath, archive, &size); !status.ok())
        throw Error(QStringLiteral("Unable to open file \"%1\": %2").arg(displayArchive, status.reason()));
    extractFrom(archive, size, outputFolder, displayArchive, progress, cancel, {});
}

std::unique_ptr<ArchiveExtractor> createZipExtractor(int threads) {
    return std::make_unique<ZipExtractor>(threads);
}

} // namespace vela
