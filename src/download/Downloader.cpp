#include "download/Downloader.h"

#include "download/TDownloadStream.h"
#include "platform/Error.h"
#include "platform/FileSystem.h"

#include <QDir>
#include <QEventLoop>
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
// size, and each readyRead hands us at most this much, so the caller's loop never waits long.
constexpr qint64 kReadBufferSize = 256 * 1024;
// One write and one progress step each; matching the buffer above takes what Qt holds in one go.
// Measured: 64 KiB costs more CPU per byte, 1 MiB lets the caller's loop wait up to 20 ms.
constexpr qint64 kPieceSize = 256 * 1024;
// The body of a refused response is read and dropped so that Qt ends the reply on its own terms;
// aborting it early makes Qt report two errors for one reply. A large one is cut off all the same.
constexpr qint64 kMaxDiscarded = 1024 * 1024;

struct Transfer {
    QPointer<QNetworkReply> reply;
    TDownloadStream *stream = nullptr;
    QString target; // as the caller named it, for messages
    QEventLoop loop;
    QTimer connectTimer;
    std::vector<char> buffer;
    int httpStatus = 0;
    qint64 expected = -1;
    bool headersSeen = false;
    bool reading = false;
    bool aborted = false;
    bool timedOut = false;
    bool rejected = false;
    bool writeFailed = false;
    qint64 discarded = 0;
    QString writeError;

    bool stopped() const { return aborted || timedOut || rejected || writeFailed; }
};

QString randomSuffix() {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QString s;
    for (int i = 0; i < 6; ++i)
        s += QLatin1Char(kChars[QRandomGenerator::global()->bounded(int(sizeof(kChars) - 1))]);
    return s;
}

// The temporary file beside the target: same folder, so the final rename stays on one file system and
// replaces the target in one step.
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

// Reads the status once the headers are in. A status other than 200 ends the transfer before any
// byte of its body is written.
bool acceptStatus(Transfer &t) {
    if (t.headersSeen)
        return !t.rejected;
    const QVariant status = t.reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return false;
    t.headersSeen = true;
    t.httpStatus = status.toInt();
    const QVariant length = t.reply->header(QNetworkRequest::ContentLengthHeader);
    t.expected = length.isValid() ? length.toLongLong() : -1;
    t.rejected = t.httpStatus != 200;
    return !t.rejected;
}

void discardBody(Transfer &t) {
    qint64 n = 0;
    while (t.reply && (n = t.reply->read(t.buffer.data(), qint64(t.buffer.size()))) > 0)
        t.discarded += n;
    if (t.reply && t.discarded > kMaxDiscarded && !t.reply->isFinished())
        t.reply->abort();
}

void readAvailable(Transfer &t) {
    // Progress handlers process events, so readyRead can arrive again while we are still writing;
    // the outer pass picks those bytes up.
    if (t.reading || !t.reply)
        return;
    if (!acceptStatus(t)) {
        if (t.rejected)
            discardBody(t);
        return;
    }
    if (t.stopped())
        return;
    t.reading = true;
    while (!t.stopped() && t.reply) {
        const qint64 n = t.reply->read(t.buffer.data(), qint64(t.buffer.size()));
        if (n <= 0)
            break;
        if (t.stream->write(t.buffer.data(), n) != n) {
            t.writeFailed = true;
            t.writeError = QStringLiteral("Unable to write file \"%1\": %2")
                               .arg(t.target, t.stream->inner().errorString());
            if (t.reply)
                t.reply->abort();
        }
    }
    t.reading = false;
}

} // namespace

struct Downloader::Private {
    QNetworkAccessManager manager;
    QList<Transfer *> running;
};

