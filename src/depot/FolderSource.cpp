#include "depot/FolderSource.h"
#include "platform/QtCompat.h"

#include "depot/DepotLocation.h"
#include "download/Downloader.h"
#include "download/FallbackSource.h"
#include "download/TransferSink.h"
#include "platform/Error.h"
#include "platform/FileSystem.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <memory>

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

class FolderCopyHandler : public DownloadHandler {
public:
    FolderCopyHandler(QString source, DownloadRequest request, Opened in, std::unique_ptr<TransferSink> sink,
                      QString refusal, QObject *parent)
        : DownloadHandler(parent), m_source(std::move(source)), m_request(std::move(request)),
          m_in(std::move(in)), m_sink(std::move(sink)), m_refusal(std::move(refusal)) {
        connect(&m_watcher, &QFutureWatcher<DownloadResult>::finished, this,
                [this] { finish(complete(m_watcher.result())); });
    }
    ~FolderCopyHandler() override {
        m_cancel = true;
        m_watcher.waitForFinished();
    }
    void start() override {
        if (m_started || m_cancel)
            return;
        m_started = true;
        m_watcher.setFuture(QtConcurrent::run([this] { return copy(); }));
    }
    void cancel() override {
        if (m_cancel || hasEnded())
            return;
        m_cancel = true;
        if (m_started)
            return; // the copy stops before its next piece
        // Nothing was read: the end comes on the next turn of the event loop, never from inside.
        QMetaObject::invokeMethod(
            this,
            [this] {
                DownloadResult result;
                result.status = DownloadStatus::Aborted;
                result.errorText = QStringLiteral("Operation canceled");
                m_sink->abandon();
                finish(complete(result));
            },
            Qt::QueuedConnection);
    }

private:
    DownloadResult copy();
    DownloadResult transfer();
    DownloadResult complete(DownloadResult result);

    QString m_source;
    DownloadRequest m_request;
    Opened m_in;
    std::unique_ptr<TransferSink> m_sink; // hashes and writes while the next piece is read
    QString m_refusal;                    // the request's admit() turned the file down
    std::atomic<bool> m_cancel{false};
    bool m_started = false;
    QFutureWatcher<DownloadResult> m_watcher;
};

// Runs on the worker thread; progress goes to the handler's thread. The sink is idle when it returns:
// what it leaves is kept or discarded by complete().
DownloadResult FolderCopyHandler::copy() {
    DownloadResult result = transfer();
    if (!result.ok())
        m_sink->abandon();
    m_sink->waitUntilDrained();
    if (result.ok() && m_sink->writeFailed())
        m_sink->failWrite(result);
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
    if (m_sink->exceeds(m_in.size)) {
        m_sink->failTooLarge(result);
        return result;
    }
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

    for (;;) {
        if (m_cancel) {
            result.status = DownloadStatus::Aborted;
            result.errorText = QStringLiteral("Operation canceled");
            return result;
        }
        QByteArray piece = m_sink->buffer(kPieceSize);
        const qint64 n = in.read(piece.data(), kPieceSize);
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
        if (m_sink->writeFailed()) {
            m_sink->failWrite(result);
            return result;
        }
        piece.truncate(n);
        m_sink->add(std::move(piece)); // within the limit: the size was checked against it
        result.bytesReceived += n;
        const qint64 done = result.bytesReceived, total = result.expectedBytes;
        QMetaObject::invokeMethod(
            this, [this, done, total] { Q_EMIT progress(done, total); }, Qt::QueuedConnection);
        m_sink->waitForRoom();
    }
    if (result.bytesReceived != result.expectedBytes)
        return changed();
    result.status = DownloadStatus::Ok;
    return result;
}

// On the handler's thread, where cancel() is called: a cancel that came before the end is announced
// wins over whatever the copy found, and the target is replaced only when it did not come. A copy that
// did not succeed leaves no file behind by the time its end is announced.
DownloadResult FolderCopyHandler::complete(DownloadResult result) {
    if (m_cancel && result.status != DownloadStatus::Aborted) {
        result.status = DownloadStatus::Aborted;
        result.errorText = QStringLiteral("Operation canceled");
    }
    m_sink->complete(result);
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

DownloadHandler *FolderSource::prepare(const QString &depotPath, DownloadRequest request) {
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
    std::shared_ptr<const fs::Handle> folder;
    QByteArray name;
    std::unique_ptr<QFile> file;
    if (!request.localFile.isEmpty()) {
        folder = targetFolderOf(request);
        file = createFileBeside(*folder, request.localFile, QLatin1StringView(".copy-"), &name);
    }
    auto sink = std::make_unique<TransferSink>(request, std::move(folder), std::move(name), std::move(file));
    return new FolderCopyHandler(source, std::move(request), std::move(in), std::move(sink),
                                 std::move(refusal), &m_handlers);
}

} // namespace vela
