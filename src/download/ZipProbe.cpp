#include "download/ZipProbe.h"

#include "download/ZipLayout.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <limits>

namespace vela {

namespace {

// Until the headers: as long as the downloader waits for a connection. A probe that waits longer
// only delays the download it is meant to save.
constexpr int kAnswerTimeoutMs = 3000;
constexpr int kMaxSilenceMs = 10000;

// Deflate's best: 258 bytes from a code of two bits, a little over 1032 to one.
constexpr quint64 kMaxDeflateRatio = 1033;

struct ByteRange {
    qint64 first = -1;
    qint64 last = -1;
    qint64 total = -1;
    qint64 length() const { return last - first + 1; }
};

// "bytes 100-999/1000"
std::optional<ByteRange> parseByteRange(const QByteArray &value) {
    static const QRegularExpression pattern(QStringLiteral("^bytes (\\d{1,18})-(\\d{1,18})/(\\d{1,18})$"));
    const QRegularExpressionMatch m = pattern.match(QString::fromLatin1(value.trimmed()));
    if (!m.hasMatch())
        return std::nullopt;
    const ByteRange range{m.captured(1).toLongLong(), m.captured(2).toLongLong(), m.captured(3).toLongLong()};
    if (range.first > range.last || range.last >= range.total)
        return std::nullopt;
    return range;
}

class HttpZipProbe : public ZipProbe {
public:
    HttpZipProbe(QUrl url, const TransferPolicy &policy)
        : m_url(std::move(url)),
          m_silenceMs(policy.stallMs > 0 ? std::min(policy.stallMs, kMaxSilenceMs) : kMaxSilenceMs),
          m_lowSpeed(policy.lowSpeedBytesPerSecond), m_lowSpeedWindowMs(policy.lowSpeedWindowMs) {
        // The proxy is the process's (useProxyChoice), as for the download.
        m_manager.setCookieJar(nullptr);
        m_manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            fail(QStringLiteral("no answer from %1 for %2 s")
                     .arg(m_url.host())
                     .arg(m_timer.interval() / 1000.0));
        });
        // Bytes that keep coming, only too few, would hold the download off for as long as they come.
        m_deadline.setSingleShot(true);
        connect(&m_deadline, &QTimer::timeout, this, [this] {
            fail(QStringLiteral("the end of the file did not come within %1 s")
                     .arg(kZipProbeDeadlineMs / 1000.0));
        });
        m_deadline.start(kZipProbeDeadlineMs);
        if (m_lowSpeed > 0 && m_lowSpeedWindowMs > 0) {
            connect(&m_speedWindow, &QTimer::timeout, this, [this] {
                if ((m_received - m_windowStart) * 1000 < m_lowSpeed * m_lowSpeedWindowMs)
                    fail(QStringLiteral("less than %1 bytes per second from %2 for %3 s")
                             .arg(m_lowSpeed)
                             .arg(m_url.host())
                             .arg(m_lowSpeedWindowMs / 1000.0));
                m_windowStart = m_received;
            });
            m_speedWindow.start(m_lowSpeedWindowMs);
        }
        QMetaObject::invokeMethod(
            this, [this] { ask("bytes=-" + QByteArray::number(kZipTailBytes)); }, Qt::QueuedConnection);
    }

    void cancel() override {
        if (m_done)
            return;
        m_size.cancelled = true;
        fail(QStringLiteral("cancelled"));
    }

private:
    void ask(const QByteArray &range, const QByteArray &ifRange = {}) {
        if (m_done)
            return;
        ++m_size.requests;
        // Identity encoding: ranges of a body Qt would inflate are not the file's ranges.
        QNetworkRequest request = plainRequest(m_url);
        request.setRawHeader("Range", range);
        if (!ifRange.isEmpty())
            request.setRawHeader("If-Range", ifRange);
        m_headersSeen = false;
        m_body.clear();
        m_reply = m_manager.get(request);
        m_reply->setReadBufferSize(256 * 1024);
        connect(m_reply, &QNetworkReply::metaDataChanged, this, [this] { acceptHeaders(); });
        connect(m_reply, &QNetworkReply::readyRead, this, [this] { readBody(); });
        connect(m_reply, &QNetworkReply::finished, this, [this] { replyFinished(); });
        m_timer.start(kAnswerTimeoutMs);
    }

