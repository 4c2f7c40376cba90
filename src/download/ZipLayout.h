#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <functional>
#include <optional>
#include <vector>

namespace vela {

// Where one entry's bytes lie, as its central record and its local header agree on them.
struct ZipEntryLayout {
    quint64 headerOffset = 0; // of the local header, in the file
    quint64 dataOffset = 0;   // in the file
    quint64 packedSize = 0;
    quint64 size = 0;
    quint32 crc = 0;
    quint16 method = 0;
    quint16 flags = 0;
    QByteArray name; // raw, as the directory stores it
    // The central header's Info-ZIP Unicode Path (UTF-8), when it is there and its CRC-32 matches the
    // stored name; readers take it for the name. A field that no longer matches (the entry was renamed
    // by a tool that does not know it) is ignored, as Info-ZIP, 7-Zip and libzip do: the stored name is
    // the newer one.
    QByteArray unicodeName;
};

// Bytes at the end of an extra field that are too few to form a record header. Writers leave them as
// padding; readers skip them.
struct ZipFiller {
    quint64 offset = 0; // in the file
    quint64 length = 0;
};

struct ZipLayout {
    // Bytes before the archive proper (a self-extracting stub) whose length the offsets leave out.
    quint64 base = 0;
    // Just after the end record and as much of its comment as the file holds; bytes after it are not
    // the archive's.
    quint64 end = 0;
    // Comment bytes the end record announces beyond the end of the file.
    quint64 missingComment = 0;
    std::vector<ZipEntryLayout> entries; // in directory order
    std::vector<ZipFiller> fillers;      // by offset
};

// Reads exactly length bytes at offset; false on any failure or short read.
using ReadAt = std::function<bool(quint64 offset, char *data, size_t length)>;

// Reads the central directory and every local header, and refuses (nullopt) what a sound archive never
// holds: entries whose bytes overlap or reach into the directory or past the file, extra fields whose
// records run past their end, and local headers that disagree with the directory on the method, the
// name as read (its Unicode Path where one matches), the sizes or the CRC. What does not matter for
// reading (dates, other extra fields, a comment's length, bytes before or after the archive) is let
// pass.
std::optional<ZipLayout> readZipLayout(quint64 fileSize, const ReadAt &read);

// The same from the end records and the central directory alone, for an archive of which only its
// end is at hand: names, sizes and header offsets, every header before the directory; dataOffset
// stays 0. It reads only the end record with the 64 KiB its comment may take, the zip64 end
// records and the directory.
std::optional<ZipLayout> readZipDirectory(quint64 fileSize, const ReadAt &read);

} // namespace vela
