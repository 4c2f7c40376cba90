#include "download/ZipLayout.h"

#include <QtEndian>

#include <algorithm>
#include <limits>
#include <memory>

namespace vela {
namespace {

constexpr quint32 kLocalMagic = 0x04034b50;
constexpr quint32 kCentralMagic = 0x02014b50;
constexpr quint32 kEndMagic = 0x06054b50;
constexpr quint32 kEnd64Magic = 0x06064b50;
constexpr quint32 kLocatorMagic = 0x07064b50;
constexpr quint64 kLocalSize = 30;
constexpr quint64 kCentralSize = 46;
constexpr quint64 kEndSize = 22;
constexpr quint64 kLocatorSize = 20;
constexpr quint64 kEnd64Size = 56;
constexpr quint64 kMaxComment = 0xffff;
constexpr quint32 kMax32 = 0xffffffff;
constexpr quint16 kDataDescriptor = 0x0008;
// End-record signatures tried from the last one back: a comment may quote one, and a file crafted to
// hold thousands must not cost thousands of directory reads.
constexpr int kMaxEndRecords = 4;
// The longest header: fixed part, then name, extra field and comment of up to 64 KiB each.
constexpr size_t kMaxHeader = kCentralSize + 3 * 0xffff;

quint16 le16(const char *p) {
    return qFromLittleEndian<quint16>(p);
}
quint32 le32(const char *p) {
    return qFromLittleEndian<quint32>(p);
}
quint64 le64(const char *p) {
    return qFromLittleEndian<quint64>(p);
}

// Reads through a buffer, so that neighbouring headers cost one read.
class Window {
public:
    Window(const ReadAt &read, quint64 limit, size_t refill)
        : m_read(read), m_limit(limit), m_refill(refill), m_buffer(new char[std::max(refill, kMaxHeader)]) {}

