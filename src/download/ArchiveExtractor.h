#pragma once

#include "platform/Digest.h"
#include "platform/Error.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <functional>
#include <memory>

namespace vela {

namespace fs {
class Handle;
}

// Files of the archive unpacked so far, and their unpacked bytes.
struct ExtractionProgress {
    qint64 entriesDone = 0;
    qint64 entriesTotal = 0;
    qint64 bytesDone = 0;
    qint64 bytesTotal = 0;
};

// The archive's bytes are not the ones its digest was taken of: nothing of it was unpacked.
class ArchiveChanged : public Error {
public:
    explicit ArchiveChanged(const QString &displayArchive)
        : Error(QStringLiteral("Datoteka %1 se promenila posle provere; neće biti raspakovana.")
                    .arg(displayArchive)) {}
};

// Unpacks one archive into one folder.
class ArchiveExtractor {
public:
    virtual ~ArchiveExtractor() = default;

    // Unpacks every entry of the archive open in archive (size bytes) into outputFolder (a native
    // path; the folder is created when missing). The archive is read through that handle alone, with
    // fs::readAt() from several threads, never through a path: what is unpacked is the file the caller
    // holds, whatever is put at its name meanwhile. displayArchive is the archive's path as the user
    // knows it, used in messages. Files of the folder that the archive does not hold stay. Throws
    // vela::Error with the message to show on any failure; the folder is then exactly as it was before
    // the call.
    //
    // progress, when given, is called a few times a second and once more with the totals when every
    // file is unpacked. It may be called from worker threads (never two calls at once), so it must
    // not touch objects of another thread unguarded; a queued signal or an atomic is the usual way.
    // Setting *cancel makes the call throw vela::Cancelled within a fraction of a second, also
    // inside a large entry, with the folder as it was; once the unpacked tree is being moved into
    // place the call finishes instead.
    //
    // expected, when not empty, is checked against the archive's bytes as they are
    // read, alongside the unpacking and not before it: a different digest throws ArchiveChanged, also
    // in place of another failure it caused, before anything is moved into place.
    virtual void extractFrom(const fs::Handle &archive, qint64 size, const QString &outputFolder,
                             const QString &displayArchive,
                             const std::function<void(const ExtractionProgress &)> &progress = {},
                             const std::atomic<bool> *cancel = nullptr, const Digest &expected = {}) = 0;

    // The same for the archive at archivePath (native), opened here for reading; on Windows nobody
    // may write to it meanwhile.
    void extractAll(const QString &archivePath, const QString &outputFolder, const QString &displayArchive,
                    const std::function<void(const ExtractionProgress &)> &progress = {},
                    const std::atomic<bool> *cancel = nullptr);
};

// The ZIP extractor. threads <= 0 picks one per processor the process may use.
std::unique_ptr<ArchiveExtractor> createZipExtractor(int threads = 0);

} // namespace vela