    // The part asked for and nothing else: the file's end first, then exactly the bytes before the part
    // already here, of the same file.
    bool acceptHeaders() {
        if (m_headersSeen)
            return true;
        const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid())
            return false;
        m_headersSeen = true;
        if (status.toInt() != 206)
            return fail(QStringLiteral("status %1 instead of 206").arg(status.toInt()));
        const QByteArray rangeHeader = m_reply->rawHeader("Content-Range");
        const std::optional<ByteRange> range = parseByteRange(rangeHeader);
        const bool first = m_tail.isEmpty();
        const bool expected = range && (first ? range->last == range->total - 1 &&
                                                    range->length() == std::min(kZipTailBytes, range->total)
                                              : range->first == m_wanted && range->last == m_tailStart - 1 &&
                                                    range->total == m_size.fileBytes);
        if (!expected)
            return fail(QStringLiteral("Content-Range \"%1\" is not the part asked for")
                            .arg(QString::fromLatin1(rangeHeader.left(100))));
        const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() != range->length())
            return fail(QStringLiteral("Content-Length %1 for a range of %2 bytes")
                            .arg(length.toLongLong())
                            .arg(range->length()));
        const QByteArray etag = m_reply->rawHeader("ETag");
        if (first) {
            m_range = *range;
            m_body.reserve(qsizetype(range->length()));
            m_size.fileBytes = range->total;
            // A weak validator may not be used with If-Range.
            m_validator =
                etag.isEmpty() || etag.startsWith("W/") ? m_reply->rawHeader("Last-Modified") : etag;
            m_etag = etag;
        } else if (!m_etag.isEmpty() && etag != m_etag) {
            return fail(QStringLiteral("the file changed between the two requests"));
        } else {
            m_range = *range;
            m_body.reserve(qsizetype(range->length()));
        }
        m_timer.start(m_silenceMs);
        return true;
    }

    void readBody() {
        if (m_done || !m_reply || !acceptHeaders())
            return;
        const QByteArray piece = m_reply->readAll();
        if (m_body.size() + piece.size() > m_range.length()) {
            fail(QStringLiteral("more bytes than the range holds"));
            return;
        }
        m_body += piece;
        m_received += piece.size();
        m_timer.start(m_silenceMs);
    }

    void replyFinished() {
        if (m_done || !m_reply)
            return;
        readBody();
        if (m_done)
            return;
        if (m_reply->error() != QNetworkReply::NoError) {
            fail(m_reply->errorString());
            return;
        }
        if (!m_headersSeen || m_body.size() != m_range.length()) {
            fail(QStringLiteral("the answer ended after %1 of %2 bytes")
                     .arg(m_body.size())
                     .arg(m_range.length()));
            return;
        }
        dropReply();
        const bool first = m_tail.isEmpty();
        m_tail.prepend(m_body);
        m_tailStart = m_range.first;
        m_body.clear();
        qint64 wanted = -1;
        if (std::optional<ZipSize> size = zipSizeFromTail(m_size.fileBytes, m_tailStart, m_tail, &wanted)) {
            size->requests = m_size.requests;
            m_size = *size;
            finish();
        } else if (first && wanted >= 0 && m_tailStart - wanted <= kZipDirectoryLimit) {
            m_wanted = wanted;
            ask("bytes=" + QByteArray::number(wanted) + '-' + QByteArray::number(m_tailStart - 1),
                m_validator);
        } else {
            fail(QStringLiteral("the end of the file holds no ZIP directory"));
        }
    }

    // Always false, for the callers' returns.
    bool fail(const QString &why) {
        if (!m_done) {
            m_size.failure = why;
            m_size.unpackedBytes = -1;
            finish();
        }
        return false;
    }

    void finish() {
        m_done = true;
        m_timer.stop();
        m_deadline.stop();
        m_speedWindow.stop();
        dropReply();
        QMetaObject::invokeMethod(
            this,
            [this] {
                Q_EMIT finished(m_size);
                deleteLater();
            },
            Qt::QueuedConnection);
    }

    // Deleting a reply ends its transfer; abort() or close() would have Qt report an error already on
    // its way (a 4xx, a cut connection) a second time.
    void dropReply() {
        if (QNetworkReply *reply = m_reply) {
            m_reply = nullptr;
            reply->disconnect(this);
            reply->deleteLater();
        }
    }

    QUrl m_url;
    int m_silenceMs;
    QNetworkAccessManager m_manager;
    qint64 m_lowSpeed;
    int m_lowSpeedWindowMs;
    QTimer m_timer;
    QTimer m_deadline;
    QTimer m_speedWindow;
    qint64 m_received = 0;    // body bytes of every answer
    qint64 m_windowStart = 0; // m_received when the speed window began
    QPointer<QNetworkReply> m_reply;
    bool m_headersSeen = false;
    bool m_done = false;
    ByteRange m_range; // of the answer being read
    QByteArray m_body; // of that answer
    QByteArray m_tail; // the file's bytes from m_tailStart to its end
    qint64 m_tailStart = 0;
    qint64 m_wanted = -1; // where the second answer must start
    QByteArray m_validator;
    QByteArray m_etag;
    ZipSize m_size;
};

} // namespace