    // length bytes at offset, valid until the next call; null when they do not lie before the limit.
    const char *get(quint64 offset, size_t length) {
        if (offset > m_limit || length > m_limit - offset || length > kMaxHeader)
            return nullptr;
        if (offset < m_start || offset + length > m_start + m_length) {
            const size_t n = size_t(std::min<quint64>(std::max(length, m_refill), m_limit - offset));
            if (!m_read(offset, m_buffer.get(), n))
                return nullptr;
            m_start = offset;
            m_length = n;
        }
        return m_buffer.get() + (offset - m_start);
    }

private:
    const ReadAt &m_read;
    const quint64 m_limit;
    const size_t m_refill;
    std::unique_ptr<char[]> m_buffer;
    quint64 m_start = 0;
    size_t m_length = 0;
};

// Where a walk through the records of an extra field ends: its length when the records fill it, less
// when filler too short to be a record header follows them, more when the last record overruns it.
size_t recordsEnd(const char *extra, size_t length) {
    size_t at = 0;
    while (at + 4 <= length)
        at += 4 + le16(extra + at + 2);
    return at;
}

// Records the filler at the end of an extra field that starts at offset in the file; false when its
// last record runs past its end. The common tools skip such filler; libzip skips it only when it is
// zeros, so the source serves it as zeros.
bool noteFiller(ZipLayout &layout, quint64 offset, const char *extra, size_t length) {
    const size_t end = recordsEnd(extra, length);
    if (end > length)
        return false;
    if (end < length)
        layout.fillers.push_back({offset + end, length - end});
    return true;
}

// The data of the first record with the given id in an extra field, or null.
const char *extraRecord(const char *extra, size_t length, quint16 id, size_t *size) {
    for (size_t at = 0; at + 4 <= length;) {
        const size_t recordSize = le16(extra + at + 2);
        if (at + 4 + recordSize > length)
            return nullptr;
        if (le16(extra + at) == id) {
            *size = recordSize;
            return extra + at + 4;
        }
        at += 4 + recordSize;
    }
    return nullptr;
}

quint32 crc32Of(const char *data, size_t length) {
    quint32 crc = 0xffffffff;
    for (size_t i = 0; i < length; ++i) {
        crc ^= quint8(data[i]);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320 & (0u - (crc & 1)));
    }
    return ~crc;
}

// UTF-8 as libzip accepts it for a Unicode Path: printable ASCII, tab, CR, LF and well-formed
// sequences of up to four bytes. What libzip would refuse must not count as a name here either.
bool isUtf8Name(const char *text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const quint8 c = quint8(text[i]);
        if ((c > 31 && c < 128) || c == '\t' || c == '\n' || c == '\r')
            continue;
        const size_t more = (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : 0;
        if (more == 0 || i + more >= length)
            return false;
        for (size_t k = 1; k <= more; ++k)
            if ((quint8(text[i + k]) & 0xc0) != 0x80)
                return false;
        i += more;
    }
    return true;
}

// The name an Info-ZIP Unicode Path record gives (version 1, CRC-32 of the stored name, UTF-8), or
// nothing when there is none or it does not match the stored name.
QByteArray unicodePath(const char *extra, size_t length, const QByteArray &stored) {
    size_t size = 0;
    const char *record = extraRecord(extra, length, 0x7075, &size);
    if (!record || size < 5 || quint8(record[0]) != 1 ||
        le32(record + 1) != crc32Of(stored.constData(), size_t(stored.size())) ||
        !isUtf8Name(record + 5, size - 5))
        return {};
    return QByteArray(record + 5, qsizetype(size - 5));
}

// The data of the zip64 record in an extra field, or null. Bytes that do not form whole records
// (alignment filler) end the search without failing it.
const char *zip64Record(const char *extra, size_t length, size_t *size) {
    return extraRecord(extra, length, 0x0001, size);
}

// Replaces each marked field by the next value of the zip64 record, in the record's fixed order.
bool widen(const char *record, size_t size, std::initializer_list<std::pair<quint64 *, bool>> fields) {
    size_t at = 0;
    for (const auto &[field, marked] : fields) {
        if (!marked)
            continue;
        if (!record || at + 8 > size)
            return false;
        *field = le64(record + at);
        at += 8;
    }
    return true;
}

bool readDirectory(ZipLayout &layout, quint64 start, quint64 size, quint64 count, const ReadAt &read) {
    // Nothing is allocated for more entries than the directory has room for.
    if (count > size / kCentralSize)
        return false;
    Window window(read, start + size, size_t(256) << 10);
    layout.entries.reserve(size_t(count));
    quint64 at = start;
    for (quint64 i = 0; i < count; ++i) {
        const char *p = window.get(at, kCentralSize);
        if (!p || le32(p) != kCentralMagic)
            return false;
        const size_t nameLength = le16(p + 28);
        const size_t extraLength = le16(p + 30);
        const size_t length = kCentralSize + nameLength + extraLength + le16(p + 32);
        p = window.get(at, length);
        if (!p)
            return false;
        ZipEntryLayout entry;
        entry.flags = le16(p + 8);
        entry.method = le16(p + 10);
        entry.crc = le32(p + 16);
        entry.packedSize = le32(p + 20);
        entry.size = le32(p + 24);
        quint64 offset = le32(p + 42);
        quint64 disk = le16(p + 34);
        size_t recordSize = 0;
        const char *record = zip64Record(p + kCentralSize + nameLength, extraLength, &recordSize);
        if (!widen(record, recordSize,
                   {{&entry.size, entry.size == kMax32},
                    {&entry.packedSize, entry.packedSize == kMax32},
                    {&offset, offset == kMax32},
                    {&disk, disk == 0xffff}}))
            return false;
        entry.name = QByteArray(p + kCentralSize, qsizetype(nameLength));
        entry.unicodeName = unicodePath(p + kCentralSize + nameLength, extraLength, entry.name);
        if (!noteFiller(layout, at + kCentralSize + nameLength, p + kCentralSize + nameLength, extraLength))
            return false;
        if (offset > quint64(std::numeric_limits<qint64>::max()) - layout.base)
            return false;
        entry.headerOffset = layout.base + offset;
        layout.entries.push_back(std::move(entry));
        at += length;
    }
    return true;
}

// A local value agrees with the directory's when equal, or when it is left zero because the writer
// put the real one after the data.
bool agrees(quint64 local, quint64 central, bool deferred) {
    return local == central || (deferred && local == 0);
}

// Whether a local header, its name followed by its extra field, names the entry as the directory does.
// Names are compared as read: the Unicode Path where one matches, else the stored bytes. A local
// header without one agrees when it stores the same bytes, which the directory's record spells in
// UTF-8. A Unicode Path in the local header alone names the file otherwise than the directory and is
// refused: the tools that go by the directory unpack the stored name, those that go by local headers
// the Unicode one.
bool sameName(const char *name, size_t nameLength, size_t extraLength, const ZipEntryLayout &entry) {
    const QByteArray stored = QByteArray::fromRawData(name, int(nameLength));
    const QByteArray unicode = unicodePath(name + nameLength, extraLength, stored);
    const QByteArray &central = entry.unicodeName.isEmpty() ? entry.name : entry.unicodeName;
    return unicode.isEmpty() ? stored == entry.name || stored == central : unicode == central;
}

bool readLocalHeaders(ZipLayout &layout, quint64 directoryStart, const ReadAt &read) {
    Window window(read, directoryStart, size_t(4) << 10);
    std::vector<ZipEntryLayout *> order;
    order.reserve(layout.entries.size());
    for (ZipEntryLayout &entry : layout.entries)
        order.push_back(&entry);
    std::sort(order.begin(), order.end(), [](const ZipEntryLayout *a, const ZipEntryLayout *b) {
        return a->headerOffset < b->headerOffset;
    });
    quint64 previousEnd = layout.base;
    for (ZipEntryLayout *entry : order) {
        // Sorted by start, ranges that begin before the previous one ends share bytes with it.
        if (entry->headerOffset < previousEnd)
            return false;
        const char *p = window.get(entry->headerOffset, kLocalSize);
        if (!p || le32(p) != kLocalMagic)
            return false;
        const size_t nameLength = le16(p + 26);
        const size_t extraLength = le16(p + 28);
        p = window.get(entry->headerOffset, kLocalSize + nameLength + extraLength);
        if (!p)
            return false;
        const quint16 flags = le16(p + 6);
        quint64 packedSize = le32(p + 18);
        quint64 size = le32(p + 22);
        if (size == kMax32 || packedSize == kMax32) {
            size_t recordSize = 0;
            const char *record = zip64Record(p + kLocalSize + nameLength, extraLength, &recordSize);
            // Both sizes are due in a local record, though some writers give only the one that overflowed.
            const bool both = recordSize >= 16;
            if (!widen(record, recordSize,
                       {{&size, both || size == kMax32}, {&packedSize, both || packedSize == kMax32}}))
                return false;
        }
        const bool deferred = ((flags | entry->flags) & kDataDescriptor) != 0;
        if (le16(p + 8) != entry->method || !sameName(p + kLocalSize, nameLength, extraLength, *entry) ||
            !agrees(le32(p + 14), entry->crc, deferred) || !agrees(size, entry->size, deferred) ||
            !agrees(packedSize, entry->packedSize, deferred))
            return false;
        if (!noteFiller(layout, entry->headerOffset + kLocalSize + nameLength, p + kLocalSize + nameLength,
                        extraLength))
            return false;
        entry->dataOffset = entry->headerOffset + kLocalSize + nameLength + extraLength;
        // The data ends before the directory starts (the window's limit).
        if (entry->packedSize > directoryStart - std::min(directoryStart, entry->dataOffset) ||
            entry->dataOffset > directoryStart)
            return false;
        previousEnd = entry->dataOffset + entry->packedSize;
    }
    return true;
}

// The layout an end record at `position` describes, if it holds together. Without localHeaders the
// entries' data offsets stay unknown (0).
std::optional<ZipLayout> fromEndRecord(quint64 fileSize, quint64 position, const char *record,
                                       const ReadAt &read, bool localHeaders) {
    quint64 count = le16(record + 10);
    quint64 directorySize = le32(record + 12);
    quint64 directoryOffset = le32(record + 16);
    const quint64 commentLength = le16(record + 20);
    // Where the directory must end: at the end record, or at the zip64 one before it.
    quint64 directoryEnd = position;

    char locator[kLocatorSize];
    if (position >= kLocatorSize + kEnd64Size && read(position - kLocatorSize, locator, kLocatorSize) &&
        le32(locator) == kLocatorMagic) {
        // Right before the locator, or where it says (the record may carry extensible data).
        char end64[kEnd64Size];
        quint64 at = position - kLocatorSize - kEnd64Size;
        if (!read(at, end64, kEnd64Size) || le32(end64) != kEnd64Magic) {
            at = le64(locator + 8);
            if (at > position - kLocatorSize - kEnd64Size || !read(at, end64, kEnd64Size) ||
                le32(end64) != kEnd64Magic)
                return std::nullopt;
        }
        count = le64(end64 + 32);
        directorySize = le64(end64 + 40);
        directoryOffset = le64(end64 + 48);
        directoryEnd = at;
    }
    if (directorySize > directoryEnd || directoryOffset > directoryEnd - directorySize)
        return std::nullopt;

    // The directory normally ends where the end records begin; if it does not start where its offset
    // says, the offsets leave out bytes before the archive, and the gap tells how many.
    const auto startsAt = [&](quint64 start) {
        char magic[4];
        return count == 0 || (read(start, magic, 4) && le32(magic) == kCentralMagic);
    };
    ZipLayout layout;
    const quint64 gap = directoryEnd - directorySize - directoryOffset;
    if (startsAt(directoryOffset + gap))
        layout.base = gap;
    else if (gap == 0 || !startsAt(directoryOffset))
        return std::nullopt;
    const quint64 directoryStart = layout.base + directoryOffset;
    const quint64 present = std::min(commentLength, fileSize - position - kEndSize);
    layout.end = position + kEndSize + present;
    layout.missingComment = commentLength - present;

    if (!readDirectory(layout, directoryStart, directorySize, count, read))
        return std::nullopt;
    if (!localHeaders) {
        // Every entry must at least start before the directory.
        for (const ZipEntryLayout &entry : layout.entries)
            if (entry.headerOffset > directoryStart || directoryStart - entry.headerOffset < kLocalSize)
                return std::nullopt;
    } else if (!readLocalHeaders(layout, directoryStart, read)) {
        return std::nullopt;
    }
    std::sort(layout.fillers.begin(), layout.fillers.end(),
              [](const ZipFiller &a, const ZipFiller &b) { return a.offset < b.offset; });
    return layout;
}

} // namespace

