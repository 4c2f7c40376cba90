#pragma once

#include "platform/Digest.h"
#include "platform/FileSystem.h"
#include "platform/Job.h"
#include "platform/QtCompat.h"

#include <QByteArray>
#include <QFile>
#include <QNetworkRequest>
#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

namespace vela {

enum class DownloadStatus {
    Ok,               // status 200 and, when the server sent a length, that many bytes
    NetworkError,     // host not found, refused, connect time-out, connection lost
    HttpError,        // a status other than 200 (redirects included)
    Incomplete,       // the body ended before its announced length
    Aborted,          // cancel() was called
    TooLarge,         // the announced or received length passed the request's limit
    ChecksumMismatch, // the body's digest is not the one the request expected
    Stalled,          // no byte arrived for the request's stall limit, or too few over its speed window
    Refused,          // the request's admit() turned the body down
};

// How hard one request tries on a bad line.
struct TransferPolicy {
    // In a row without the file getting further, the first one included; an attempt that brings new
    // bytes starts the count afresh.
    int attempts = 1;
    // Before the second of such attempts; each later pause is four times the one before. An attempt
    // that brought new bytes is followed at once.
    int retryPauseMs = 1000;
    int stallMs = 0; // an attempt that receives nothing for this long ends as stalled; 0: never
    // An attempt that receives less than lowSpeedBytesPerSecond on average over lowSpeedWindowMs ends
    // as stalled too, so that a byte now and then cannot hold a transfer for ever; 0: never.
    qint64 lowSpeedBytesPerSecond = 0;
    int lowSpeedWindowMs = 0;
};

struct DownloadRequest {
    DownloadRequest(QUrl url_ = QUrl(), QString localFile_ = QString())
        : url(std::move(url_)), localFile(std::move(localFile_)) {}

    QUrl url;
    // The body goes to a temporary file beside localFile, which replaces localFile only on success.
    // Empty: the body is kept in memory (DownloadResult::body); use maxBytes to bound it.
    QString localFile;
    // A body with another digest is not kept; the body is hashed with its algorithm.
    std::optional<Digest> expectedDigest;
    qint64 maxBytes = -1; // -1: no limit
    TransferPolicy policy;
    // What arrived is kept beside localFile (partialFileFor()) when the transfer fails in a way a
    // later try may mend, with what it takes to ask for the rest; the next request for the same URL
    // and file, also in a later run, asks only for the rest. Without it a failed body goes.
    bool resumable = false;
    // Asked once the server has said how many body bytes are to come, before any of them is kept: an
    // empty answer lets them in, any other ends the transfer as Refused with that text.
    std::function<QString(qint64 bytesToCome)> admit;
    // The folder that holds localFile, opened by the caller (a mirror opens it beneath its target, with
    // no link on the way). Unset: localFile's folder, opened by its path as the transfer starts. Either
    // way every file beside the target is made, renamed and removed through this folder, never by a
    // path, so that a link swapped in for the folder meanwhile leads nowhere.
    std::shared_ptr<const fs::Handle> localFolder;
};

struct DownloadResult {
    DownloadStatus status = DownloadStatus::NetworkError;
    int httpStatus = 0;
    qint64 bytesReceived = 0;
    qint64 expectedBytes = -1;   // the whole file's length, -1 when the server sent none
    qint64 bytesTransferred = 0; // body bytes over the network, every attempt together
    qint64 resumedFrom = 0;      // bytes a kept partial file held when the last attempt began
    qint64 partialKept = 0;      // bytes left in the partial file for a later request
    int attempts = 0;
    QString errorText;     // the HTTP layer's text, for the user
    int networkError = 0;  // QNetworkReply::NetworkError behind a NetworkError status; 0 otherwise
    Digest digest;         // of the body received, when the status is Ok: the expected one's algorithm,
                           // else SHA-256
    QByteArray body;       // the body, for a request without a local file
    QString depot;         // which depot served it, from a source that tries several; empty otherwise
    QByteArray serverDate; // the last answer's Date header, as sent; empty without one
    bool noRoom = false;   // a write failed for want of room on the disk: no depot will do better
    // The whole body came and passed its check, but its place is held by another program (a scanner)
    // beyond the file layer's waits: the same place may work later.
    bool placeHeld = false;
    bool ok() const { return status == DownloadStatus::Ok; }
};

// One transfer, as a job: start() once, cancel() at any time (before start() too), one
// finished(result) as its last word, then ended(); then it deletes itself. progress() tells the bytes
// so far. A transfer cancelled before it started asks nothing and ends as Aborted.
class DownloadHandler : public Job {
    Q_OBJECT
public:
    using Result = DownloadResult;
    using Job::Job;

