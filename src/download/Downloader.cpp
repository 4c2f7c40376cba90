#include "download/Downloader.h"

#include "download/TDownloadStream.h"
#include "platform/Error.h"
#include "platform/FileSystem.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>

#include <memory>
#include <vector>

namespace vela {

namespace {

constexpr int kConnectTimeoutMs = 3000;
// Bounds what Qt holds for one reply; with it the memory of a transfer stays flat whatever the file
// size, and each readyRead hands us at most this much, so the event loop never waits long.
constexpr qint64 kReadBufferSize = 256 * 1024;
// One write and one progress step each; matching the buffer above takes what Qt holds in one go.
// Measured: 64 KiB costs more CPU per byte, 1 MiB lets the event loop wait up to 20 ms.
constexpr qint64 kPieceSize = 256 * 1024;
// The body of a refused response is read and dropped so that Qt ends the reply on its own terms;
// aborting it early makes Qt report two errors for one reply. A large one is cut off all the same.
constexpr qint64 kMaxDiscarded = 1024 * 1024;

QString randomSuffix() {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QString s;
    for (int i = 0; i < 6; ++i)
        s += QLatin1Char(kChars[QRandomGenerator::global()->bounded(int(sizeof(kChars) - 1))]);
    return s;
}

// The temporary file beside the target: same folder, so the final rename stays on one file system and
// replaces the target in one step. Not QSaveFile: that one gives the new file the mode of the file it
// replaces, and a file planted at the target must not pass its permissions on.
std::unique_ptr<QFile> createTemporaryFile(const QString &localFile) {
    const QFileInfo target(localFile);
    auto fail = [&](const QString &reason) {
        return Error(QStringLiteral("Unable to create file \"%1\": %2").arg(localFile, reason));
    };
    if (target.fileName().isEmpty())
        throw fail(QStringLiteral("No file name given"));
    if (target.isDir())
        throw fail(QStringLiteral("Is a directory"));

    auto file = std::make_unique<QFile>();
    for (int attempt = 0; attempt < 100; ++attempt) {
        file->setFileName(target.absolutePath() + u'/' + target.fileName() + QLatin1String(".part-") +
                          randomSuffix());
        if (file->open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
            return file;
        if (!file->exists())
            throw fail(file->errorString());
    }
    throw fail(file->errorString());
}

QString hostAndPort(const QUrl &url) {
    const QString host = url.host();
    const int port = url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
    return (host.contains(u':') ? u'[' + host + u']' : host) + u':' + QString::number(port);
}

bool supportedUrl(const QUrl &url) {
    const QString scheme = url.scheme();
    return url.isValid() && !url.host().isEmpty() &&
           (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

QNetworkRequest requestFor(const QUrl &url) {
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    // Without it Qt asks for gzip and inflates the body itself: the file would then differ from what
    // the server holds and the Content-Length check would compare unlike sizes.
    request.setRawHeader("Accept-Encoding", "identity");
    // One connection per file; a kept-alive socket the server has meanwhile dropped is not reused.
    request.setRawHeader("Connection", "close");
    return request;
}

} // namespace

struct Downloader::Private {
    QNetworkAccessManager manager;
    QList<QPointer<DownloadHandler>> running;
};

// One GET on the downloader's network manager.
class HttpDownload final : public DownloadHandler {
public:
    HttpDownload(Downloader &owner, DownloadRequest request, std::unique_ptr<QFile> file)
        : DownloadHandler(&owner), m_owner(owner), m_request(std::move(request)),
          m_hash(QCryptographicHash::Sha256) {
        if (file) {
            m_partName = file->fileName();
            m_stream = std::make_unique<TDownloadStream>(std::move(file));
            m_stream->open(QIODevice::WriteOnly);
            connect(m_stream.get(), &TDownloadStream::writeStream, this,
                    [this](qint64 position) { Q_EMIT progress(position, m_expected); });
        }
        m_buffer.resize(kPieceSize);
    }

    ~HttpDownload() override {
        if (m_reply) {
            m_reply->disconnect(this);
            m_reply->abort();
        }
        delete m_reply;
        discardPart();
    }

    void start() {
        m_owner.d->running.append(this);
        if (!supportedUrl(m_request.url)) {
            m_invalidUrl = true;
            finishLater();
            return;
        }
        m_reply = m_owner.d->manager.get(requestFor(m_request.url));
        m_reply->setReadBufferSize(kReadBufferSize);

        // Qt has no time-out for the connect alone: this one runs until the request has gone out.
        m_connectTimer.setSingleShot(true);
        m_connectTimer.setTimerType(Qt::PreciseTimer); // a coarse timer may fire up to 5 % early
        connect(&m_connectTimer, &QTimer::timeout, this, [this] {
            if (m_reply && !m_reply->isFinished() && !stopped()) {
                m_timedOut = true;
                m_reply->abort();
            }
        });
        connect(m_reply, &QNetworkReply::requestSent, &m_connectTimer, &QTimer::stop);
        connect(m_reply, &QNetworkReply::metaDataChanged, this, [this] {
            m_connectTimer.stop();
            acceptStatus();
        });
        connect(m_reply, &QNetworkReply::readyRead, this, [this] { readAvailable(); });
        connect(m_reply, &QNetworkReply::finished, this, [this] { finishLater(); });
        m_connectTimer.start(kConnectTimeoutMs);
    }

    void cancel() override {
        if (m_done || m_aborted)
            return;
        m_aborted = true;
        if (m_reply && !m_reply->isFinished())
            m_reply->abort();
        finishLater();
    }

private:
    bool stopped() const { return m_aborted || m_timedOut || m_rejected || m_writeFailed || m_tooLarge; }

    // Reads the status once the headers are in. A status other than 200, or a length over the
    // limit, ends the transfer before any byte of its body is kept.
    bool acceptStatus() {
        if (m_headersSeen)
            return !m_rejected && !m_tooLarge;
        const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid())
            return false;
        m_headersSeen = true;
        m_httpStatus = status.toInt();
        const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
        m_expected = length.isValid() ? length.toLongLong() : -1;
        m_rejected = m_httpStatus != 200;
        if (!m_rejected && m_request.maxBytes >= 0 && m_expected > m_request.maxBytes) {
            m_tooLarge = true;
            m_reply->abort();
        }
        return !m_rejected && !m_tooLarge;
    }

    void discardBody() {
        qint64 n = 0;
        while (m_reply && (n = m_reply->read(m_buffer.data(), qint64(m_buffer.size()))) > 0)
            m_discarded += n;
        if (m_reply && m_discarded > kMaxDiscarded && !m_reply->isFinished())
            m_reply->abort();
    }

    qint64 received() const { return m_stream ? m_stream->inner().pos() : m_body.size(); }

    bool keep(const char *data, qint64 n) {
        if (m_request.maxBytes >= 0 && received() + n > m_request.maxBytes) {
            m_tooLarge = true;
            return false;
        }
        m_hash.addData(QByteArrayView(data, n));
        if (!m_stream) {
            m_body.append(data, n);
            Q_EMIT progress(m_body.size(), m_expected);
            return true;
        }
        if (m_stream->write(data, n) == n)
            return true;
        m_writeFailed = true;
        m_writeError = QStringLiteral("Unable to write file \"%1\": %2")
                           .arg(m_request.localFile, m_stream->inner().errorString());
        return false;
    }

    void readAvailable() {
        // A progress handler may cancel, which can bring Qt back here before the loop below ends.
        if (m_reading || !m_reply || m_done)
            return;
        if (!acceptStatus()) {
            if (m_rejected)
                discardBody();
            return;
        }
        if (stopped())
            return;
        m_reading = true;
        while (!stopped() && m_reply) {
            const qint64 n = m_reply->read(m_buffer.data(), qint64(m_buffer.size()));
            if (n <= 0)
                break;
            if (!keep(m_buffer.data(), n) && m_reply)
                m_reply->abort();
        }
        m_reading = false;
    }

    void finishLater() {
        if (m_finishQueued)
            return;
        m_finishQueued = true;
        QMetaObject::invokeMethod(
            this, [this] { finish(); }, Qt::QueuedConnection);
    }

    void finish() {
        m_connectTimer.stop();
        if (m_reply && !m_aborted)
            readAvailable();
        m_owner.d->running.removeAll(this);
        m_done = true;

        QNetworkReply *reply = m_reply;
        if (reply && !reply->isFinished())
            reply->abort();
        if (reply && !m_headersSeen && !stopped())
            acceptStatus();

        DownloadResult result;
        result.httpStatus = m_httpStatus;
        result.expectedBytes = m_expected;
        result.bytesReceived = received();
        if (m_aborted) {
            result.status = DownloadStatus::Aborted;
            result.errorText = QStringLiteral("Operation canceled");
        } else if (m_invalidUrl) {
            result.errorText = QStringLiteral("Invalid URL \"%1\"").arg(m_request.url.toDisplayString());
        } else if (m_timedOut) {
            result.status = DownloadStatus::NetworkError;
            result.errorText = QStringLiteral("Connection to %1 timed out.").arg(hostAndPort(m_request.url));
        } else if (m_writeFailed) {
            result.status = DownloadStatus::NetworkError;
            result.errorText = m_writeError;
        } else if (m_rejected) {
            result.status = DownloadStatus::HttpError;
            result.errorText = QStringLiteral("Unexpected response status code: %1").arg(m_httpStatus);
        } else if (m_tooLarge) {
            result.status = DownloadStatus::TooLarge;
            result.errorText =
                QStringLiteral("The response is larger than %1 bytes.").arg(m_request.maxBytes);
        } else if (m_httpStatus == 200 && m_expected >= 0 && result.bytesReceived < m_expected) {
            result.status = DownloadStatus::Incomplete;
            result.errorText = QStringLiteral("The connection was closed after %1 of %2 bytes.")
                                   .arg(result.bytesReceived)
                                   .arg(m_expected);
        } else if (!reply || reply->error() != QNetworkReply::NoError) {
            result.status = DownloadStatus::NetworkError;
            result.errorText = reply ? reply->errorString() : QStringLiteral("Operation canceled");
        } else if (m_httpStatus != 200) {
            result.status = DownloadStatus::NetworkError;
            result.errorText = QStringLiteral("No HTTP response from %1").arg(hostAndPort(m_request.url));
        } else {
            result.status = DownloadStatus::Ok;
            result.sha256 = m_hash.result().toHex();
            if (m_request.expectedSha256 && *m_request.expectedSha256 != result.sha256) {
                result.status = DownloadStatus::ChecksumMismatch;
                result.errorText = QStringLiteral("SHA-256 mismatch");
            }
        }
        if (reply) {
            m_reply = nullptr;
            reply->deleteLater();
        }
        if (m_stream) {
            m_stream->close();
            m_stream->inner().close();
            if (result.ok()) {
                // No fsync: the rename alone gives all-or-nothing for readers, and forcing a large file
                // out to disk would double the time of a download for a guarantee nothing here needs.
                if (const fs::Status status = fs::replaceFile(m_partName, m_request.localFile); status.ok()) {
                    m_partName.clear();
                } else {
                    result.status = DownloadStatus::NetworkError;
                    result.errorText = QStringLiteral("Unable to replace file \"%1\": %2")
                                           .arg(m_request.localFile, status.reason());
                }
            }
            discardPart();
        } else if (result.ok()) {
            result.body = std::move(m_body);
        }
        if (!result.ok())
            result.sha256.clear();
        Q_EMIT finished(result);
        deleteLater();
    }

    void discardPart() {
        if (m_partName.isEmpty())
            return;
        if (m_stream)
            m_stream->inner().close();
        QFile::remove(m_partName);
        m_partName.clear();
    }

    Downloader &m_owner;
    DownloadRequest m_request;
    QPointer<QNetworkReply> m_reply;
    std::unique_ptr<TDownloadStream> m_stream; // null: the body stays in m_body
    QString m_partName;
    QByteArray m_body;
    QCryptographicHash m_hash;
    QTimer m_connectTimer;
    std::vector<char> m_buffer;
    int m_httpStatus = 0;
    qint64 m_expected = -1;
    qint64 m_discarded = 0;
    bool m_headersSeen = false;
    bool m_reading = false;
    bool m_aborted = false;
    bool m_invalidUrl = false;
    bool m_timedOut = false;
    bool m_rejected = false;
    bool m_writeFailed = false;
    bool m_tooLarge = false;
    bool m_finishQueued = false;
    bool m_done = false;
    QString m_writeError;
};

Downloader::Downloader(QObject *parent) : QObject(parent), d(new Private) {
    qRegisterMetaType<DownloadResult>();
    d->manager.setProxy(QNetworkProxy::NoProxy);
    d->manager.setCookieJar(nullptr);
    d->manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

Downloader::~Downloader() {
    // Running transfers go without a word: whoever waits for them is going away too.
    const auto running = d->running;
    for (const QPointer<DownloadHandler> &handler : running)
        delete handler.data();
    delete d;
}

bool Downloader::isRunning() const {
    return !d->running.isEmpty();
}

void Downloader::abort() {
    const auto running = d->running;
    for (const QPointer<DownloadHandler> &handler : running)
        if (handler)
            handler->cancel();
}

DownloadHandler *Downloader::download(const DownloadRequest &request) {
    std::unique_ptr<QFile> file;
    if (!request.localFile.isEmpty())
        file = createTemporaryFile(request.localFile);
    auto *handler = new HttpDownload(*this, request, std::move(file));
    handler->start();
    return handler;
}

} // namespace vela
