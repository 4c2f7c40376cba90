#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

namespace vela {

enum class DownloadStatus {
    Ok,           // status 200 and, when the server sent a length, that many bytes
    NetworkError, // host not found, refused, connect time-out, connection lost
    HttpError,    // a status other than 200 (redirects included)
    Incomplete,   // the body ended before its announced length
    Aborted,      // abort() was called
};

struct DownloadResult {
    DownloadStatus status = DownloadStatus::NetworkError;
    int httpStatus = 0;
    qint64 bytesReceived = 0;
    qint64 expectedBytes = -1; // Content-Length, -1 when none was sent
    QString errorText;         // the HTTP layer's text, for the user
    bool ok() const { return status == DownloadStatus::Ok; }
};

// One HTTP client. downloadToFile() returns when the transfer has ended; meanwhile the caller's event
// loop keeps running.
class Downloader : public QObject {
    Q_OBJECT
public:
    explicit Downloader(QObject *parent = nullptr);
    ~Downloader() override;

    // GET url into localFile. The body goes to a temporary file beside localFile which replaces it
    // only on success; on failure the temporary file is removed and localFile stays as it was.
    // Throws vela::Error ("Unable to create file \"%1\": %2") when the temporary file cannot be
    // created, before any request is sent.
    DownloadResult downloadToFile(const QUrl &url, const QString &localFile);

    // Ends a running transfer as Aborted; safe to call when none runs.
    void abort();
    bool isRunning() const;

Q_SIGNALS:
    // After every piece written: bytes written so far and the announced length (-1 when unknown).
    void progress(qint64 position, qint64 total);

private:
    struct Private;
    Private *d;
};

} // namespace vela
