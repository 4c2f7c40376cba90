#include "download/HttpTransfer.h"
#include "download/DownloadFailure.h"

#include "download/TransferSink.h"
#include "platform/FileSystem.h"
#include "platform/QtCompat.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>

#include <algorithm>
#include <utility>

namespace vela {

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

// "bytes */1000", a 416's word on the whole file's length; -1 without one.
qint64 parseUnsatisfiedRange(const QByteArray &value) {
    static const QRegularExpression pattern(QStringLiteral("^bytes \\*/(\\d+)$"));
    const QRegularExpressionMatch m = pattern.match(QString::fromLatin1(value.trimmed()));
    return m.hasMatch() ? m.captured(1).toLongLong() : -1;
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

std::optional<PartialNote> readPartialNote(const fs::Handle &folder, const QByteArray &name) {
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

// All or nothing, so that a process killed while writing leaves the old note or the new one.
bool writePartialNote(const fs::Handle &folder, const QByteArray &name, const PartialNote &note) {
    const QJsonObject o{{u"url"_s, note.url},
                        {u"length"_s, double(note.length)},
                        {u"etag"_s, QString::fromUtf8(note.etag)},
                        {u"lastModified"_s, QString::fromUtf8(note.lastModified)}};
    return writeFileBeside(folder, name, QJsonDocument(o).toJson());
}

QByteArray targetNameOf(const QString &localFile) {
    return QFileInfo(localFile).fileName().toUtf8();
}

QByteArray partialNameOf(const QString &localFile) {
    return targetNameOf(localFile) + ".partial";
}

QByteArray noteNameOf(const QString &localFile) {
    return targetNameOf(localFile) + ".partial.json";
}

HttpTransfer::HttpTransfer(QNetworkAccessManager &manager, DownloadRequest request, TransferTarget target,
                           QObject *parent)
    : DownloadHandler(parent), m_manager(manager), m_request(std::move(request)),
      m_folder(std::move(target.folder)), m_note(target.note), m_furthest(target.resumeFrom),
      m_resumeFrom(target.resumeFrom) {
    m_toFile = target.file != nullptr;
    m_sink = std::make_unique<TransferSink>(m_request, m_folder, target.name, std::move(target.file),
                                            m_resumeFrom);
    // The file's position after each write that reached it, as the stream the body goes through
    // reports it.
    connect(m_sink.get(), &TransferSink::wroteUpTo, this, [this](qint64 position) {
        // Positions the worker reports after a stop tell nothing anybody waits for.
        if (m_phase != Phase::Done && !cut())
            Q_EMIT progress(position, m_expected);
    });
    // The sink fell behind and the reply was left to fill up: Qt reads no more from the socket
    // until it is read from, and no readyRead comes meanwhile.
    connect(m_sink.get(), &TransferSink::roomAgain, this, [this] {
        if (m_reply && attemptRunning()) {
            armStall();
            readAvailable();
        }
    });
    connect(m_sink.get(), &TransferSink::drained, this, [this] {
        if (m_phase == Phase::Settling)
            attemptSettled();
    });
    // The digest covers the whole file, so the bytes a partial file already holds go in first.
    connect(m_sink.get(), &TransferSink::existingHashed, this, [this](bool whole) {
        if (m_phase != Phase::Preparing || m_cut == Cut::Aborted)
            return;
        if (!whole)
            restartFromZero();
        beginAttempt();
    });
    m_discardBuffer.resize(kPieceSize);

    m_phaseTimer.setSingleShot(true);
    m_phaseTimer.setTimerType(Qt::PreciseTimer); // a coarse timer may fire up to 5 % early
    connect(&m_phaseTimer, &QTimer::timeout, this, [this] { phaseTimeUp(); });
    m_speedWindow.setSingleShot(true);
    connect(&m_speedWindow, &QTimer::timeout, this, [this] { speedWindowEnded(); });
}

HttpTransfer::~HttpTransfer() {
    dropReply();
    if (m_phase != Phase::Done) {
        const bool keep = keepsPartial();
        m_sink->release(keep);
        if (!keep)
            removeNote();
    }
}

void HttpTransfer::start() {
    // Once, and not after a cancel: that one ends the transfer on its own.
    if (m_started || m_phase != Phase::Preparing || cut())
        return;
    m_started = true;
    if (!supportedUrl(m_request.url)) {
        cutFor(Cut::InvalidUrl);
        endAttemptLater();
        return;
    }
    if (m_resumeFrom > 0)
        m_sink->hashExisting(m_resumeFrom);
    else
        beginAttempt();
}

void HttpTransfer::cancel() {
    if (m_phase == Phase::Done || m_cut == Cut::Aborted)
        return;
    cutFor(Cut::Aborted);
    m_sink->abandon();
    if (m_reply && !m_reply->isFinished())
        m_reply->abort();
    endAttemptLater();
}

void HttpTransfer::enter(Phase phase) {
    m_phase = phase;
    switch (phase) {
    case Phase::Connecting:
        // Qt has no time-out for the connect alone: this one runs until the request has gone out.
        m_phaseTimer.start(kConnectTimeoutMs);
        break;
    case Phase::Headers:
    case Phase::Body:
        m_phaseTimer.stop();
        armStall();
        break;
    case Phase::Pausing: // started with its pause by the caller
        break;
    case Phase::Preparing:
    case Phase::Ending:
    case Phase::Settling:
    case Phase::Done:
        m_phaseTimer.stop();
        m_speedWindow.stop();
        break;
    }
}

bool HttpTransfer::attemptRunning() const {
    return m_phase == Phase::Connecting || m_phase == Phase::Headers || m_phase == Phase::Body;
}

void HttpTransfer::cutReply(Cut reason) {
    cutFor(reason);
    if (m_reply)
        m_reply->abort();
}

void HttpTransfer::phaseTimeUp() {
    if (m_phase == Phase::Pausing) {
        beginAttempt();
        return;
    }
    if (!attemptRunning() || !m_reply || m_reply->isFinished() || cut())
        return;
    cutReply(m_phase == Phase::Connecting ? Cut::TimedOut : Cut::Stalled);
}

void HttpTransfer::beginAttempt() {
    ++m_attempt;
    ++m_generation;
    m_httpStatus = 0;
    // What ended the last attempt ends it alone; a cancel, a write failure, a limit or a bad URL stay.
    if (m_cut != Cut::Aborted && m_cut != Cut::WriteFailed && m_cut != Cut::TooLarge &&
        m_cut != Cut::InvalidUrl)
        m_cut = Cut::None;
    m_discarded = 0;
    m_rangeFrom = 0;
    m_wholeKept = false;
    m_discardAll = false;
    m_refusal.clear();

    QNetworkRequest request = plainRequest(m_request.url);
    const qint64 have = received();
    if (m_folder && have > 0 && m_note.usable() && !m_wholeOnly) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(have) + '-');
        request.setRawHeader("If-Range", m_note.validator());
        m_rangeFrom = have;
    } else if (have > 0) {
        restartFromZero();
    }
    m_resumedFrom = m_rangeFrom;
    m_reply = m_manager.get(request);
    m_reply->setReadBufferSize(kReadBufferSize);
    enter(Phase::Connecting);
    armSpeedWindow();

    whenRequestSent(m_reply, this, [this] {
        if (m_phase == Phase::Connecting)
            enter(Phase::Headers);
    });
    connect(m_reply, &QNetworkReply::metaDataChanged, this, [this] {
        if (m_phase == Phase::Connecting)
            enter(Phase::Headers);
        else
            armStall();
        acceptStatus();
    });
    connect(m_reply, &QNetworkReply::readyRead, this, [this] {
        armStall();
        readAvailable();
    });
    connect(m_reply, &QNetworkReply::finished, this, [this] { endAttemptLater(); });
}

// The window starts with the request, so that a server slow to say anything counts too.
void HttpTransfer::armSpeedWindow() {
    if (m_request.policy.lowSpeedBytesPerSecond <= 0 || m_request.policy.lowSpeedWindowMs <= 0)
        return;
    m_windowStartBytes = m_transferred;
    m_speedWindow.start(m_request.policy.lowSpeedWindowMs);
}

void HttpTransfer::speedWindowEnded() {
    const TransferPolicy &p = m_request.policy;
    if (!attemptRunning() || !m_reply || m_reply->isFinished() || cut())
        return;
    if ((m_transferred - m_windowStartBytes) * 1000 >= p.lowSpeedBytesPerSecond * p.lowSpeedWindowMs) {
        armSpeedWindow();
        return;
    }
    cutReply(Cut::TooSlow);
}

void HttpTransfer::armStall() {
    if (m_request.policy.stallMs > 0 && (m_phase == Phase::Headers || m_phase == Phase::Body))
        m_phaseTimer.start(m_request.policy.stallMs);
}

// What is kept goes; the next bytes are the file's first.
void HttpTransfer::restartFromZero() {
    m_sink->restart();
    m_rangeFrom = 0;
    m_resumedFrom = 0;
}

bool HttpTransfer::statusAccepted() const {
    return m_cut != Cut::Rejected && m_cut != Cut::TooLarge && m_cut != Cut::ForeignRange &&
           m_cut != Cut::Refused;
}

// Reads the status once the headers are in. A status other than 200 (or the 206 asked for, or the
// 416 that says a file kept whole has nothing more), or a length over the limit, ends the transfer
// before any byte of its body is kept.
bool HttpTransfer::acceptStatus() {
    if (m_httpStatus != 0) // seen already
        return statusAccepted();
    const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return false;
    if (attemptRunning())
        enter(Phase::Body);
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
            m_wholeOnly = true;
            cutReply(Cut::ForeignRange);
            return false;
        }
        m_expected = range.total;
        Q_EMIT progress(m_rangeFrom, m_expected);
    } else if (m_httpStatus == 416 && m_rangeFrom > 0) {
        // Asked for what follows the end of a file we hold whole: the server has nothing more. Only
        // the length we hold will do (If-Range vouches for the rest); any other is a changed file.
        // Qt takes a 416 for an error: its page is read and dropped, never cut (see kMaxDiscarded).
        m_discardAll = true;
        const QByteArray etag = m_reply->rawHeader("ETag");
        if (m_rangeFrom != m_note.length ||
            parseUnsatisfiedRange(m_reply->rawHeader("Content-Range")) != m_note.length ||
            (!m_note.etag.isEmpty() && !etag.isEmpty() && etag != m_note.etag)) {
            m_wholeOnly = true;
            cutFor(Cut::ForeignRange);
            return false;
        }
        m_wholeKept = true;
        m_expected = m_note.length;
        Q_EMIT progress(m_rangeFrom, m_expected);
    } else if (m_httpStatus == 200) {
        // The whole file: the server has no ranges, or the file changed since the partial began.
        if (received() > 0) {
            restartFromZero();
            Q_EMIT progress(0, m_expected);
        }
        noteValidators();
    } else {
        cutFor(Cut::Rejected);
        return false;
    }
    if (m_sink->exceeds(m_expected)) {
        cutReply(Cut::TooLarge);
        return false;
    }
    if (m_cut != Cut::Aborted && m_request.admit && m_expected >= 0) {
        m_refusal = m_request.admit(m_expected - m_rangeFrom);
        if (!m_refusal.isEmpty()) {
            cutReply(Cut::Refused);
            return false;
        }
    }
    return true;
}