namespace {

std::optional<ZipLayout> readLayout(quint64 fileSize, const ReadAt &read, bool localHeaders) {
    if (fileSize < kEndSize)
        return std::nullopt;
    const quint64 tailStart = fileSize - std::min(fileSize, kEndSize + kMaxComment);
    QByteArray tail(qsizetype(fileSize - tailStart), Qt::Uninitialized);
    if (!read(tailStart, tail.data(), size_t(tail.size())))
        return std::nullopt;
    // From the back, as the other tools search: bytes after the archive may follow the last record.
    int tried = 0;
    for (qsizetype at = tail.size() - qsizetype(kEndSize); at >= 0 && tried < kMaxEndRecords; --at) {
        if (le32(tail.constData() + at) != kEndMagic)
            continue;
        ++tried;
        if (auto layout =
                fromEndRecord(fileSize, tailStart + quint64(at), tail.constData() + at, read, localHeaders))
            return layout;
    }
    return std::nullopt;
}

} // namespace

std::optional<ZipLayout> readZipLayout(quint64 fileSize, const ReadAt &read) {
    return readLayout(fileSize, read, true);
}

std::optional<ZipLayout> readZipDirectory(quint64 fileSize, const ReadAt &read) {
    return readLayout(fileSize, read, false);
}

} // namespace vela
