#include "depot/FolderSource.h"
#include "platform/QtCompat.h"

#include "depot/DepotLocation.h"
#include "download/Downloader.h"
#include "download/FallbackSource.h"
#include "platform/Error.h"
#include "platform/FileHolders.h"
#include "platform/FileSystem.h"
#include "platform/Sha256.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <array>
#include <atomic>
#include <memory>
#include <vector>

namespace vela {

namespace {

// Large enough that a copy runs at the speed of the disk, small enough for a smooth progress bar.
constexpr qint64 kPieceSize = 1024 * 1024;

// What fetch() found at the depot path, opened on the caller's thread.
struct Opened {
    fs::Status status;
    fs::Handle file;
    qint64 size = 0;
    QByteArray failed; // the part of the path at fault, when status is not ok
};

// The copy's own file beside the target, in the target's folder.
struct Output {
    std::shared_ptr<const fs::Handle> folder;
    QByteArray name;
    std::unique_ptr<QFile> file;
};

class FolderCopyHandler : public DownloadHandler {
public:
    FolderCopyHandler(QString source, DownloadRequest request, Opened in, Output out, QString refusal,
                      QObject *parent)
        : DownloadHandler(parent), m_source(std::move(source)), m_request(std::move(request)),
          m_in(std::move(in)), m_out(std::move(out)), m_refusal(std::move(refusal)) {
        connect(&m_watcher, &QFutureWatcher<DownloadResult>::finished, this, [this] {
            Q_EMIT finished(complete(m_watcher.result()));
            deleteLater();
        });
        m_hashThread.setMaxThreadCount(1);
        m_watcher.setFuture(QtConcurrent::run([this] { return copy(); }));
    }
    ~FolderCopyHandler() override {
        m_cancel = true;
        m_watcher.waitForFinished();
        discard();
    }
    void cancel() override { m_cancel = true; }

private:
    DownloadResult copy();
    DownloadResult transfer();
    DownloadResult complete(DownloadResult result);
    void discard() {
        if (m_out.file) {
            m_out.file->close();
            (void)fs::removeIn(*m_out.folder, m_out.name);
            m_out.file.reset();
        }
    }