Downloader::Downloader(QObject *parent) : QObject(parent), d(new Private) {
    d->manager.setProxy(QNetworkProxy::NoProxy);
    d->manager.setCookieJar(nullptr);
    d->manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

Downloader::~Downloader() {
    delete d;
}

bool Downloader::isRunning() const {
    return !d->running.isEmpty();
}

void Downloader::abort() {
    const QList<Transfer *> running = d->running;
    for (Transfer *t : running) {
        t->aborted = true;
        if (t->reply && !t->reply->isFinished())
            t->reply->abort();
        t->loop.quit();
    }
}

DownloadResult Downloader::downloadToFile(const QUrl &url, const QString &localFile) {
    std::unique_ptr<QFile> file = createTemporaryFile(localFile);
    const QString partName = file->fileName();

    Transfer t;
    TDownloadStream stream(std::move(file));
    stream.open(QIODevice::WriteOnly);
    t.stream = &stream;
    t.target = localFile;
    t.buffer.resize(kPieceSize);
    connect(&stream, &TDownloadStream::writeStream, this,
            [this, &t](qint64 position) { Q_EMIT progress(position, t.expected); });

    DownloadResult result;
    const QString scheme = url.scheme();
    if (!url.isValid() || url.host().isEmpty() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        stream.close();
        stream.inner().remove();
        result.errorText = QStringLiteral("Invalid URL \"%1\"").arg(url.toDisplayString());
        return result;
    }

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

    d->running.append(&t);
    t.reply = d->manager.get(request);
    t.reply->setReadBufferSize(kReadBufferSize);

    // Qt has no time-out for the connect alone: this one runs until the request has gone out.
    t.connectTimer.setSingleShot(true);
    t.connectTimer.setTimerType(Qt::PreciseTimer); // a coarse timer may fire up to 5 % early
    connect(&t.connectTimer, &QTimer::timeout, this, [&t] {
        if (t.reply && !t.reply->isFinished() && !t.stopped()) {
            t.timedOut = true;
            t.reply->abort();
        }
    });
    connect(t.reply, &QNetworkReply::requestSent, &t.connectTimer, &QTimer::stop);
    connect(t.reply, &QNetworkReply::metaDataChanged, this, [&t] {
        t.connectTimer.stop();
        acceptStatus(t);
    });
    connect(t.reply, &QNetworkReply::readyRead, this, [&t] { readAvailable(t); });
    connect(t.reply, &QNetworkReply::finished, &t.loop, &QEventLoop::quit);
    t.connectTimer.start(kConnectTimeoutMs);

    if (!t.reply->isFinished() && !t.aborted)
        t.loop.exec();

    t.connectTimer.stop();
    readAvailable(t);
    d->running.removeOne(&t);

    QNetworkReply *reply = t.reply;
    if (reply && !reply->isFinished())
        reply->abort();
    if (reply && !t.headersSeen && !t.stopped())
        acceptStatus(t);

    result.httpStatus = t.httpStatus;
    result.expectedBytes = t.expected;
    result.bytesReceived = stream.inner().pos();

    if (t.aborted) {
        result.status = DownloadStatus::Aborted;
        result.errorText = QStringLiteral("Operation canceled");
    } else if (t.timedOut) {
        result.status = DownloadStatus::NetworkError;
        result.errorText = QStringLiteral("Connection to %1 timed out.").arg(hostAndPort(url));
    } else if (t.writeFailed) {
        result.status = DownloadStatus::NetworkError;
        result.errorText = t.writeError;
    } else if (t.rejected) {
        result.status = DownloadStatus::HttpError;
        result.errorText = QStringLiteral("Unexpected response status code: %1").arg(t.httpStatus);
    } else if (t.httpStatus == 200 && t.expected >= 0 && result.bytesReceived < t.expected) {
        result.status = DownloadStatus::Incomplete;
        result.errorText = QStringLiteral("The connection was closed after %1 of %2 bytes.")
                               .arg(result.bytesReceived)
                               .arg(t.expected);
    } else if (!reply || reply->error() != QNetworkReply::NoError) {
        result.status = DownloadStatus::NetworkError;
        result.errorText = reply ? reply->errorString() : QStringLiteral("Operation canceled");
    } else if (t.httpStatus != 200) {
        result.status = DownloadStatus::NetworkError;
        result.errorText = QStringLiteral("No HTTP response from %1").arg(hostAndPort(url));
    } else {
        result.status = DownloadStatus::Ok;
    }
    if (reply)
        reply->deleteLater();

    stream.close();
    stream.inner().close();
    if (result.ok()) {
        // No fsync: the rename alone gives all-or-nothing for readers, and forcing a large file out to
        // disk would double the time of a download for a guarantee nothing here needs.
        if (QFile::exists(localFile))
            stream.inner().setPermissions(QFile::permissions(localFile));
        if (const fs::Status status = fs::replaceFile(partName, localFile); !status.ok()) {
            result.status = DownloadStatus::NetworkError;
            result.errorText =
                QStringLiteral("Unable to replace file \"%1\": %2").arg(localFile, status.reason());
        }
    }
    if (!result.ok())
        QFile::remove(partName);
    return result;
}

} // namespace vela
