#include "download/Downloader.h"
#include "download/DownloadFailure.h"

#include "download/TransferSink.h"
#include "platform/Error.h"
#include "platform/FileHolders.h"
#include "platform/FileSystem.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimer>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vela {

using namespace Qt::StringLiterals;

namespace {

constexpr int kConnectTimeoutMs = 3000;
// Bounds what Qt holds for one reply; with it the memory of a transfer stays flat whatever the file
// size, and each readyRead hands us at most this much, so the event loop never waits long.
constexpr qint64 kReadBufferSize = 256 * 1024;
// What a refused response's body is read in.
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

// The note beside a partial file: enough to ask the server for the rest, and to know the rest
// belongs to the same file.
struct PartialNote {
    QString url;
    qint64 length = -1;
    QByteArray etag; // as the server sent them, quotes included
    QByteArray lastModified;
    QByteArray validator() const { return etag.isEmpty() ? lastModified : etag; }
    bool usable() const { return length > 0 && !validator().isEmpty(); }
};

std::optional<PartialNote> readNote(const fs::Handle &folder, const QByteArray &name) {
    // Whatever lies there, a pipe included, is read without waiting; only a regular file counts.
    fs::Handle file;
    qint64 size = 0;
    if (!fs::openRegularIn(folder, name, QIODevice::ReadOnly, file, &size).ok() || size > 64 * 1024)
        return std::nullopt;
    QByteArray text(size, '\0');
    fs::Status status;
    if (fs::readAt(file, text.data(), size, 0, &status) != size)
        return std::nullopt;
    const QJsonObject o = QJsonDocument::fromJson(text).object();
    PartialNote note{o.value(u"url").toString(), qint64(o.value(u"length").toDouble(-1)),
                     o.value(u"etag").toString().toUtf8(), o.value(u"lastModified").toString().toUtf8()};
    return note.usable() ? std::optional(note) : std::nullopt;
}

// All or nothing, so that a process killed while writing leaves the old note or the new one; and never
// through a link planted at its name.
bool writeNote(const fs::Handle &folder, const QByteArray &name, const PartialNote &note) {
    const QJsonObject o{{u"url"_s, note.url},
                        {u"length"_s, double(note.length)},
                        {u"etag"_s, QString::fromUtf8(note.etag)},
                        {u"lastModified"_s, QString::fromUtf8(note.lastModified)}};
    return writeFileBeside(folder, name, QJsonDocument(o).toJson());
}

struct ContentRange {
    qint64 first = -1;
    qint64 total = -1;
};

// "bytes 100-999/1000"
ContentRange parseContentRange(const QByteArray &value) {
    static const QRegularExpression pattern(QStringLiteral("^bytes (\\d+)-(\\d+)/(\\d+)$"));
    const QRegularExpressionMatch m = pattern.match(QString::fromLatin1(value.trimmed()));
    if (!m.hasMatch())
        return {};
    const qint64 first = m.captured(1).toLongLong(), last = m.captured(2).toLongLong(),
                 total = m.captured(3).toLongLong();
    if (last != total - 1 || first > last)
        return {};
    return {first, total};
}

// The file a download writes to, and for a resumed one what it already holds.
Error unableToCreate(const QString &localFile, const QString &reason) {
    return Error(QStringLiteral("Unable to create file \"%1\": %2").arg(localFile, reason));
}

// A download's target must name a file, and not a folder.
void requireFileTarget(const QString &localFile) {
    const QFileInfo target(localFile);
    if (target.fileName().isEmpty())
        throw unableToCreate(localFile, QStringLiteral("No file name given"));
    if (target.isDir())
        throw unableToCreate(localFile, QStringLiteral("Is a directory"));
}

// The target's name in its folder, and of the partial file and its note beside it.
QByteArray targetName(const QString &localFile) {
    return QFileInfo(localFile).fileName().toUtf8();
}

QByteArray partialName(const QString &localFile) {
    return targetName(localFile) + ".partial";
}

QByteArray noteName(const QString &localFile) {
    return targetName(localFile) + ".partial.json";
}

struct Partial {
    std::unique_ptr<QFile> file;
    QByteArray name; // in the target's folder
    PartialNote note;
    qint64 resumeFrom = 0;
};

// The partial file of a resumable download. One the note vouches for (same URL, shorter than the
// file, a validator to ask with) is continued; anything else there is replaced by a new, empty file.
Partial openPartial(const fs::Handle &folder, const QString &localFile, const QUrl &url) {
    const QByteArray part = partialName(localFile);
    const QByteArray noteFile = noteName(localFile);
    Partial partial;
    const std::optional<PartialNote> note = readNote(folder, noteFile);
    if (note && note->url == url.toString(QUrl::FullyEncoded)) {
        // Never through a link, never waiting on a pipe: only a regular file is continued.
        constexpr QIODevice::OpenMode mode = QIODevice::ReadWrite | QIODevice::Unbuffered;
        fs::Handle handle;
        qint64 size = 0;
        auto file = std::make_unique<QFile>();
        if (fs::openRegularIn(folder, part, mode, handle, &size).ok() && size > 0 && size < note->length &&
            fs::adoptInto(handle, *file, mode)) {
            partial.name = part;
            partial.resumeFrom = size;
            partial.note = *note;
            partial.file = std::move(file);
            return partial;
        }
    }
    // Not opened in place: whatever sits at the name (a link, a stale file) goes, and the new file
    // is ours alone. What cannot be removed (a folder) is moved aside, so that the next try is not
    // stopped by it again.
    (void)fs::removeIn(folder, noteFile);
    if (!fs::removeIn(folder, part).ok()) {
        const QByteArray aside = part + ".unusable-" + randomSuffix().toLatin1();
        if (!fs::renameNew(folder, part, folder, aside).ok())
            throw unableToCreate(
                localFile,
                QStringLiteral("\"%1\" is in the way and cannot be moved").arg(partialFileFor(localFile)));
    }
    fs::Handle handle;
    auto file = std::make_unique<QFile>();
    constexpr QIODevice::OpenMode mode = QIODevice::ReadWrite | QIODevice::Unbuffered;
    if (const fs::Status created = fs::createFile(folder, part, handle); !created.ok())
        throw unableToCreate(localFile, created.reason());
    if (!fs::adoptInto(handle, *file, mode))
        throw unableToCreate(localFile, file->errorString());
    partial.name = part;
    partial.file = std::move(file);
    return partial;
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

} // namespace

namespace {

bool throughProxy(const QUrl &url) {
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
    return !proxies.isEmpty() && proxies.first().type() != QNetworkProxy::NoProxy &&
           proxies.first().type() != QNetworkProxy::DefaultProxy;
}

int proxyError(int networkError) {
    switch (QNetworkReply::NetworkError(networkError)) {
    case QNetworkReply::ConnectionRefusedError:
        return QNetworkReply::ProxyConnectionRefusedError;
    case QNetworkReply::HostNotFoundError:
        return QNetworkReply::ProxyNotFoundError;
    case QNetworkReply::TimeoutError:
        return QNetworkReply::ProxyTimeoutError;
    default:
        return networkError;
    }
}

} // namespace

QNetworkRequest plainRequest(const QUrl &url) {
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

std::shared_ptr<const fs::Handle> targetFolderOf(const DownloadRequest &request) {
    requireFileTarget(request.localFile);
    if (request.localFolder)
        return request.localFolder;
    auto folder = std::make_shared<fs::Handle>();
    if (const fs::Status status = fs::openFolder(QFileInfo(request.localFile).absolutePath(), *folder);
        !status.ok())
        throw unableToCreate(request.localFile, status.reason());
    return folder;
}

std::unique_ptr<QFile> createFileBeside(const fs::Handle &folder, const QString &localFile,
                                        QLatin1StringView tag, QByteArray *name) {
    requireFileTarget(localFile);
    fs::Handle handle;
    if (const fs::Status status = fs::createUniqueFile(
            folder, targetName(localFile) + QByteArray(tag.data(), tag.size()), handle, name);
        !status.ok())
        throw unableToCreate(localFile, status.reason());
    auto file = std::make_unique<QFile>();
    if (!fs::adoptInto(handle, *file, QIODevice::ReadWrite | QIODevice::Unbuffered)) {
        (void)fs::removeIn(folder, *name);
        throw unableToCreate(localFile, file->errorString());
    }
    return file;
}

bool writeFileBeside(const fs::Handle &folder, const QByteArray &name, const QByteArray &bytes) {
    fs::Handle file;
    QByteArray fresh;
    if (!fs::createUniqueFile(folder, name + ".new-", file, &fresh).ok())
        return false;
    if (fs::writeAll(file, bytes.constData(), bytes.size()).ok() && file.close().ok() &&
        fs::replaceIn(folder, fresh, name).ok())
        return true;
    file.reset();
    (void)fs::removeIn(folder, fresh);
    return false;
}

QString partialFileFor(const QString &localFile) {
    return localFile + QLatin1String(".partial");
}

QString partialNoteFor(const QString &localFile) {
    return localFile + QLatin1String(".partial.json");
}

struct Downloader::Private {
    QNetworkAccessManager manager;
    QList<QPointer<DownloadHandler>> running;
};

// One GET on the downloader's network manager, tried again on a bad line as its policy allows.
// Each attempt after the first asks only for what is missing when the server can say that the file
// is still the same one (Range with If-Range); otherwise it starts from nothing.
class HttpDownload final : public DownloadHandler {
public:
    HttpDownload(Downloader &owner, DownloadRequest request, std::shared_ptr<const fs::Handle> folder,
                 Partial partial)
        : DownloadHandler(&owner), m_owner(owner), m_request(std::move(request)), m_folder(std::move(folder)),
          m_note(partial.note), m_furthest(partial.resumeFrom), m_resumeFrom(partial.resumeFrom) {
        m_toFile = partial.file != nullptr;
        m_sink = std::make_unique<TransferSink>(m_request, m_folder, partial.name, std::move(partial.file),
                                                m_resumeFrom);
        // The file's position after each write that reached it, as the stream the body goes through
        // reports it.
        connect(m_sink.get(), &TransferSink::wroteUpTo, this, [this](qint64 position) {
            // Positions the worker reports after a stop tell nothing anybody waits for.
            if (!m_done && !stopped())
                Q_EMIT progress(position, m_expected);
        });
        // The sink fell behind and the reply was left to fill up: Qt reads no more from the socket
        // until it is read from, and no readyRead comes meanwhile.
        connect(m_sink.get(), &TransferSink::roomAgain, this, [this] {
            if (m_reply && !m_endQueued) {
                armStallTimer();
                readAvailable();
            }
        });
        connect(m_sink.get(), &TransferSink::drained, this, [this] {
            if (std::exchange(m_settling, false))
                attemptSettled();
        });
        // The digest covers the whole file, so the bytes a partial file already holds go in first.
        connect(m_sink.get(), &TransferSink::existingHashed, this, [this](bool whole) {
            if (m_done || m_stop == Stop::Aborted)
                return;
            if (!whole)
                restartFromZero();
            beginAttempt();
        });
        m_buffer.resize(kPieceSize);

        // Qt has no time-out for the connect alone: this one runs until the request has gone out.
        m_connectTimer.setSingleShot(true);
        m_connectTimer.setTimerType(Qt::PreciseTimer); // a coarse timer may fire up to 5 % early
        connect(&m_connectTimer, &QTimer::timeout, this, [this] {
            if (m_reply && !m_reply->isFinished() && !stopped()) {
                stopFor(Stop::TimedOut);
                m_reply->abort();
            }
        });
        m_stallTimer.setSingleShot(true);
        connect(&m_stallTimer, &QTimer::timeout, this, [this] {
            if (m_reply && !m_reply->isFinished() && !stopped()) {
                stopFor(Stop::Stalled);
                m_reply->abort();
            }
        });
        m_speedTimer.setSingleShot(true);
        connect(&m_speedTimer, &QTimer::timeout, this, [this] { speedWindowEnded(); });
        m_pauseTimer.setSingleShot(true);
        connect(&m_pauseTimer, &QTimer::timeout, this, [this] { beginAttempt(); });
    }

    ~HttpDownload() override {
        dropReply();
        if (!m_done) {
            const bool keep = keepsPartial();
            m_sink->release(keep);
            if (!keep)
                removeNote();
        }
    }

    void start() {
        m_owner.d->running.append(this);
        if (!supportedUrl(m_request.url)) {
            stopFor(Stop::InvalidUrl);
            endAttemptLater();
            return;
        }
        if (m_resumeFrom > 0)
            m_sink->hashExisting(m_resumeFrom);
        else
            beginAttempt();
    }

    void cancel() override {
        if (m_done || m_stop == Stop::Aborted)
            return;
        stopFor(Stop::Aborted);
        m_sink->abandon();
        m_pauseTimer.stop();
        if (m_reply && !m_reply->isFinished())
            m_reply->abort();
        endAttemptLater();
    }

private:
    // Why the transfer stops, one reason at a time: a later one replaces an earlier one only when it
    // ranks higher (a cancel over everything, a time-out over what it cut short).
    enum class Stop {
        None,
        ForeignRange, // a 206 that does not continue our file: the same attempt again, whole
        TooLarge,
        Refused,  // admit()'s answer, in m_refusal
        Rejected, // a status other than 200 or the 206 asked for
        WriteFailed,
        Stalled,
        TooSlow, // stalled by the speed window
        TimedOut,
        InvalidUrl,
        Aborted,
    };
    void stopFor(Stop reason) { m_stop = std::max(m_stop, reason); }
    bool stopped() const { return m_stop != Stop::None; }

    void beginAttempt() {
        ++m_attempt;
        ++m_generation;
        m_endQueued = false;
        m_httpStatus = 0;
        m_headersSeen = false;
        // What ended the last attempt ends it alone; a cancel, a write failure, a limit or a bad URL stay.
        if (m_stop != Stop::Aborted && m_stop != Stop::WriteFailed && m_stop != Stop::TooLarge &&
            m_stop != Stop::InvalidUrl)
            m_stop = Stop::None;
        m_discarded = 0;
        m_rangeFrom = 0;
        m_refusal.clear();

        QNetworkRequest request = plainRequest(m_request.url);
        const qint64 have = received();
        if (m_folder && have > 0 && m_note.usable() && !m_noRanges) {
            request.setRawHeader("Range", "bytes=" + QByteArray::number(have) + '-');
            request.setRawHeader("If-Range", m_note.validator());
            m_rangeFrom = have;
        } else if (have > 0) {
            restartFromZero();
        }
        m_resumedFrom = m_rangeFrom;
        m_reply = m_owner.d->manager.get(request);
        m_reply->setReadBufferSize(kReadBufferSize);
        armSpeedWindow();

        whenRequestSent(m_reply, this, [this] {
            m_connectTimer.stop();
            armStallTimer();
        });
        connect(m_reply, &QNetworkReply::metaDataChanged, this, [this] {
            m_connectTimer.stop();
            armStallTimer();
            acceptStatus();
        });
        connect(m_reply, &QNetworkReply::readyRead, this, [this] {
            armStallTimer();
            readAvailable();
        });
        connect(m_reply, &QNetworkReply::finished, this, [this] { endAttemptLater(); });
        m_connectTimer.start(kConnectTimeoutMs);
    }

    // The window starts with the request, so that a server slow to say anything counts too.
    void armSpeedWindow() {
        if (m_request.policy.lowSpeedBytesPerSecond <= 0 || m_request.policy.lowSpeedWindowMs <= 0)
            return;
        m_windowStartBytes = m_transferred;
        m_speedTimer.start(m_request.policy.lowSpeedWindowMs);
    }

    void speedWindowEnded() {
        const TransferPolicy &p = m_request.policy;
        if (!m_reply || m_reply->isFinished() || stopped())
            return;
        if ((m_transferred - m_windowStartBytes) * 1000 >= p.lowSpeedBytesPerSecond * p.lowSpeedWindowMs) {
            armSpeedWindow();
            return;
        }
        stopFor(Stop::TooSlow);
        m_reply->abort();
    }

    void armStallTimer() {
        if (m_request.policy.stallMs > 0)
            m_stallTimer.start(m_request.policy.stallMs);
    }

    // What is kept goes; the next bytes are the file's first.
    void restartFromZero() {
        m_sink->restart();
        m_rangeFrom = 0;
        m_resumedFrom = 0;
    }

    // Reads the status once the headers are in. A status other than 200 (or the 206 asked for), or
    // a length over the limit, ends the transfer before any byte of its body is kept.
    bool acceptStatus() {
        if (m_headersSeen)
            return m_stop != Stop::Rejected && m_stop != Stop::TooLarge && m_stop != Stop::ForeignRange &&
                   m_stop != Stop::Refused;
        const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid())
            return false;
        m_headersSeen = true;
        m_httpStatus = status.toInt();
        m_serverDate = m_reply->rawHeader("Date");
        const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
        const qint64 bodyLength = length.isValid() ? length.toLongLong() : -1;
        m_expected = bodyLength;
        if (m_httpStatus == 206 && m_rangeFrom > 0) {
            // Only the rest of the very file we hold will do; anything else and we start over.
            const ContentRange range = parseContentRange(m_reply->rawHeader("Content-Range"));
            const QByteArray etag = m_reply->rawHeader("ETag");
            if (range.first != m_rangeFrom || range.total != m_note.length ||
                (bodyLength >= 0 && bodyLength != range.total - range.first) ||
                (!m_note.etag.isEmpty() && !etag.isEmpty() && etag != m_note.etag)) {
                stopFor(Stop::ForeignRange);
                m_noRanges = true;
                m_reply->abort();
                return false;
            }
            m_expected = range.total;
            Q_EMIT progress(m_rangeFrom, m_expected);
        } else if (m_httpStatus == 200) {
            // The whole file: the server has no ranges, or the file changed since the partial began.
            if (received() > 0) {
                restartFromZero();
                Q_EMIT progress(0, m_expected);
            }
            noteValidators();
        } else {
            stopFor(Stop::Rejected);
            return false;
        }
        if (m_sink->exceeds(m_expected)) {
            stopFor(Stop::TooLarge);
            m_reply->abort();
            return false;
        }
        if (m_stop != Stop::Aborted && m_request.admit && m_expected >= 0) {
            m_refusal = m_request.admit(m_expected - m_rangeFrom);
            if (!m_refusal.isEmpty()) {
                stopFor(Stop::Refused);
                m_reply->abort();
                return false;
            }
        }
        return true;
    }

    // Writes down what a later attempt needs to ask for the rest; without a length and a validator
    // nothing can be resumed, and the note goes.
    void noteValidators() {
        if (!m_folder || !m_request.resumable)
            return;
        m_note = PartialNote{m_request.url.toString(QUrl::FullyEncoded), m_expected,
                             m_reply->rawHeader("ETag"), m_reply->rawHeader("Last-Modified")};
        // A weak validator may not be used with If-Range.
        if (m_note.etag.startsWith("W/"))
            m_note.etag.clear();
        const QByteArray note = noteName(m_request.localFile);
        if (!m_note.usable() || !writeNote(*m_folder, note, m_note)) {
            m_note = PartialNote();
            (void)fs::removeIn(*m_folder, note);
        }
    }

    void discardBody() {
        qint64 n = 0;
        while (m_reply && (n = m_reply->read(m_buffer.data(), qint64(m_buffer.size()))) > 0)
            m_discarded += n;
        if (m_reply && m_discarded > kMaxDiscarded && !m_reply->isFinished())
            m_reply->abort();
    }

    qint64 received() const { return m_sink->size(); }

    // Hands the piece to the sink, which hashes and writes it on its own thread.
    bool keep(QByteArray piece) {
        const qint64 n = piece.size();
        if (!m_sink->add(std::move(piece))) {
            stopFor(Stop::TooLarge);
            return false;
        }
        m_transferred += n;
        // A body kept in memory has no file whose position could tell.
        if (!m_toFile)
            Q_EMIT progress(received(), m_expected);
        return true;
    }

    // Reads what the reply holds while the sink has room for it; at the end of an attempt (all) the
    // rest too, which the reply's read buffer bounds.
    void readAvailable(bool all = false) {
        // A progress handler may cancel, which can bring Qt back here before the loop below ends.
        if (m_reading || !m_reply || m_done)
            return;
        if (!acceptStatus()) {
            if (m_stop == Stop::Rejected)
                discardBody();
            return;
        }
        if (stopped())
            return;
        m_reading = true;
        while (!stopped() && m_reply) {
            if (m_sink->writeFailed()) {
                stopFor(Stop::WriteFailed);
                m_reply->abort();
                break;
            }
            if (!all && !m_sink->hasRoom())
                break;
            // All that Qt holds, into a buffer the sink has used before.
            const qint64 available = m_reply->bytesAvailable();
            if (available <= 0)
                break;
            QByteArray piece = m_sink->buffer(available);
            const qint64 n = m_reply->read(piece.data(), available);
            if (n <= 0)
                break;
            piece.truncate(n);
            if (!keep(std::move(piece)) && m_reply)
                m_reply->abort();
        }
        m_reading = false;
    }

    void endAttemptLater() {
        if (m_endQueued)
            return;
        m_endQueued = true;
        QMetaObject::invokeMethod(
            this,
            [this, generation = m_generation] {
                if (generation == m_generation)
                    attemptEnded();
            },
            Qt::QueuedConnection);
    }

    void dropReply() {
        QNetworkReply *reply = m_reply;
        m_reply = nullptr;
        if (!reply)
            return;
        reply->disconnect(this);
        if (!reply->isFinished())
            reply->abort();
        reply->deleteLater();
    }

    bool retryable(const DownloadResult &result) const {
        switch (result.status) {
        case DownloadStatus::NetworkError:
            return m_stop != Stop::WriteFailed && m_stop != Stop::InvalidUrl;
        case DownloadStatus::Stalled:
        case DownloadStatus::Incomplete:
            return true;
        case DownloadStatus::HttpError:
            return result.httpStatus >= 500;
        default:
            return false;
        }
    }

    bool keepsPartial() const { return m_folder && m_request.resumable && m_note.usable() && received() > 0; }

    void attemptEnded() {
        if (m_done || m_settling)
            return;
        m_connectTimer.stop();
        m_stallTimer.stop();
        m_speedTimer.stop();
        if (m_reply && m_stop != Stop::Aborted)
            readAvailable(true);
        if (m_reply && !m_reply->isFinished())
            m_reply->abort(); // its finished() finds this attempt ended already
        if (m_reply && !m_headersSeen && !stopped())
            acceptStatus();
        if (m_stop == Stop::ForeignRange) {
            // Not a failed attempt: the same attempt again, for the whole file.
            dropReply();
            restartFromZero();
            --m_attempt;
            beginAttempt();
            return;
        }
        // What the attempt brought is judged once the sink has it all.
        m_settling = true;
        m_sink->whenDrained();
    }

    void attemptSettled() {
        if (m_done)
            return;
        if (m_sink->writeFailed())
            stopFor(Stop::WriteFailed);
        const DownloadResult result = attemptResult();
        dropReply();
        // The attempts are counted, and the pauses grow, while the file gets no further: an attempt that
        // brought new bytes starts the count afresh and is followed at once, so a line that keeps
        // dropping but moves on gets there, and a dead one is given up after the policy's attempts.
        // A trickle too slow to get there brings bytes too, yet counts as getting nowhere.
        const bool advanced = received() > m_furthest && m_stop != Stop::TooSlow;
        m_furthest = std::max(m_furthest, received());
        m_streak = advanced ? 1 : m_streak + 1;
        if (m_stop != Stop::Aborted && m_streak < m_request.policy.attempts && retryable(result)) {
            m_endQueued = false;
            Q_EMIT retrying(m_streak + 1, m_request.policy.attempts, explainedDownloadFailure(result));
            if (m_stop == Stop::Aborted)
                return; // cancelled from a retry handler: that cancel ends it
            int pause = 0;
            if (!advanced) {
                pause = m_request.policy.retryPauseMs;
                for (int i = 1; i < m_streak && pause < 3600 * 1000 / 4; ++i)
                    pause *= 4;
            }
            m_pauseTimer.start(pause);
            return;
        }
        conclude(result);
    }

    DownloadResult attemptResult() const {
        DownloadResult result;
        result.httpStatus = m_httpStatus;
        result.serverDate = m_serverDate;
        result.expectedBytes = m_expected;
        result.bytesReceived = received();
        if (m_stop == Stop::Aborted) {
            result.status = DownloadStatus::Aborted;
            result.errorText = QStringLiteral("Operation canceled");
        } else if (m_stop == Stop::InvalidUrl) {
            result.errorText = QStringLiteral("Invalid URL \"%1\"").arg(m_request.url.toDisplayString());
        } else if (m_stop == Stop::TimedOut) {
            result.status = DownloadStatus::NetworkError;
            result.errorText = QStringLiteral("Connection to %1 timed out.").arg(hostAndPort(m_request.url));
            result.networkError = QNetworkReply::TimeoutError;
        } else if (m_stop == Stop::TooSlow) {
            result.status = DownloadStatus::Stalled;
            result.errorText = QStringLiteral("Less than %1 bytes per second from %2 for %3 s.")
                                   .arg(m_request.policy.lowSpeedBytesPerSecond)
                                   .arg(hostAndPort(m_request.url))
                                   .arg(m_request.policy.lowSpeedWindowMs / 1000.0);
        } else if (m_stop == Stop::Stalled) {
            result.status = DownloadStatus::Stalled;
            result.errorText = QStringLiteral("No data from %1 for %2 s.")
                                   .arg(hostAndPort(m_request.url))
                                   .arg(m_request.policy.stallMs / 1000.0);
        } else if (m_stop == Stop::WriteFailed) {
            m_sink->failWrite(result);
        } else if (m_stop == Stop::Rejected) {
            result.status = DownloadStatus::HttpError;
            result.errorText = QStringLiteral("Unexpected response status code: %1").arg(m_httpStatus);
        } else if (m_stop == Stop::Refused) {
            result.status = DownloadStatus::Refused;
            result.errorText = m_refusal;
        } else if (m_stop == Stop::TooLarge) {
            m_sink->failTooLarge(result);
        } else if ((m_httpStatus == 200 || m_httpStatus == 206) && m_expected >= 0 &&
                   result.bytesReceived < m_expected) {
            result.status = DownloadStatus::Incomplete;
            result.errorText = QStringLiteral("The connection was closed after %1 of %2 bytes.")
                                   .arg(result.bytesReceived)
                                   .arg(m_expected);
        } else if (!m_reply || m_reply->error() != QNetworkReply::NoError) {
            result.status = DownloadStatus::NetworkError;
            result.errorText = m_reply ? m_reply->errorString() : QStringLiteral("Operation canceled");
            result.networkError = m_reply ? int(m_reply->error()) : 0;
            // Qt names a proxy it cannot reach as if it were the server.
            if (throughProxy(m_request.url))
                result.networkError = proxyError(result.networkError);
        } else if (m_httpStatus != 200 && m_httpStatus != 206) {
            result.status = DownloadStatus::NetworkError;
            result.errorText = QStringLiteral("No HTTP response from %1").arg(hostAndPort(m_request.url));
        } else {
            result.status = DownloadStatus::Ok; // the sink checks the digest as it ends
        }
        return result;
    }

    void conclude(DownloadResult result) {
        m_owner.d->running.removeAll(this);
        m_done = true;
        result.attempts = m_attempt;
        result.bytesTransferred = m_transferred;
        result.resumedFrom = m_resumedFrom;
        const bool resumable = keepsPartial();
        const bool kept = m_sink->complete(result, [&](const DownloadResult &failed) {
            const bool mendable = failed.status == DownloadStatus::Aborted ||
                                  failed.status == DownloadStatus::Refused || retryable(failed);
            return mendable && resumable;
        });
        result.partialKept = kept ? m_sink->written() : 0;
        if (!kept)
            removeNote();
        Q_EMIT finished(result);
        deleteLater();
    }

    void removeNote() {
        if (m_folder && m_request.resumable)
            (void)fs::removeIn(*m_folder, noteName(m_request.localFile));
    }

    Downloader &m_owner;
    DownloadRequest m_request;
    QPointer<QNetworkReply> m_reply;
    std::shared_ptr<const fs::Handle> m_folder; // the target's, when there is a target
    PartialNote m_note;
    std::unique_ptr<TransferSink> m_sink; // with no folder, it keeps the body in memory
    bool m_toFile = false;                // the body goes to a file, whose writes tell the progress
    QTimer m_connectTimer;
    QTimer m_stallTimer;
    QTimer m_speedTimer;
    QTimer m_pauseTimer;
    std::vector<char> m_buffer;
    int m_attempt = 0;
    int m_streak = 0;      // attempts in a row that got the file no further
    qint64 m_furthest = 0; // the most of the file any attempt has had
    int m_generation = 0;
    int m_httpStatus = 0;
    QByteArray m_serverDate; // of the last answer
    qint64 m_expected = -1;
    qint64 m_discarded = 0;
    qint64 m_resumeFrom = 0;  // what the partial file held when the handler began
    qint64 m_rangeFrom = 0;   // where this attempt's body starts
    qint64 m_resumedFrom = 0; // the same, for the last attempt, in the result
    qint64 m_transferred = 0;
    qint64 m_windowStartBytes = 0; // m_transferred when the speed window began
    bool m_headersSeen = false;
    bool m_reading = false;
    Stop m_stop = Stop::None;
    bool m_noRanges = false; // after a foreign 206, the whole file only
    bool m_endQueued = false;
    bool m_settling = false; // the attempt has ended; its result waits for the sink to drain
    bool m_done = false;
    QString m_refusal; // admit()'s answer
};

Downloader::Downloader(QObject *parent) : QObject(parent), d(new Private) {
    qRegisterMetaType<DownloadResult>();
    // The proxy is the process's (useProxyChoice): none unless the session chose one.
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
    Partial partial;
    std::shared_ptr<const fs::Handle> folder;
    if (!request.localFile.isEmpty()) {
        folder = targetFolderOf(request);
        if (request.resumable)
            partial = openPartial(*folder, request.localFile, request.url);
        else
            partial.file =
                createFileBeside(*folder, request.localFile, QLatin1StringView(".part-"), &partial.name);
    }
    auto *handler = new HttpDownload(*this, request, std::move(folder), std::move(partial));
    handler->start();
    return handler;
}

} // namespace vela