    QString m_source;
    DownloadRequest m_request;
    Opened m_in;
    Output m_out;      // no file: the bytes go to the result's body
    QString m_refusal; // the request's admit() turned the file down
    std::atomic<bool> m_cancel{false};
    QThreadPool m_hashThread;
    QFutureWatcher<DownloadResult> m_watcher;
};

// Runs on the worker thread; progress goes to the handler's thread. What it leaves is kept or
// discarded by complete().
DownloadResult FolderCopyHandler::copy() {
    DownloadResult result = transfer();
    result.attempts = 1; // a folder answers or it does not: nothing to try again
    result.bytesTransferred = result.bytesReceived;
    return result;
}

DownloadResult FolderCopyHandler::transfer() {
    DownloadResult result;
    const QString shown = QDir::toNativeSeparators(m_source);
    if (m_in.status.isMissing()) {
        result.status = DownloadStatus::HttpError;
        result.httpStatus = 404;
        result.errorText = QStringLiteral("Datoteka \"%1\" ne postoji u depou.").arg(shown);
        return result;
    }
    if (m_in.status.code() == fs::Status::link().code()) {
        // A link would let whoever may write in the depot hand over any file this user can read.
        result.errorText = QStringLiteral("Datoteka \"%1\" se ne kopira: %2 u depou je veza, a depo se čita "
                                          "samo iz svog foldera, bez veza.")
                               .arg(shown, QString::fromUtf8(m_in.failed));
        return result;
    }
    if (!m_in.status.ok()) {
        result.errorText = QStringLiteral("Datoteka \"%1\" se ne može pročitati: %2")
                               .arg(shown, m_in.status.code() == fs::Status::notFile().code()
                                               ? QStringLiteral("nije obična datoteka")
                                               : m_in.status.reason());
        return result;
    }
    QFile in;
    if (!fs::adoptInto(m_in.file, in, QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        result.errorText =
            QStringLiteral("Datoteka \"%1\" se ne može pročitati: %2").arg(shown, in.errorString());
        return result;
    }
    result.httpStatus = 200;
    result.expectedBytes = m_in.size;
    auto tooLarge = [&] {
        result.status = DownloadStatus::TooLarge;
        result.errorText = QStringLiteral("The response is larger than %1 bytes.").arg(m_request.maxBytes);
        return result;
    };
    if (m_request.maxBytes >= 0 && m_in.size > m_request.maxBytes)
        return tooLarge();
    if (!m_refusal.isEmpty()) {
        result.status = DownloadStatus::Refused;
        result.errorText = m_refusal;
        return result;
    }
    // What the file held when it was opened, no more and no less: one cut short or grown while it is
    // read is not the file the depot offered.
    auto changed = [&] {
        result.status = DownloadStatus::Incomplete;
        result.errorText =
            QStringLiteral("Datoteka \"%1\" se promenila tokom kopiranja: imala je %2 bajtova, "
                           "a pročitano je %3.")
                .arg(shown)
                .arg(result.expectedBytes)
                .arg(result.bytesReceived);
        return result;
    };

    // One read of each piece: it is hashed on the hashing thread while it is written and the next
    // one is read, so the copy takes as long as the slower of the two, not their sum.
    Sha256 hash;
    std::array<std::vector<char>, 2> buffers{std::vector<char>(size_t(kPieceSize)),
                                             std::vector<char>(size_t(kPieceSize))};
    QFuture<void> hashing;
    const struct Join {
        QFuture<void> &future;
        ~Join() { future.waitForFinished(); }
    } join{hashing}; // before the buffers and the hash go
    QByteArray body;
    for (int current = 0;; current ^= 1) {
        if (m_cancel) {
            result.status = DownloadStatus::Aborted;
            result.errorText = QStringLiteral("Operation canceled");
            return result;
        }
        char *const piece = buffers[size_t(current)].data();
        const qint64 n = in.read(piece, kPieceSize);
        if (n < 0) {
            result.status = DownloadStatus::NetworkError;
            result.errorText =
                QStringLiteral("Datoteka \"%1\" se ne može pročitati: %2").arg(shown, in.errorString());
            return result;
        }
        if (n == 0)
            break;
        if (result.bytesReceived + n > result.expectedBytes) {
            result.bytesReceived += n;
            return changed(); // grown meanwhile, and perhaps for ever
        }
        hashing.waitForFinished(); // the piece before, from the other buffer
        hashing = QtConcurrent::run(&m_hashThread, [&hash, piece, n] { hash.addData(piece, n); });
        if (!m_out.file) {
            body.append(piece, n);
        } else if (m_out.file->write(piece, n) != n) {
            result.status = DownloadStatus::NetworkError;
            result.errorText = QStringLiteral("Unable to write file \"%1\": %2")
                                   .arg(m_request.localFile, m_out.file->errorString());
            return result;
        }
        result.bytesReceived += n;
        const qint64 done = result.bytesReceived, total = result.expectedBytes;
        QMetaObject::invokeMethod(
            this, [this, done, total] { Q_EMIT progress(done, total); }, Qt::QueuedConnection);
    }
    hashing.waitForFinished();
    if (result.bytesReceived != result.expectedBytes)
        return changed();
    result.sha256 = hash.hexResult();
    if (m_request.expectedSha256 && *m_request.expectedSha256 != result.sha256) {
        result.status = DownloadStatus::ChecksumMismatch;
        result.errorText = QStringLiteral("SHA-256 mismatch");
        result.sha256.clear();
        return result;
    }
    if (m_out.file)
        m_out.file->close();
    result.body = std::move(body);
    result.status = DownloadStatus::Ok;
    return result;
}

// On the handler's thread, where cancel() is called: a cancel that came before the end is announced
// wins, and the target is replaced only when it did not come. A copy that did not succeed leaves no
// file behind by the time its end is announced.
DownloadResult FolderCopyHandler::complete(DownloadResult result) {
    if (result.ok() && m_cancel) {
        result.status = DownloadStatus::Aborted;
        result.errorText = QStringLiteral("Operation canceled");
        result.sha256.clear();
        result.body.clear();
    } else if (result.ok() && m_out.file) {
        const QByteArray target = QFileInfo(m_request.localFile).fileName().toUtf8();
        if (const fs::Status moved = fs::replaceIn(*m_out.folder, m_out.name, target); !moved.ok()) {
            result.status = DownloadStatus::NetworkError;
            result.errorText =
                QStringLiteral("Unable to replace file \"%1\": %2").arg(m_request.localFile, moved.reason()) +
                fs::heldBy(m_request.localFile, moved);
            result.sha256.clear();
        } else {
            m_out.file.reset();
        }
    }
    if (!result.ok())
        discard();
    return result;
}

} // namespace

FolderSource::~FolderSource() {
    for (DownloadHandler *handler : m_handlers.findChildren<DownloadHandler *>())
        handler->cancel();
    // The children go with m_handlers; each waits for its own copy.
}

namespace {

std::unique_ptr<FileSource> sourceFor(const DepotLocation &depot, Downloader &http) {
    if (depot.isFolder())
        return std::make_unique<FolderSource>(depot.folder());
    QString base = depot.setting();
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/'); // the depot's paths go after it
    return std::make_unique<HttpSource>(http, base);
}

} // namespace

std::unique_ptr<FileSource> depotSource(const QString &downloadBaseUrl, Downloader &http) {
    const QList<DepotLocation> depots = DepotLocation::allFromSetting(downloadBaseUrl);
    if (depots.size() == 1)
        return sourceFor(depots.first(), http);
    std::vector<std::unique_ptr<FileSource>> sources;
    for (const DepotLocation &depot : depots)
        sources.push_back(sourceFor(depot, http));
    return std::make_unique<FallbackSource>(std::move(sources));
}

QString FolderSource::location() const {
    return QDir::toNativeSeparators(m_folder);
}

DownloadHandler *FolderSource::fetch(const QString &depotPath, DownloadRequest request) {
    request.url = QUrl::fromLocalFile(m_folder + depotPath);
    const QString source = m_folder + depotPath;
    // Beneath the depot's folder, which the settings name, with no link on the way nor at the end: the
    // depot hands over its own files only. Opened here, so that the size admit() is asked about is
    // the size of the file that is then read.
    Opened in;
    fs::Handle root;
    in.status = fs::openFolder(m_folder, root, fs::FolderAccess::Read);
    if (in.status.ok())
        in.status = fs::openFileBelow(root, depotPath.toUtf8(), in.file, &in.size, &in.failed);
    // Asked here, on the caller's thread, as the HTTP client asks it once the length is known.
    QString refusal;
    if (request.admit && in.status.ok())
        refusal = request.admit(in.size);
    Output out;
    if (!request.localFile.isEmpty()) {
        out.folder = targetFolderOf(request);
        out.file = createFileBeside(*out.folder, request.localFile, QLatin1StringView(".copy-"), &out.name);
    }
    return new FolderCopyHandler(source, std::move(request), std::move(in), std::move(out),
                                 std::move(refusal), &m_handlers);
}

} // namespace vela