// Writes down what a later attempt needs to ask for the rest; without a length and a validator
// nothing can be resumed, and the note goes.
void HttpTransfer::noteValidators() {
    if (!m_folder || !m_request.resumable)
        return;
    m_note = PartialNote{m_request.url.toString(QUrl::FullyEncoded), m_expected, m_reply->rawHeader("ETag"),
                         m_reply->rawHeader("Last-Modified")};
    // A weak validator may not be used with If-Range.
    if (m_note.etag.startsWith("W/"))
        m_note.etag.clear();
    const QByteArray note = noteNameOf(m_request.localFile);
    if (!m_note.usable() || !writePartialNote(*m_folder, note, m_note)) {
        m_note = PartialNote();
        (void)fs::removeIn(*m_folder, note);
    }
}

void HttpTransfer::discardBody() {
    qint64 n = 0;
    while (m_reply && (n = m_reply->read(m_discardBuffer.data(), qint64(m_discardBuffer.size()))) > 0)
        m_discarded += n;
    if (m_reply && m_discarded > kMaxDiscarded && !m_reply->isFinished())
        m_reply->abort();
}

qint64 HttpTransfer::received() const {
    return m_sink->size();
}

// Hands the piece to the sink, which hashes and writes it on its own thread.
bool HttpTransfer::keep(QByteArray piece) {
    const qint64 n = piece.size();
    if (!m_sink->add(std::move(piece))) {
        cutFor(Cut::TooLarge);
        return false;
    }
    m_transferred += n;
    // A body kept in memory has no file whose position could tell.
    if (!m_toFile)
        Q_EMIT progress(received(), m_expected);
    return true;
}

