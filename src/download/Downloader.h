#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>
#include <optional>

namespace vela {

enum class DownloadStatus {
    Ok,               // status 200 and, when the server sent a length, that many bytes
    NetworkError,     // host not found, refused, connect time-out, connection lost
    HttpError,        // a status other than 200 (redirects included)
    Incomplete,       // the body ended before its announced length
    Aborted,          // cancel() was called
    TooLarge,         // the announced or received length passed the request's limit
    ChecksumMismatch, // the body's SHA-256 is not the one the request expected
};

struct DownloadRequest {
    DownloadRequest(QUrl url_ = QUrl(), QString localFile_ = QString())
        : url(std::move(url_)), localFile(std::move(localFile_)) {}

    QUrl url;
    // The body goes to a temporary file beside localFile, which replaces localFile only on success.
    // Empty: the body is kept in memory (DownloadResult::body); use maxBytes to bound it.
    QString localFile;
    // Lower-case hex. A body with another digest is not kept.
    std::optional<QByteArray> expectedSha256;
    qint64 maxBytes = -1; // -1: no limit
};

struct DownloadResult {
    DownloadStatus status = DownloadStatus::NetworkError;
    int httpStatus = 0;
    qint64 bytesReceived = 0;
    qint64 expectedBytes = -1; // Content-Length, -1 when none was sent
    QString errorText;         // the HTTP layer's text, for the user
    QByteArray sha256;         // lower-case hex of the body received, when the status is Ok
    QByteArray body;           // the body, for a request without a local file
    bool ok() const { return status == DownloadStatus::Ok; }
};

// One running transfer. It announces its end once through finished() (never from inside the call
// that started it) and then deletes itself.
class DownloadHandler : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Ends the transfer as Aborted; nothing happens once it has finished.
    virtual void cancel() = 0;

Q_SIGNALS:
    // After every piece kept: bytes so far and the announced length (-1 when unknown).
    void progress(qint64 position, qint64 total);
    void finished(const vela::DownloadResult &result);
};

// One HTTP client: one network manager for every transfer it runs.
class Downloader : public QObject {
    Q_OBJECT
public:
    explicit Downloader(QObject *parent = nullptr);
    ~Downloader() override;

    // Starts a GET. Throws vela::Error ("Unable to create file \"%1\": %2") when the temporary file
    // cannot be created, before any request is sent. The handler belongs to the downloader.
    DownloadHandler *download(const DownloadRequest &request);

    // Cancels every running transfer.
    void abort();
    bool isRunning() const;

private:
    friend class HttpDownload;
    struct Private;
    Private *d;
};

} // namespace vela

Q_DECLARE_METATYPE(vela::DownloadResult)