    // Ends the transfer as Aborted; nothing happens once it has finished.
    void cancel() override = 0;

Q_SIGNALS:
    // After every piece kept: bytes so far and the announced length (-1 when unknown).
    void progress(qint64 position, qint64 total);
    // Another attempt follows (its number among those in a row that got no further, from 1; reason is
    // the last one's error: a sentence for the user where there is one, then the system's words on a
    // line of their own).
    void retrying(int attempt, int attempts, const QString &reason);
    void finished(const vela::DownloadResult &result);

protected:
    // The one end: finished(result), ended(), and the handler goes. False (nothing emitted) when it has
    // ended already.
    bool finish(const DownloadResult &result) {
        if (!beginEnd())
            return false;
        Q_EMIT finished(result);
        Q_EMIT ended();
        deleteLater();
        return true;
    }
};

static_assert(JobKind<DownloadHandler>);

// The request every HTTP exchange of the tool sends: HTTP/1.1, redirects and cookies left alone, the
// body as the server holds it, one connection per request.
QNetworkRequest plainRequest(const QUrl &url);

// The folder of request's target: its localFolder, else the folder of its localFile opened by path.
// Raises vela::Error ("Unable to create file ...") when there is none to write in.
std::shared_ptr<const fs::Handle> targetFolderOf(const DownloadRequest &request);

// A new, empty file in folder, open for reading and writing, named after localFile's name with tag and
// a random suffix (*name gets it), that can take the target's place in one step (same folder, so the
// rename stays on one file system). Made exclusively, never through a link at its name. Not QSaveFile:
// that one gives the new file the mode of the file it replaces, and a file planted at the target must
// not pass its permissions on. Raises vela::Error.
std::unique_ptr<QFile> createFileBeside(const fs::Handle &folder, const QString &localFile,
                                        QLatin1StringView tag, QByteArray *name);

// Writes bytes to a new file made beside name in folder (as above) and puts it in name's place in one
// step: a link planted at name is replaced, never written through. False when any step fails.
bool writeFileBeside(const fs::Handle &folder, const QByteArray &name, const QByteArray &bytes);

// Where a resumable download keeps what it has so far, and the note that says what it is.
QString partialFileFor(const QString &localFile);
QString partialNoteFor(const QString &localFile);

// One HTTP client: one network manager for every transfer it runs. Its transfers run on its thread;
// it may be moved to another one while none runs.
class Downloader : public QObject {
    Q_OBJECT
public:
    explicit Downloader(QObject *parent = nullptr);
    ~Downloader() override;

    // A GET, not yet started. Throws vela::Error ("Unable to create file \"%1\": %2") when the
    // temporary file cannot be created, before any request is sent. The handler belongs to the
    // downloader.
    DownloadHandler *prepare(const DownloadRequest &request);
    // The same, started.
    DownloadHandler *download(const DownloadRequest &request) {
        DownloadHandler *handler = prepare(request);
        handler->start();
        return handler;
    }

    // Cancels every running transfer.
    void abort();
    bool isRunning() const;

private:
    struct Private;
    Private *d;
};

} // namespace vela

Q_DECLARE_METATYPE(vela::DownloadResult)