std::optional<ZipSize> zipSizeFromTail(qint64 fileBytes, qint64 tailStart, const QByteArray &tail,
                                       qint64 *wanted) {
    if (wanted)
        *wanted = -1;
    if (fileBytes <= 0 || tailStart < 0 || tailStart + tail.size() != fileBytes)
        return std::nullopt;
    qint64 lowest = tailStart;
    const ReadAt read = [&](quint64 offset, char *data, size_t length) {
        if (offset > quint64(fileBytes) || length > quint64(fileBytes) - offset)
            return false;
        if (offset < quint64(tailStart)) {
            lowest = std::min(lowest, qint64(offset));
            return false;
        }
        std::memcpy(data, tail.constData() + (offset - quint64(tailStart)), length);
        return true;
    };
    const std::optional<ZipLayout> layout = readZipDirectory(quint64(fileBytes), read);
    if (!layout) {
        if (wanted && lowest < tailStart)
            *wanted = lowest;
        return std::nullopt;
    }
    // What the entries could unpack to at all: stored bytes as they are, deflated ones at most
    // kMaxDeflateRatio times over, all of them within the file; other methods are not unpacked. A directory
    // that says more is not this file's, whoever serves it.
    quint64 unpacked = 0;
    quint64 packed = 0;
    for (const ZipEntryLayout &entry : layout->entries) {
        if (entry.size > quint64(std::numeric_limits<qint64>::max()) - unpacked ||
            entry.packedSize > quint64(fileBytes) - packed)
            return std::nullopt;
        const bool possible = entry.method == 0   ? entry.size == entry.packedSize
                              : entry.method == 8 ? entry.size / kMaxDeflateRatio <= entry.packedSize
                                                  : false; // the extractor unpacks nothing else
        if (!possible)
            return std::nullopt;
        unpacked += entry.size;
        packed += entry.packedSize;
    }
    ZipSize size;
    size.fileBytes = fileBytes;
    size.unpackedBytes = qint64(unpacked);
    size.entries = qint64(layout->entries.size());
    return size;
}

ZipProbe *probeZipOverHttp(const QUrl &url, const TransferPolicy &policy) {
    qRegisterMetaType<ZipSize>();
    return new HttpZipProbe(url, policy);
}

} // namespace vela