// Reads what the reply holds while the sink has room for it; at the end of an attempt (all) the rest
// too, which the reply's read buffer bounds.
void HttpTransfer::readAvailable(bool all) {
    if (m_reading || !m_reply || m_phase == Phase::Done)
        return;
    if (!acceptStatus() || m_discardAll) {
        if (m_cut == Cut::Rejected || m_discardAll)
            discardBody(); // the server's page on its status, not the file's
        return;
    }
    if (cut())
        return;
    m_reading = true;
    while (!cut() && m_reply) {
        if (m_sink->writeFailed()) {
            cutReply(Cut::WriteFailed);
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

void HttpTransfer::endAttemptLater() {
    if (m_phase == Phase::Ending || m_phase == Phase::Settling || m_phase == Phase::Done)
        return;
    enter(Phase::Ending);
    QMetaObject::invokeMethod(
        this,
        [this, generation = m_generation] {
            if (m_phase == Phase::Ending && generation == m_generation)
                attemptEnded();
        },
        Qt::QueuedConnection);
}

void HttpTransfer::dropReply() {
    QNetworkReply *reply = m_reply;
    m_reply = nullptr;
    if (!reply)
        return;
    reply->disconnect(this);
    if (!reply->isFinished())
        reply->abort();
    reply->deleteLater();
}

bool HttpTransfer::retryable(const DownloadResult &result) const {
    switch (result.status) {
    case DownloadStatus::NetworkError:
        return m_cut != Cut::WriteFailed && m_cut != Cut::InvalidUrl;
    case DownloadStatus::Stalled:
    case DownloadStatus::Incomplete:
        return true;
    case DownloadStatus::HttpError:
        return result.httpStatus >= 500;
    default:
        return false;
    }
}

bool HttpTransfer::keepsPartial() const {
    return m_folder && m_request.resumable && m_note.usable() && received() > 0;
}

void HttpTransfer::attemptEnded() {
    if (m_reply && m_cut != Cut::Aborted)
        readAvailable(true);
    if (m_reply && !m_reply->isFinished())
        m_reply->abort(); // its finished() finds this attempt ended already
    if (m_reply && m_httpStatus == 0 && !cut())
        acceptStatus();
    if (m_cut == Cut::ForeignRange) {
        // Not a failed attempt: the same attempt again, for the whole file.
        dropReply();
        restartFromZero();
        --m_attempt;
        beginAttempt();
        return;
    }
    // What the attempt brought is judged once the sink has it all.
    enter(Phase::Settling);
    m_sink->whenDrained();
}

void HttpTransfer::attemptSettled() {
    if (m_sink->writeFailed())
        cutFor(Cut::WriteFailed);
    const DownloadResult result = attemptResult();
    dropReply();
    // The attempts are counted, and the pauses grow, while the file gets no further: an attempt that
    // brought new bytes starts the count afresh and is followed at once, so a line that keeps dropping
    // but moves on gets there, and a dead one is given up after the policy's attempts. A trickle too
    // slow to get there brings bytes too, yet counts as getting nowhere.
    const bool advanced = received() > m_furthest && m_cut != Cut::TooSlow;
    m_furthest = std::max(m_furthest, received());
    m_streak = advanced ? 1 : m_streak + 1;
    if (m_cut != Cut::Aborted && m_streak < m_request.policy.attempts && retryable(result)) {
        enter(Phase::Pausing);
        Q_EMIT retrying(m_streak + 1, m_request.policy.attempts, explainedDownloadFailure(result));
        if (m_phase != Phase::Pausing || m_cut == Cut::Aborted)
            return; // cancelled from a retry handler: that cancel ends it
        int pause = 0;
        if (!advanced) {
            pause = m_request.policy.retryPauseMs;
            for (int i = 1; i < m_streak && pause < 3600 * 1000 / 4; ++i)
                pause *= 4;
        }
        m_phaseTimer.start(pause);
        return;
    }
    conclude(result);
}

DownloadResult HttpTransfer::attemptResult() const {
    DownloadResult result;
    result.httpStatus = m_httpStatus;
    result.serverDate = m_serverDate;
    result.expectedBytes = m_expected;
    result.bytesReceived = received();
    switch (m_cut) {
    case Cut::Aborted:
        result.status = DownloadStatus::Aborted;
        result.errorText = QStringLiteral("Operation canceled");
        return result;
    case Cut::InvalidUrl:
        result.errorText = QStringLiteral("Invalid URL \"%1\"").arg(m_request.url.toDisplayString());
        return result;
    case Cut::TimedOut:
        result.status = DownloadStatus::NetworkError;
        result.errorText = QStringLiteral("Connection to %1 timed out.").arg(hostAndPort(m_request.url));
        result.networkError = QNetworkReply::TimeoutError;
        return result;
    case Cut::TooSlow:
        result.status = DownloadStatus::Stalled;
        result.errorText = QStringLiteral("Less than %1 bytes per second from %2 for %3 s.")
                               .arg(m_request.policy.lowSpeedBytesPerSecond)
                               .arg(hostAndPort(m_request.url))
                               .arg(m_request.policy.lowSpeedWindowMs / 1000.0);
        return result;
    case Cut::Stalled:
        result.status = DownloadStatus::Stalled;
        result.errorText = QStringLiteral("No data from %1 for %2 s.")
                               .arg(hostAndPort(m_request.url))
                               .arg(m_request.policy.stallMs / 1000.0);
        return result;
    case Cut::WriteFailed:
        m_sink->failWrite(result);
        return result;
    case Cut::Rejected:
        result.status = DownloadStatus::HttpError;
        result.errorText = QStringLiteral("Unexpected response status code: %1").arg(m_httpStatus);
        return result;
    case Cut::Refused:
        result.status = DownloadStatus::Refused;
        result.errorText = m_refusal;
        return result;
    case Cut::TooLarge:
        m_sink->failTooLarge(result);
        return result;
    case Cut::ForeignRange: // handled before an attempt settles
    case Cut::None:
        break;
    }
    if (m_wholeKept) {
        // Every byte was here before; how the 416's own page ended does not matter.
        result.status = DownloadStatus::Ok; // the sink checks the digest as it ends
        return result;
    }
    if ((m_httpStatus == 200 || m_httpStatus == 206) && m_expected >= 0 &&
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

void HttpTransfer::conclude(DownloadResult result) {
    enter(Phase::Done);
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
    finish(result);
}

void HttpTransfer::removeNote() {
    if (m_folder && m_request.resumable)
        (void)fs::removeIn(*m_folder, noteNameOf(m_request.localFile));
}

} // namespace vela
