#include "depot/FolderSource.h"
#include "platform/QtCompat.h"

#include "depot/DepotLocation.h"
#include "download/Downloader.h"
#include "platform/Error.h"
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

class FolderCopyHandler : public DownloadHandler {
public:
    FolderCopyHandler(QString source, DownloadRequest request, std::unique_ptr<QFile> out, QString refusal,
                      QObject *parent)
        : DownloadHandler(parent), m_source(std::move(source)), m_request(std::move(request)),
          m_out(std::move(out)), m_refusal(std::move(refusal)) {
        connect(&m_watcher, &QFutureWatcher<DownloadResult>::finished, this, [this] {
            const DownloadResult result = m_watcher.result();
            Q_EMIT finished(result);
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
    void discard() {
        if (m_out) {
            m_out->close();
            m_out->remove();
            m_out.reset();
        }
    }

    QString m_source;
    DownloadRequest m_request;
    std::unique_ptr<QFile> m_out; // null: the bytes go to the result's body
    QString m_refusal;            // the request's admit() turned the file down
    std::atomic<bool> m_cancel{false};
    QThreadPool m_hashThread;
    QFutureWatcher<DownloadResult> m_watcher;
};

// Runs on the worker thread; progress goes to the handler's thread. A copy that did not succeed
// leaves no file behind by the time its end is announced.
DownloadResult FolderCopyHandler::copy() {
    DownloadResult result = transfer();
    result.attempts = 1; // a folder answers or it does not: nothing to try again
    result.bytesTransferred = result.bytesReceived;
    if (!result.ok())
        discard();
    return result;
}

DownloadResult FolderCopyHandler::transfer() {
    DownloadResult result;
    const QString shown = QDir::toNativeSeparators(m_source);
    QFile in(m_source);
    if (!QFileInfo(m_source).isFile()) {
        result.status = DownloadStatus::HttpError;
        result.httpStatus = 404;
        result.errorText = QStringLiteral("Datoteka \"%1\" ne postoji u depou.").arg(shown);
        return result;
    }
    if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        result.errorText =
            QStringLiteral("Datoteka \"%1\" se ne može pročitati: %2").arg(shown, in.errorString());
        return result;
    }
    result.httpStatus = 200;
    result.expectedBytes = in.size();
    auto tooLarge = [&] {
        result.status = DownloadStatus::TooLarge;
        result.errorText = QStringLiteral("The response is larger than %1 bytes.").arg(m_request.maxBytes);
        return result;
    };
    if (m_request.maxBytes >= 0 && in.size() > m_request.maxBytes)
        return tooLarge();
    if (!m_refusal.isEmpty()) {
        result.status = DownloadStatus::Refused;
        result.errorText = m_refusal;
        return result;
    }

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
        if (m_request.maxBytes >= 0 && result.bytesReceived + n > m_request.maxBytes)
            return tooLarge();     // the file grew meanwhile
        hashing.waitForFinished(); // the piece before, from the other buffer
        hashing = QtConcurrent::run(&m_hashThread, [&hash, piece, n] { hash.addData(piece, n); });
        if (!m_out) {
            body.append(piece, n);
        } else if (m_out->write(piece, n) != n) {
            result.status = DownloadStatus::NetworkError;
            result.errorText = QStringLiteral("Unable to write file \"%1\": %2")
                                   .arg(m_request.localFile, m_out->errorString());
            return result;
        }
        result.bytesReceived += n;
        const qint64 done = result.bytesReceived, total = result.expectedBytes;
        QMetaObject::invokeMethod(
            this, [this, done, total] { Q_EMIT progress(done, total); }, Qt::QueuedConnection);
    }
    hashing.waitForFinished();
    result.sha256 = hash.hexResult();
    if (m_request.expectedSha256 && *m_request.expectedSha256 != result.sha256) {
        result.status = DownloadStatus::ChecksumMismatch;
        result.errorText = QStringLiteral("SHA-256 mismatch");
        result.sha256.clear();
        return result;
    }
    if (m_out) {
        m_out->close();
        if (const fs::Status moved = fs::replaceFile(m_out->fileName(), m_request.localFile); !moved.ok()) {
            result.status = DownloadStatus::NetworkError;
            result.errorText =
                QStringLiteral("Unable to replace file \"%1\": %2").arg(m_request.localFile, moved.reason());
            return result;
        }
        m_out.reset();
    }
    result.body = std::move(body);
    result.status = DownloadStatus::Ok;
    return result;
}

} // namespace

FolderSource::~FolderSource() {
    for (DownloadHandler *handler : m_handlers.findChildren<DownloadHandler *>())
        handler->cancel();
    // The children go with m_handlers; each waits for its own copy.
}

std::unique_ptr<FileSource> depotSource(const QString &downloadBaseUrl, Downloader &http) {
    const DepotLocation depot = DepotLocation::fromSetting(downloadBaseUrl);
    if (depot.isFolder())
        return std::make_unique<FolderSource>(depot.folder());
    return std::make_unique<HttpSource>(http, downloadBaseUrl);
}

QString FolderSource::location() const {
    return QDir::toNativeSeparators(m_folder);
}

DownloadHandler *FolderSource::fetch(const QString &depotPath, DownloadRequest request) {
    request.url = QUrl::fromLocalFile(m_folder + depotPath);
    const QString source = m_folder + depotPath;
    // Asked here, on the caller's thread, as the HTTP client asks it once the length is known.
    QString refusal;
    if (const QFileInfo file(source); request.admit && file.isFile())
        refusal = request.admit(file.size());
    std::unique_ptr<QFile> out;
    if (!request.localFile.isEmpty())
        out = createFileBeside(request.localFile, QLatin1StringView(".copy-"));
    return new FolderCopyHandler(source, std::move(request), std::move(out), std::move(refusal), &m_handlers);
}

} // namespace vela
