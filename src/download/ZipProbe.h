#pragma once

#include "download/Downloader.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <optional>

namespace vela {

// What the end of a ZIP file says about the whole of it.
struct ZipSize {
    qint64 fileBytes = -1;     // the archive's own length
    qint64 unpackedBytes = -1; // its entries' sizes together; -1: not known
    qint64 entries = 0;
    int requests = 0; // ranged requests it took
    QString failure;  // why the size is not known
    bool cancelled = false;
    bool known() const { return unpackedBytes >= 0; }
};

// The sizes an archive's end gives: tail holds the file's bytes from tailStart to its end (fileBytes).
// Without an answer, *wanted (when given) gets the lowest offset before tailStart that the directory
// would have needed, or -1 when more bytes would not help.
std::optional<ZipSize> zipSizeFromTail(qint64 fileBytes, qint64 tailStart, const QByteArray &tail,
                                       qint64 *wanted = nullptr);

// Reads the unpacked size of a ZIP file from its end, before any of the file is fetched. It announces
// its end once through finished() (never from inside the call that started it) and deletes itself.
class ZipProbe : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Ends the probe: finished() follows with the size unknown and cancelled set.
    virtual void cancel() = 0;

Q_SIGNALS:
    void finished(const vela::ZipSize &size);
};

// The probe over HTTP: one request for the file's last kZipTailBytes ("Range: bytes=-N"), which holds the
// end records and, for most packages, the whole central directory; a larger directory takes one more
// request for exactly what is missing. Only a 206 whose Content-Range reaches the file's end (and for
// the second, the same file) is read; a 200, another range, a body that does not parse, a silent
// server or an error leave the size unknown. It ends as a download would on the policy's stall limit
// (at most 10 s) and lowest speed, and in any case after kZipProbeDeadlineMs: it only saves a
// download that would not fit, and must not hold up one that would.
ZipProbe *probeZipOverHttp(const QUrl &url, const TransferPolicy &policy);

constexpr int kZipProbeDeadlineMs = 5000;

// How much of a file's end the first request asks for, and the most the second may.
constexpr qint64 kZipTailBytes = 256 * 1024;
constexpr qint64 kZipDirectoryLimit = qint64(16) << 20; // some 150,000 entries

} // namespace vela

Q_DECLARE_METATYPE(vela::ZipSize)
