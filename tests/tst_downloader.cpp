/*
 * Tests file transfers against a small HTTP server in the same process. The network tests set up a
 * route, run a request through a Downloader until its result arrives, then compare the result, the
 * progress steps, the files left in the target folder and often the requests the server saw.
 * Targets frequently hold old content beforehand, so that a failed transfer can be shown to leave
 * them alone. Two tests work below the network, feeding a TDownloadStream or a TransferSink
 * directly; the last one moves the downloader to its own thread.
 */
#include "download/Downloader.h"
#include "download/TDownloadStream.h"
#include "download/TransferSink.h"
#include "platform/Error.h"
#include "platform/Sha256.h"
#include "support/HttpFixtureServer.h"
#include "support/TestFiles.h"
#include "support/Wait.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <memory>
#include <vector>

using vela::Downloader;
using vela::DownloadHandler;
using vela::DownloadRequest;
using vela::DownloadResult;
using vela::DownloadStatus;
using vela::test::downloadAndWait;
using vela::test::HttpFixtureServer;
using Mode = HttpFixtureServer::Mode;

// The test data columns and QFETCH keep their values in QVariant, which can hold these enums once
// they are declared as meta types.
Q_DECLARE_METATYPE(DownloadStatus)
Q_DECLARE_METATYPE(Mode)

namespace {

using vela::test::readFile;
using vela::test::writeFile;

// Put into a target before a transfer. After a failure the file must still hold exactly this.
const QByteArray kOldContent = "the file as it was before\n";

// Bytes that differ from position to position, so a lost or repeated piece shows.
QByteArray pattern(qsizetype size) {
    // The generator starts from the same state at each call, so a shorter pattern equals the
    // beginning of a longer one. Tests that need two different bodies have to shift one of them or
    // take its end.
    QByteArray bytes(size, Qt::Uninitialized);
    // The start value must not be zero: shifts and exclusive-ors of zero give zero again, and the
    // whole body would be the same byte.
    quint32 x = 2463534242u;
    for (int i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = char(x & 0xff);
    }
    return bytes;
}

// Hidden files are included because a temporary file may have a name that starts with a dot, as
// ".t-" does in the sink test. Sorting by name lets callers compare the result with a fixed list.
QStringList entries(const QString &folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// What one transfer left to check: its result and the progress signals in the order they came, as
// pairs of position and announced total.
struct Run {
    DownloadResult result;
    QList<QPair<qint64, qint64>> progress;
    bool hung = false; // the watchdog had to abort it
};

// Connects to the handler's progress inside the callback that downloadAndWait calls with it, so
// the steps are collected while the wait is still going on. The signal handler writes into the
// local run through a reference, so it relies on no progress arriving after this function returns.
Run download(Downloader &downloader, const DownloadRequest &request) {
    Run run;
    run.result = downloadAndWait(
        downloader, request,
        [&](DownloadHandler *handler) {
            QObject::connect(handler, &DownloadHandler::progress, [&](qint64 position, qint64 total) {
                run.progress.append({position, total});
            });
        },
        &run.hung);
    return run;
}

// A plain request for a file, with the limits, digest and retry settings left at their defaults.
Run download(Downloader &downloader, const QUrl &url, const QString &file) {
    DownloadRequest request;
    request.url = url;
    request.localFile = file;
    return download(downloader, request);
}

// Steps strictly forward, ends at the bytes received and always names the same total.
void checkProgress(const Run &run, qint64 total) {
    // Without received bytes there must be no signal at all. This holds for an empty body and also
    // for a 404: its 3000 bytes were sent but are not counted as received.
    if (run.result.bytesReceived == 0) {
        QVERIFY(run.progress.isEmpty());
        return;
    }
    QVERIFY(!run.progress.isEmpty());
    // Starting from 0 with a strict comparison also rules out a first signal at position 0. A
    // failed check returns from this helper only, so the calling test goes on with its own checks.
    qint64 last = 0;
    for (const auto &[position, announced] : run.progress) {
        QVERIFY2(position > last, qPrintable(QStringLiteral("%1 after %2").arg(position).arg(last)));
        QCOMPARE(announced, total);
        last = position;
    }
    QCOMPARE(last, run.result.bytesReceived);
}

// A listening socket whose accept queue is full: the kernel drops further SYNs, so a connect to it
// neither succeeds nor fails until the client gives up.
class BlackHole {
public:
    BlackHole() {
        // Nothing is ever accepted; connections are made until the queue takes no more (its length
        // is the system's: Qt asks for 50).
        m_listener.setMaxPendingConnections(0);
        // A server that does not listen reports port 0, and connectTimeout checks for that before
        // it measures anything.
        if (!m_listener.listen(QHostAddress::LocalHost))
            return;
        // Stops Qt from taking connections out of the system's queue. Otherwise the queue would
        // empty itself as soon as the event loop runs.
        m_listener.pauseAccepting();
        for (int i = 0; i < kMaxFillers; ++i) {
            m_fillers.push_back(std::make_unique<QTcpSocket>());
            m_fillers.back()->connectToHost(QHostAddress::LocalHost, m_listener.serverPort());
            // A local connection succeeds almost at once, so 300 ms without success is taken as
            // the sign that the queue is full. The port is then ready for the test.
            if (!m_fillers.back()->waitForConnected(300))
                return;
        }
        // Closing sets the port back to 0, so the test stops with a clear failure instead of
        // measuring a connection that succeeds.
        m_listener.close(); // the queue never filled up
    }
    quint16 port() const { return m_listener.serverPort(); }

private:
    static constexpr int kMaxFillers = 1000;
    QTcpServer m_listener;
    // The sockets are kept as long as the object lives, so that the queue they fill stays full
    // during the test.
    std::vector<std::unique_ptr<QTcpSocket>> m_fillers;
};

} // namespace

// A file whose every write fails, as on a full disk.
class FullDiskFile : public QFile {
public:
    using QFile::QFile;

protected:
    // Replaces QFile's own writing, so no byte reaches the file or its buffer. The -1 tells the
    // writer that the write failed, and the text set here is what errorString then returns.
    qint64 writeData(const char *, qint64) override {
        setErrorString(QStringLiteral("No space left on device"));
        return -1;
    }
};

class TstDownloader : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void transfer_data();
    void transfer();
    void connectTimeout();
    void unusableTargetThrowsBeforeAnyRequest_data();
    void unusableTargetThrowsBeforeAnyRequest();
    void unsupportedUrlFailsWithoutTraffic_data();
    void unsupportedUrlFailsWithoutTraffic();
    void requestCarriesNoSurprises();
    void bodyIsStoredAsSent();
    void abortFromProgressHandler();
    void failedReplaceLeavesNoTemporaryFile();
    void nestedDownload_data();
    void nestedDownload();
    void digestsAndLimits_data();
    void digestsAndLimits();
    void streamReportsPositionAfterEveryWrite();
    void sink_data();
    void sink();
    void fixtureServesFolderAndOverrides();
    void onAWorkerThread_data();
    void onAWorkerThread();
};

void TstDownloader::transfer_data() {
    QTest::addColumn<int>("httpStatus");
    QTest::addColumn<Mode>("mode");
    QTest::addColumn<int>("bodySize");
    // The mode decides how the response ends: with the announced length, by closing the
    // connection, in chunks, cut off early, or silent after some bytes.
    QTest::addColumn<int>("sentBytes"); // CutAfter and Stall: what the server sends of the body
    QTest::addColumn<QByteArray>("extraHeader");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<int>("abortAfterMs"); // 0: no abort
    QTest::addColumn<bool>("preexisting");
    QTest::addColumn<DownloadStatus>("status");
    QTest::addColumn<QString>("errorText");
    QTest::addColumn<qint64>("total"); // what progress announces

    const QByteArray none;
    const QString noError;
    const int big = 1024 * 1024 + 123; // several pieces
    QTest::newRow("200 with length") << 200 << Mode::ContentLength << big << 0 << none << false << 0 << false
                                     << DownloadStatus::Ok << noError << qint64(big);
    QTest::newRow("200 replaces existing") << 200 << Mode::ContentLength << 5000 << 0 << none << false << 0
                                           << true << DownloadStatus::Ok << noError << qint64(5000);
    // Without a Content-Length the total is unknown, so progress announces -1. The same holds for
    // a chunked response.
    QTest::newRow("200 close-delimited") << 200 << Mode::NoLength << big << 0 << none << false << 0 << false
                                         << DownloadStatus::Ok << noError << qint64(-1);
    QTest::newRow("200 chunked") << 200 << Mode::Chunked << 300000 << 0 << none << false << 0 << true
                                 << DownloadStatus::Ok << noError << qint64(-1);
    QTest::newRow("200 empty") << 200 << Mode::ContentLength << 0 << 0 << none << false << 0 << false
                               << DownloadStatus::Ok << noError << qint64(0);
    QTest::newRow("200 empty close-delimited") << 200 << Mode::NoLength << 0 << 0 << none << false << 0
                                               << true << DownloadStatus::Ok << noError << qint64(-1);
    QTest::newRow("404") << 404 << Mode::ContentLength << 3000 << 0 << none << false << 0 << false
                         << DownloadStatus::HttpError
                         << QStringLiteral("Unexpected response status code: 404") << qint64(3000);
    QTest::newRow("404 keeps existing")
        << 404 << Mode::ContentLength << 3000 << 0 << none << false << 0 << true << DownloadStatus::HttpError
        << QStringLiteral("Unexpected response status code: 404") << qint64(3000);
    // The Location leads to a route that exists on the server. If the redirect were followed, the
    // transfer would succeed with another body and the row would fail.
    QTest::newRow("301 not followed")
        << 301 << Mode::ContentLength << 100 << 0 << QByteArray("Location: /other") << false << 0 << true
        << DownloadStatus::HttpError << QStringLiteral("Unexpected response status code: 301") << qint64(100);
    QTest::newRow("302 not followed")
        << 302 << Mode::ContentLength << 100 << 0 << QByteArray("Location: /other") << false << 0 << false
        << DownloadStatus::HttpError << QStringLiteral("Unexpected response status code: 302") << qint64(100);
    QTest::newRow("401 no credentials")
        << 401 << Mode::ContentLength << 100 << 0 << QByteArray("WWW-Authenticate: Basic realm=\"x\"")
        << false << 0 << false << DownloadStatus::HttpError
        << QStringLiteral("Unexpected response status code: 401") << qint64(100);
    QTest::newRow("500") << 500 << Mode::ContentLength << 100 << 0 << none << false << 0 << true
                         << DownloadStatus::HttpError
                         << QStringLiteral("Unexpected response status code: 500") << qint64(100);
    // The server announces 100000 bytes and closes after 5000. The announced length is what shows
    // that the body is not whole, and the error text carries both figures.
    QTest::newRow("closed mid-body") << 200 << Mode::CutAfter << 100000 << 5000 << none << false << 0 << false
                                     << DownloadStatus::Incomplete
                                     << QStringLiteral(
                                            "The connection was closed after 5000 of 100000 bytes.")
                                     << qint64(100000);
    QTest::newRow("closed mid-body keeps existing")
        << 200 << Mode::CutAfter << 100000 << 5000 << none << false << 0 << true << DownloadStatus::Incomplete
        << QStringLiteral("The connection was closed after 5000 of 100000 bytes.") << qint64(100000);
    QTest::newRow("stall mid-body, aborted")
        << 200 << Mode::Stall << 100000 << 5000 << none << false << 300 << true << DownloadStatus::Aborted
        << QStringLiteral("Operation canceled") << qint64(100000);
    // The headers arrive and no byte of the body does. The abort must end such a transfer as well,
    // with no progress signalled before it.
    QTest::newRow("stall before body, aborted")
        << 200 << Mode::Stall << 100000 << 0 << none << false << 300 << false << DownloadStatus::Aborted
        << QStringLiteral("Operation canceled") << qint64(100000);
    // Outlasts the connect time-out: a connected, silent server is waited for.
    QTest::newRow("long stall is no time-out")
        << 200 << Mode::Stall << 100000 << 10 << none << false << 3500 << false << DownloadStatus::Aborted
        << QStringLiteral("Operation canceled") << qint64(100000);
    QTest::newRow("refused") << 0 << Mode::ContentLength << 0 << 0 << none << true << 0 << true
                             << DownloadStatus::NetworkError << QStringLiteral("Connection refused")
                             << qint64(-1);
}

// Runs one request and checks its result, the target folder, the progress and the server's record.
// The expectations not given in the row are worked out from the mode, the status and the sizes.
void TstDownloader::transfer() {
    QFETCH(int, httpStatus);
    QFETCH(Mode, mode);
    QFETCH(int, bodySize);
    QFETCH(int, sentBytes);
    QFETCH(QByteArray, extraHeader);
    QFETCH(bool, refused);
    QFETCH(int, abortAfterMs);
    QFETCH(bool, preexisting);
    QFETCH(DownloadStatus, status);
    QFETCH(QString, errorText);
    QFETCH(qint64, total);

    HttpFixtureServer server;
    const QByteArray body = pattern(bodySize);
    HttpFixtureServer::Response response{
        .status = httpStatus, .body = body, .mode = mode, .cutAfter = sentBytes};
    if (!extraHeader.isEmpty()) {
        // Splits "Location: /other" into name and value. The colon is at index 8, so the value
        // starts at 10, past the colon and the space after it.
        const qsizetype colon = extraHeader.indexOf(':');
        response.headers.append({extraHeader.left(colon), extraHeader.mid(colon + 2)});
    }
    server.setRoute(QStringLiteral("/pkg/file.zip"), response);
    server.setRoute(QStringLiteral("/other"), {.body = "redirect target"});
    const QUrl url =
        refused
            ? QUrl(QStringLiteral("http://127.0.0.1:%1/pkg/file.zip").arg(HttpFixtureServer::unusedPort()))
            : server.url(QStringLiteral("/pkg/file.zip"));

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString target = dir.filePath(QStringLiteral("file.zip"));
    if (preexisting)
        QVERIFY(writeFile(target, kOldContent));

    Downloader downloader;
    // The timer fires in the event loop that runs while the transfer is waited for. The downloader
    // is its context object, so the call is dropped if the downloader is gone by then.
    if (abortAfterMs > 0)
        QTimer::singleShot(abortAfterMs, &downloader, &Downloader::abort);
    QElapsedTimer clock;
    clock.start();
    const Run run = download(downloader, url, target);
    const DownloadResult &result = run.result;

    QVERIFY(!run.hung);
    QCOMPARE(result.status, status);
    QCOMPARE(result.ok(), status == DownloadStatus::Ok);
    QCOMPARE(result.errorText, errorText);
    QCOMPARE(result.httpStatus, httpStatus);
    // The announced length is reported even when the body was cut off or the status was an error.
    // It is -1 where the server gave none or was not reached.
    QCOMPARE(result.expectedBytes,
             mode == Mode::NoLength || mode == Mode::Chunked || refused ? -1 : bodySize);
    // A whole transfer has received the full body, a broken one with status 200 what the server
    // sent before the break, and an error status nothing. So 404 with a body of 3000 gives 0, and
    // the cut response gives 5000.
    const qint64 received = result.ok() ? bodySize : httpStatus == 200 && !refused ? sentBytes : 0;
    QCOMPARE(result.bytesReceived, received);
    QVERIFY(!downloader.isRunning());
    // The abort has to take effect soon and not wait for the silent server: two seconds are
    // allowed after the moment it is called.
    if (abortAfterMs > 0)
        QVERIFY2(clock.elapsed() < abortAfterMs + 2000, qPrintable(QString::number(clock.elapsed())));

    // The target changes only on success. After a failure an existing file keeps its old bytes,
    // and where there was none, none appears.
    if (result.ok())
        QCOMPARE(readFile(target), body);
    else if (preexisting)
        QCOMPARE(readFile(target), kOldContent);
    else
        QVERIFY(!QFile::exists(target));
    // No temporary file stays behind, whatever the outcome.
    QCOMPARE(entries(dir.path()),
             result.ok() || preexisting ? QStringList{QStringLiteral("file.zip")} : QStringList{});

    checkProgress(run, total);

    // One request, redirects and authentication challenges included. Qt now and then sends a GET
    // again when the response ended with the connection; the file above shows no trace of it.
    const auto requests = server.requests();
    if (refused)
        QVERIFY(requests.isEmpty());
    else if (mode == Mode::NoLength)
        QVERIFY(requests.size() == 1 || requests.size() == 2);
    else
        QCOMPARE(requests.size(), 1);
    // The path is checked for each request, so a followed redirect would also show here, as a
    // request for /other.
    for (const auto &request : requests) {
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.path, QByteArray("/pkg/file.zip"));
    }
}

// Connects to a port where the connection neither succeeds nor fails, so that the downloader's own
// time limit has to end it. The old target must survive and no temporary file may stay.
void TstDownloader::connectTimeout() {
    BlackHole hole;
    QVERIFY(hole.port() != 0);
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("file.zip"));
    QVERIFY(writeFile(target, kOldContent));

    Downloader downloader;
    QElapsedTimer clock;
    clock.start();
    const Run run =
        download(downloader, QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(hole.port())), target);
    const qint64 elapsed = clock.elapsed();

    QCOMPARE(run.result.status, DownloadStatus::NetworkError);
    QCOMPARE(run.result.errorText, QStringLiteral("Connection to 127.0.0.1:%1 timed out.").arg(hole.port()));
    // The bounds fit a limit of about three seconds: the lower one allows for a timer firing
    // slightly early, the upper one for a slow machine.
    QVERIFY2(elapsed >= 2900 && elapsed < 6000, qPrintable(QString::number(elapsed)));
    QVERIFY(run.progress.isEmpty());
    QCOMPARE(readFile(target), kOldContent);
    QCOMPARE(entries(dir.path()), QStringList{QStringLiteral("file.zip")});
}

void TstDownloader::unusableTargetThrowsBeforeAnyRequest_data() {
    QTest::addColumn<QString>("relative"); // to the temporary folder
    QTest::addColumn<QString>("reason");   // empty: the system's own words for a missing folder
    QTest::newRow("missing folder") << QStringLiteral("missing/file.zip") << QString();
    QTest::newRow("target is a folder") << QStringLiteral("folder") << QStringLiteral("Is a directory");
}

// A target that cannot be written is reported by an exception straight from download(), before
// there is a handler or a request. That differs from network errors, which arrive in the result.
void TstDownloader::unusableTargetThrowsBeforeAnyRequest() {
    QFETCH(QString, relative);
    QFETCH(QString, reason);
    HttpFixtureServer server;
    server.setRoute(QStringLiteral("/file.zip"), {.body = "x"});
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));
    const QString target = dir.filePath(relative);
    // The wording for a missing folder depends on the system, so the test opens that folder itself
    // and takes the error text it gets as the expected reason.
    if (reason.isEmpty()) {
        // The file is made in its folder, opened first: Windows names the folder's absence so.
        QFile probe(QFileInfo(target).path());
        QVERIFY(!probe.open(QIODevice::ReadOnly));
        reason = probe.errorString();
    }

    Downloader downloader;
    try {
        downloader.download({server.url(QStringLiteral("/file.zip")), target});
        // Reached only if download() returned normally.
        QFAIL("no exception");
    } catch (const vela::Error &error) {
        QCOMPARE(error.text(), QStringLiteral("Unable to create file \"%1\": %2").arg(target, reason));
    }
    QTest::qWait(50); // time for a request that should not have been sent
    QCOMPARE(server.connectionCount(), 0);
    QVERIFY(!downloader.isRunning());
    // The list shows two things: no temporary file was left, and the missing folder was not
    // created on the way.
    QCOMPARE(entries(dir.path()), QStringList{QStringLiteral("folder")});
    QVERIFY(entries(dir.filePath(QStringLiteral("folder"))).isEmpty());
}

void TstDownloader::unsupportedUrlFailsWithoutTraffic_data() {
    QTest::addColumn<QString>("url");
    QTest::newRow("local file") << QStringLiteral("file:///etc/hostname");
    QTest::newRow("ftp") << QStringLiteral("ftp://127.0.0.1/x");
    QTest::newRow("no host") << QStringLiteral("http:///x");
    QTest::newRow("empty") << QString();
}

// An unusable URL ends as a failed result with status NetworkError and does not throw, unlike an
// unusable target. The target is writable here, so the URL is the one thing that can be wrong.
void TstDownloader::unsupportedUrlFailsWithoutTraffic() {
    QFETCH(QString, url);
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("f"));
    QVERIFY(writeFile(target, kOldContent));
    Downloader downloader;
    const Run run = download(downloader, QUrl(url), target);
    QCOMPARE(run.result.status, DownloadStatus::NetworkError);
    QVERIFY(run.result.errorText.startsWith(QStringLiteral("Invalid URL")));
    QVERIFY(run.progress.isEmpty());
    QCOMPARE(readFile(target), kOldContent);
    QCOMPARE(entries(dir.path()), QStringList{QStringLiteral("f")});
}

// Fetches the same file twice with one downloader and compares the complete set of header names.
// The first response sets a cookie, so the second request would betray a downloader that stores
// cookies.
void TstDownloader::requestCarriesNoSurprises() {
    HttpFixtureServer server;
    server.setRoute(QStringLiteral("/a"), {.body = "a", .headers = {{"Set-Cookie", "session=1; Path=/"}}});
    QTemporaryDir dir;
    Downloader downloader;
    QVERIFY(downloadAndWait(downloader, server.url(QStringLiteral("/a")), dir.filePath(QStringLiteral("1")))
                .ok());
    QVERIFY(downloadAndWait(downloader, server.url(QStringLiteral("/a")), dir.filePath(QStringLiteral("2")))
                .ok());

    const auto requests = server.requests();
    QCOMPARE(requests.size(), 2);
    for (const auto &request : requests) {
        QStringList names;
        for (const auto &header : request.headers)
            names.append(QString::fromLatin1(header.first.toLower()));
        // Sorted because the order of the headers does not matter here. The comparison is with the
        // full list, so an extra header fails the test just as a missing one does.
        names.sort();
        // User-Agent and Accept-Language are added by Qt whatever the request says.
        QCOMPARE(names.join(u','),
                 QStringLiteral("accept-encoding,accept-language,connection,host,user-agent"));
        QCOMPARE(request.header("Host"), QByteArray("127.0.0.1:") + QByteArray::number(server.port()));
        QCOMPARE(request.header("Connection").toLower(), QByteArray("close"));
        // Asking for the plain form by name also keeps Qt from requesting gzip on its own and
        // unpacking the body unseen.
        QCOMPARE(request.header("Accept-Encoding"), QByteArray("identity"));
        QVERIFY(!request.hasHeader("Cookie"));
    }
    // A fresh connection for every file.
    QCOMPARE(server.connectionCount(), 2);
}

void TstDownloader::bodyIsStoredAsSent() {
    // "hello, raw bytes\n", gzipped: a server may send it encoded even when not asked to.
    static const unsigned char gzipped[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03,
                                            0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0xd7, 0x51, 0x28, 0x4a, 0x2c,
                                            0x57, 0x48, 0xaa, 0x2c, 0x49, 0x2d, 0xe6, 0x02, 0x00, 0xe9,
                                            0xed, 0x31, 0x23, 0x11, 0x00, 0x00, 0x00};
    // The length is passed because the data contains zero bytes, at which a construction from a
    // plain C string would stop.
    const QByteArray body(reinterpret_cast<const char *>(gzipped), sizeof gzipped);
    HttpFixtureServer server;
    server.setRoute(QStringLiteral("/f.gz"), {.body = body, .headers = {{"Content-Encoding", "gzip"}}});
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("f.gz"));
    Downloader downloader;
    const Run run = download(downloader, server.url(QStringLiteral("/f.gz")), target);
    QVERIFY2(run.result.ok(), qPrintable(run.result.errorText));
    // The file must hold the compressed bytes although the response says gzip. Unpacking would
    // change both the content and the count checked next.
    QCOMPARE(readFile(target), body);
    QCOMPARE(run.result.bytesReceived, body.size());
}

void TstDownloader::abortFromProgressHandler() {
    HttpFixtureServer server;
    // The body is large and has no announced length, so plenty of it is still to come when the
    // first progress signal stops the transfer.
    server.setRoute(QStringLiteral("/big"), {.body = pattern(4 * 1024 * 1024), .mode = Mode::Chunked});
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("big"));
    QVERIFY(writeFile(target, kOldContent));

    Downloader downloader;
    downloader.abort(); // nothing runs: no effect
    int calls = 0;
    bool runningInHandler = false;
    const DownloadResult result = downloadAndWait(
        downloader, {server.url(QStringLiteral("/big")), target}, [&](DownloadHandler *handler) {
            // The handler pointer is captured by value. It is a parameter of the outer function,
            // which has returned by the time progress arrives, so a reference to it would no
            // longer be valid.
            connect(handler, &DownloadHandler::progress, this, [&, handler] {
                ++calls;
                runningInHandler = downloader.isRunning();
                // Stops the transfer twice, through the handler and through the downloader. The
                // second call must do no harm, and the count of one call shows that no progress
                // follows.
                handler->cancel();
                downloader.abort();
            });
        });
    QCOMPARE(result.status, DownloadStatus::Aborted);
    QCOMPARE(calls, 1);
    QVERIFY(runningInHandler);
    QVERIFY(!downloader.isRunning());
    QCOMPARE(readFile(target), kOldContent);
    QCOMPARE(entries(dir.path()), QStringList{QStringLiteral("big")});
}

void TstDownloader::failedReplaceLeavesNoTemporaryFile() {
    HttpFixtureServer server;
    server.setRoute(QStringLiteral("/f"), {.body = pattern(100000)});
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("f"));
    Downloader downloader;
    // The target turns into a folder while the body arrives, so the final rename cannot replace it.
    const DownloadResult result = downloadAndWait(downloader, {server.url(QStringLiteral("/f")), target},
                                                  [&](DownloadHandler *handler) {
                                                      connect(handler, &DownloadHandler::progress, this, [&] {
                                                          // Progress can come several times for one body.
                                                          // After the first time the folder is there and
                                                          // nothing more is to be done.
                                                          if (QDir(target).exists())
                                                              return;
                                                          // The subfolder makes the target a folder that is
                                                          // not empty, so it cannot be replaced by just
                                                          // removing an empty folder first.
                                                          QDir().mkpath(target + QStringLiteral("/inside"));
                                                      });
                                                  });
    QVERIFY(!result.ok());
    QVERIFY2(result.errorText.startsWith(QStringLiteral("Unable to replace file \"%1\": ").arg(target)),
             qPrintable(result.errorText));
    // The one entry left is the folder the test made. A temporary file that stayed after the
    // failed rename would be a second one.
    QCOMPARE(entries(dir.path()), QStringList{QStringLiteral("f")});
    QVERIFY(QFileInfo(target).isDir());
}

void TstDownloader::nestedDownload_data() {
    QTest::addColumn<bool>("sameDownloader");
    QTest::newRow("another downloader") << false;
    QTest::newRow("the same downloader") << true;
}

// A second transfer started from inside the first one's progress runs beside it; each keeps its own
// file and its own progress.
void TstDownloader::nestedDownload() {
    QFETCH(bool, sameDownloader);
    HttpFixtureServer server;
    const QByteArray outerBody = pattern(2 * 1024 * 1024);
    // The pattern's first byte is dropped, which leaves 716800 bytes. Without the shift the inner
    // body would equal the start of the outer one, and bytes written to the wrong file could go
    // unnoticed.
    const QByteArray innerBody = pattern(700 * 1024 + 1).mid(1);
    // Small chunks spread the outer body over many pieces, so that much of it is still outstanding
    // when the inner transfer starts.
    server.setRoute(QStringLiteral("/outer"), {.body = outerBody, .mode = Mode::Chunked, .chunkSize = 4096});
    server.setRoute(QStringLiteral("/inner"), {.body = innerBody});
    QTemporaryDir dir;
    const QString outerFile = dir.filePath(QStringLiteral("outer"));
    const QString innerFile = dir.filePath(QStringLiteral("inner"));

    Downloader outer;
    Downloader other;
    // Both rows run the same code: the reference names either the outer downloader itself or an
    // independent one.
    Downloader &inner = sameDownloader ? outer : other;
    std::optional<DownloadResult> innerResult;
    bool nestedDone = false;
    QList<qint64> outerTotals;
    const DownloadResult outerResult = downloadAndWait(
        outer, {server.url(QStringLiteral("/outer")), outerFile}, [&](DownloadHandler *handler) {
            connect(handler, &DownloadHandler::progress, this, [&](qint64, qint64 total) {
                outerTotals.append(total);
                if (nestedDone)
                    return;
                // Set before the second download is started, so that another progress signal of
                // the outer transfer cannot start a third one.
                nestedDone = true;
                DownloadHandler *second = inner.download({server.url(QStringLiteral("/inner")), innerFile});
                connect(second, &DownloadHandler::finished, this,
                        [&](const DownloadResult &r) { innerResult = r; });
            });
        });
    // downloadAndWait returns at the end of the outer transfer, and the inner one may still be
    // running then.
    QVERIFY(vela::test::waitUntil([&] { return innerResult.has_value(); }));

    QVERIFY2(innerResult->ok(), qPrintable(innerResult->errorText));
    QVERIFY2(outerResult.ok(), qPrintable(outerResult.errorText));
    QCOMPARE(readFile(innerFile), innerBody);
    QCOMPARE(readFile(outerFile), outerBody);
    QCOMPARE(entries(dir.path()), (QStringList{QStringLiteral("inner"), QStringLiteral("outer")}));
    // The outer response is chunked and announces -1, the inner one has a length. A signal from
    // the inner transfer on the outer handler would bring another total into this list.
    QVERIFY(std::all_of(outerTotals.begin(), outerTotals.end(), [](qint64 t) { return t == -1; }));
    QVERIFY(!outer.isRunning());
    QVERIFY(!inner.isRunning());
}

// The body is hashed as it arrives and bounded as it arrives: a body with another digest or over the
// limit never replaces the target, and a body kept in memory never grows past its limit.
void TstDownloader::digestsAndLimits_data() {
    QTest::addColumn<Mode>("mode");
    QTest::addColumn<int>("bodySize");
    QTest::addColumn<bool>("toMemory");
    QTest::addColumn<QByteArray>("expectedDigest"); // empty: none asked for; "good": the body's own
    QTest::addColumn<qint64>("maxBytes");
    QTest::addColumn<DownloadStatus>("status");

    const QByteArray good = "good";
    // Has the length and the characters of a SHA-256 in hex, so it is refused for its value and
    // not for its form.
    const QByteArray other = QByteArray(64, 'a');
    QTest::newRow("digest matches") << Mode::ContentLength << 700000 << false << good << qint64(-1)
                                    << DownloadStatus::Ok;
    QTest::newRow("digest differs") << Mode::ContentLength << 700000 << false << other << qint64(-1)
                                    << DownloadStatus::ChecksumMismatch;
    QTest::newRow("digest differs, chunked")
        << Mode::Chunked << 300000 << false << other << qint64(-1) << DownloadStatus::ChecksumMismatch;
    QTest::newRow("empty body, digest of nothing")
        << Mode::ContentLength << 0 << false << good << qint64(-1) << DownloadStatus::Ok;
    QTest::newRow("exactly at the limit")
        << Mode::ContentLength << 5000 << false << QByteArray() << qint64(5000) << DownloadStatus::Ok;
    // One byte more than allowed, and the length says so before the body arrives. In the next row
    // no length is given, so the limit can be noticed only while the bytes come in.
    QTest::newRow("announced over the limit")
        << Mode::ContentLength << 5001 << false << QByteArray() << qint64(5000) << DownloadStatus::TooLarge;
    QTest::newRow("unannounced, over the limit")
        << Mode::Chunked << 3000000 << false << QByteArray() << qint64(1000000) << DownloadStatus::TooLarge;
    QTest::newRow("memory") << Mode::ContentLength << 300000 << true << good << qint64(1 << 20)
                            << DownloadStatus::Ok;
    QTest::newRow("memory, unannounced, over the limit")
        << Mode::NoLength << 3000000 << true << QByteArray() << qint64(1 << 20) << DownloadStatus::TooLarge;
}

// The same old target exists in every row, also when the body is kept in memory, so a transfer
// that should not touch the file is shown not to.
void TstDownloader::digestsAndLimits() {
    QFETCH(Mode, mode);
    QFETCH(int, bodySize);
    QFETCH(bool, toMemory);
    QFETCH(QByteArray, expectedDigest);
    QFETCH(qint64, maxBytes);
    QFETCH(DownloadStatus, status);

    HttpFixtureServer server;
    const QByteArray body = pattern(bodySize);
    const QByteArray digest = QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex();
    server.setRoute(QStringLiteral("/f"), {.body = body, .mode = mode});
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("f"));
    QVERIFY(writeFile(target, kOldContent));

    DownloadRequest request;
    request.url = server.url(QStringLiteral("/f"));
    // An empty file name asks for the body in the result instead of in a file.
    request.localFile = toMemory ? QString() : target;
    if (!expectedDigest.isEmpty())
        request.expectedDigest =
            vela::Digest{vela::DigestAlgorithm::Sha256, expectedDigest == "good" ? digest : expectedDigest};
    request.maxBytes = maxBytes;
    Downloader downloader;
    const Run run = download(downloader, request);

    QVERIFY(!run.hung);
    QCOMPARE(run.result.status, status);
    // The digest is reported for a successful transfer even where the request expected none, as in
    // the row exactly at the limit. After a failure it is empty, so it cannot be mistaken for that
    // of a good file.
    QCOMPARE(run.result.digest.hex, run.result.ok() ? digest : QByteArray());
    QCOMPARE(run.result.body, run.result.ok() && toMemory ? body : QByteArray());
    QCOMPARE(readFile(target), run.result.ok() && !toMemory ? body : kOldContent);
    QCOMPARE(entries(dir.path()), QStringList{QStringLiteral("f")});
    if (maxBytes >= 0) {
        // The limit bounds what is counted and signalled too: neither the final count nor a
        // progress step may go past it, even when the server sends more.
        QVERIFY(run.result.bytesReceived <= maxBytes);
        for (const auto &step : run.progress)
            QVERIFY(step.first <= maxBytes);
    }
}

// The end both transports share: what the sink leaves in the target's folder, and the digest, the
// limit and the write failure it reports. The body is larger than the sink lets its worker fall
// behind by, so the feeder has to wait for room.
void TstDownloader::streamReportsPositionAfterEveryWrite() {
    QTemporaryDir dir;
    auto file = std::make_unique<QFile>(dir.filePath(QStringLiteral("s")));
    // The file has to be open before it is handed over; the stream around it is then opened
    // separately.
    QVERIFY(file->open(QIODevice::ReadWrite));
    vela::TDownloadStream stream(std::move(file));
    QVERIFY(stream.open(QIODevice::ReadWrite));
    QSignalSpy spy(&stream, &vela::TDownloadStream::writeStream);
    QCOMPARE(stream.write("abc", 3), 3);
    QCOMPARE(stream.write("defgh", 5), 5);
    QCOMPARE(spy.size(), 2);
    // The signal carries the position after the write, not the number of bytes written: 3 after
    // "abc", then 3 + 5 = 8.
    QCOMPARE(spy.at(0).at(0).toLongLong(), 3);
    QCOMPARE(spy.at(1).at(0).toLongLong(), 8);
    // Without our own buffer the bytes are in the file when the notification comes.
    QCOMPARE(stream.inner().size(), 8);
    // After going back to 2, writing one byte ends at 3 although the file is 8 bytes long. The
    // byte replaces the "c", so the content read back at the end is "abXdefgh".
    QVERIFY(stream.seek(2));
    QCOMPARE(stream.write("X", 1), 1);
    QCOMPARE(spy.last().at(0).toLongLong(), 3);
    QVERIFY(stream.seek(0));
    QCOMPARE(stream.read(8), QByteArray("abXdefgh"));
}

void TstDownloader::sink_data() {
    // Names the scenario. The test compares this word at several points to decide what to prepare,
    // what to break and what to expect.
    QTest::addColumn<QString>("what");
    QTest::addColumn<DownloadStatus>("status");
    QTest::addColumn<QString>("message"); // a part of the error text
    QTest::addColumn<bool>("blake2b");    // the expected digest is a BLAKE2b, else a SHA-256
    // The scenarios that depend on the running hash are repeated for both algorithms. The others
    // run once, with SHA-256.
    for (const bool blake2b : {false, true}) {
        const char *const algorithm = blake2b ? "BLAKE2b" : "SHA-256";
        QTest::addRow("%s: to the target", algorithm)
            << QStringLiteral("file") << DownloadStatus::Ok << QString() << blake2b;
        QTest::addRow("%s: resumed, the file's bytes hashed first", algorithm)
            << QStringLiteral("resumed") << DownloadStatus::Ok << QString() << blake2b;
        QTest::addRow("%s: started over midway", algorithm)
            << QStringLiteral("restarted") << DownloadStatus::Ok << QString() << blake2b;
        QTest::addRow("%s: digest differs", algorithm)
            << QStringLiteral("digest") << DownloadStatus::ChecksumMismatch
            << QStringLiteral("%1 mismatch").arg(QLatin1String(algorithm)) << blake2b;
    }
    QTest::newRow("into memory") << QStringLiteral("memory") << DownloadStatus::Ok << QString() << false;
    QTest::newRow("a byte past the limit")
        << QStringLiteral("limit") << DownloadStatus::TooLarge << QStringLiteral("larger than") << false;
    QTest::newRow("a write fails") << QStringLiteral("full") << DownloadStatus::NetworkError
                                   << QStringLiteral("Unable to write file") << false;
    // The system's own full disk, where it has one to offer: said in words, with the figures.
    if (QFileInfo::exists(QStringLiteral("/dev/full")))
        QTest::newRow("no room on the disk")
            << QStringLiteral("device full") << DownloadStatus::NetworkError
            << QStringLiteral(
                   "Nema mesta na disku za datoteku \"%1\": potrebno je još 20.0 MB, a slobodno je ")
            << false;
    // The whole body is written here, yet the transfer reports itself incomplete and the caller
    // asks for the partial file to be kept for resuming.
    QTest::newRow("kept for a later try")
        << QStringLiteral("kept") << DownloadStatus::Incomplete << QString() << false;
}

// Plays the part of a transport: prepares the temporary file, hands it to the sink, feeds the body
// while there is room, waits until the worker has written it and then completes. Each scenario
// disturbs one of these steps.
void TstDownloader::sink() {
    QFETCH(QString, what);
    QFETCH(DownloadStatus, status);
    QFETCH(QString, message);
    QFETCH(bool, blake2b);
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("f"));
    QVERIFY(writeFile(target, kOldContent));
    const QByteArray body = pattern(20 * 1024 * 1024 + 3);
    const auto digestOf = [&](const QByteArray &bytes) {
        return blake2b ? vela::test::blake2bDigest(bytes) : vela::test::sha256Digest(bytes);
    };
    // The resumed case starts with 1000001 bytes already on disk, a number that does not fall on
    // the border of a 256 KiB piece.
    const qint64 start = what == QLatin1String("resumed") ? 1000 * 1000 + 1 : 0;

    DownloadRequest request({}, what == QLatin1String("memory") ? QString() : target);
    request.expectedDigest = digestOf(what == QLatin1String("digest") ? "other" : body);
    // The limit equals the body's size, so the whole body fits and a single further byte does not.
    request.maxBytes = body.size();
    std::shared_ptr<const vela::fs::Handle> folder;
    QByteArray name;
    std::unique_ptr<QFile> file;
    if (!request.localFile.isEmpty()) {
        folder = vela::targetFolderOf(request);
        // Creates the temporary file in the target's own folder, so that it can take the target's
        // place by a rename. The name it was given comes back in name.
        file = vela::createFileBeside(*folder, target, QLatin1StringView(".t-"), &name);
        QCOMPARE(file->write(body.left(start)), start);
        if (what == QLatin1String("full")) {
            // The object that writes is exchanged, but the temporary file under that name stays in
            // the folder. The sink still has a real file to remove after the failure, and the
            // check of the entries shows that it does.
            file = std::make_unique<FullDiskFile>(dir.filePath(QString::fromUtf8(name)));
            QVERIFY(file->open(QIODevice::ReadWrite));
        } else if (what == QLatin1String("device full")) {
            file = std::make_unique<QFile>(QStringLiteral("/dev/full"));
            // Unbuffered, so that the device's refusal comes with the write itself and not at a
            // later flush.
            QVERIFY(file->open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        }
    }
    vela::TransferSink sink(request, folder, name, std::move(file), start);
    // The spies are set up before the sink is asked to do anything, so that a signal cannot come
    // before somebody listens.
    QSignalSpy hashed(&sink, &vela::TransferSink::existingHashed);
    QSignalSpy room(&sink, &vela::TransferSink::roomAgain);
    QSignalSpy drained(&sink, &vela::TransferSink::drained);
    if (start > 0) {
        // The expected digest covers the whole file, so the bytes already there have to be hashed
        // before new ones are added after them.
        sink.hashExisting(start);
        QVERIFY(hashed.wait(10000));
        QCOMPARE(hashed.first().first().toBool(), true);
    }
    if (what == QLatin1String("restarted")) {
        // These bytes come from the end of a pattern and differ from the body's start. If restart
        // left some of them in the file or in the hash, the later comparison would show it.
        QVERIFY(sink.add(pattern(300000).right(100000)));
        sink.restart();
        QCOMPARE(sink.size(), 0);
    }
    bool waited = false;
    // Begins at the sink's own size, which is 0 for a fresh or restarted file and 1000001 for the
    // resumed one, so a resumed body is not fed twice.
    for (qint64 at = sink.size(); at < body.size();) {
        // The sink limits how much may wait for its worker. The feeder stops here until roomAgain
        // arrives and then asks again before adding.
        if (!sink.hasRoom()) {
            waited = true;
            QVERIFY(room.wait(10000));
            continue;
        }
        // Not copied, so that the feeder surely outruns the worker.
        const auto piece =
            QByteArray::fromRawData(body.constData() + at, std::min<qint64>(256 * 1024, body.size() - at));
        QVERIFY(sink.add(piece));
        at += piece.size();
    }
    // Proves that the feeder really met the limit. With a smaller body the waiting would go
    // untested.
    QVERIFY(waited);
    QCOMPARE(sink.size(), body.size());
    // A byte past maxBytes is refused and the size stays the same. The refusal alone does not fail
    // the transfer: the successful rows pass through here as well.
    QCOMPARE(sink.add(QByteArray("x")), false);
    QCOMPARE(sink.size(), body.size());
    // The worker may still be behind after the last add. Whether a write failed and how much was
    // written is settled once drained has come.
    sink.whenDrained();
    QVERIFY(drained.wait(10000));
    QCOMPARE(sink.writeFailed(), what.endsWith(QLatin1String("full")));

    DownloadResult result;
    // The transport's view of the outcome, which complete may turn into a failure. In the digest
    // scenario it goes in as Ok and comes out as ChecksumMismatch.
    result.status = what == QLatin1String("kept") ? DownloadStatus::Incomplete : DownloadStatus::Ok;
    result.expectedBytes = body.size(); // as the transfer announced it
    if (what == QLatin1String("limit"))
        sink.failTooLarge(result);
    // The callback decides whether the partial file may stay, and the return value says whether it
    // did. In the other failures the callback answers no and the temporary file is removed.
    const bool kept =
        sink.complete(result, [&](const DownloadResult &) { return what == QLatin1String("kept"); });
    // Only one message has a place for the target's path. Calling arg on a text without such a
    // place would make Qt print a warning.
    QCOMPARE(result.status, status);
    QVERIFY2(result.errorText.contains(message.contains(QLatin1String("%1")) ? message.arg(target) : message),
             qPrintable(result.errorText));
    QCOMPARE(kept, what == QLatin1String("kept"));
    // Set by the system's own full disk only. The artificial file fails with similar words, but
    // words alone must not count as a lack of room.
    QCOMPARE(result.noRoom, what == QLatin1String("device full"));
    if (result.ok()) {
        QCOMPARE(result.digest, digestOf(body));
        QCOMPARE(result.body, what == QLatin1String("memory") ? body : QByteArray());
        QCOMPARE(readFile(target), what == QLatin1String("memory") ? kOldContent : body);
        QCOMPARE(entries(dir.path()), QStringList{QStringLiteral("f")});
        return;
    }
    QCOMPARE(result.digest.hex, QByteArray());
    QCOMPARE(readFile(target), kOldContent);
    // The kept file holds the complete body under its temporary name, and the old target is
    // untouched beside it, hence two entries.
    if (kept) {
        QCOMPARE(sink.written(), body.size());
        QCOMPARE(readFile(dir.filePath(QString::fromUtf8(name))), body);
        QCOMPARE(entries(dir.path()).size(), 2);
    } else {
        QCOMPARE(entries(dir.path()), QStringList{QStringLiteral("f")});
    }
}

// Checks the test server itself, since the other tests trust its answers: files from a folder,
// routes that come and go, a forced status and the record of requests.
void TstDownloader::fixtureServesFolderAndOverrides() {
    QTemporaryDir top;
    const QString root = top.filePath(QStringLiteral("www"));
    QVERIFY(QDir().mkpath(root + QStringLiteral("/sub")));
    QVERIFY(writeFile(root + QStringLiteral("/sub/a b.zip"), "folder file"));
    HttpFixtureServer server;
    server.setRootFolder(root);
    server.setRoute(QStringLiteral("/sub/a b.zip"), {.body = "route"});
    // With the route removed the same path is served from the folder again, so the first download
    // must bring "folder file" and not "route".
    server.removeRoute(QStringLiteral("/sub/a b.zip"));
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("t"));
    Downloader downloader;
    // The URL has the space escaped, while routes and forced statuses are named by the decoded
    // path.
    const QUrl file = server.url(QStringLiteral("/sub/a%20b.zip"));

    QVERIFY(downloadAndWait(downloader, file, target).ok());
    QCOMPARE(readFile(target), QByteArray("folder file"));
    QCOMPARE(downloadAndWait(downloader, server.url(QStringLiteral("/sub/missing.zip")), target).httpStatus,
             404);
    server.forceStatus(QStringLiteral("/sub/a b.zip"), 500);
    QCOMPARE(downloadAndWait(downloader, file, target).httpStatus, 500);
    // A status of 0 takes the forced one away, and the file is served as before.
    server.forceStatus(QStringLiteral("/sub/a b.zip"), 0);
    QVERIFY(downloadAndWait(downloader, file, target).ok());

    const auto requests = server.requests();
    QCOMPARE(requests.size(), 4);
    QCOMPARE(requests.first().target, QByteArray("/sub/a%20b.zip"));
    QCOMPARE(requests.first().path, QByteArray("/sub/a b.zip"));
    server.clearRequests();
    QVERIFY(server.requests().isEmpty());
    // Clearing the requests also sets the count of connections back to 0.
    QCOMPARE(server.connectionCount(), 0);
}

void TstDownloader::onAWorkerThread_data() {
    QTest::addColumn<qint64>("dropAfter"); // every response closes after this many bytes; 0: never
    QTest::addColumn<int>("stalls");       // responses that fall silent half-way, until the stall limit
    QTest::addColumn<int>("attempts");     // what it takes
    QTest::newRow("whole at once") << qint64(0) << 0 << 1;
    // The body has 600000 bytes and each response ends after 200000. Resuming at 200000 and again
    // at 400000 makes three attempts.
    QTest::newRow("dropped, resumed") << qint64(200000) << 0 << 3;
    // The first response falls silent half-way, at 300000 bytes. The second attempt brings the
    // rest.
    QTest::newRow("stalled, resumed") << qint64(0) << 1 << 2;
}

namespace {

// Qt's word on an object used from a thread it does not belong to, which it only warns about.
std::atomic<int> g_threadWarnings = 0;
QtMessageHandler g_nextHandler = nullptr;

void countThreadWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    if (message.contains(QLatin1String("different thread")))
        ++g_threadWarnings;
    // Passes each message on to the handler that was there before, so that the test's log stays
    // complete.
    g_nextHandler(type, context, message);
}

} // namespace

// A downloader moved to a thread of its own, as the install session's is, runs its transfers there
// (requests, time limits, retries and all) and its signals reach the window's thread queued.
void TstDownloader::onAWorkerThread() {
    QFETCH(qint64, dropAfter);
    QFETCH(int, stalls);
    QFETCH(int, attempts);
    const QByteArray body = vela::test::noise(600000, 3);
    HttpFixtureServer server;
    // The ETag names the version of the file, so that a resumed request can make sure the rest
    // belongs to the bytes it already has.
    server.setRoute(QStringLiteral("/big.zip"), {.body = body,
                                                 .etag = "\"v1\"",
                                                 .dropAfter = dropAfter,
                                                 .stalls = stalls,
                                                 .stallAt = body.size() / 2});
    QTemporaryDir dir;
    DownloadRequest request(server.url(QStringLiteral("/big.zip")), dir.filePath(QStringLiteral("big.zip")));
    request.resumable = true;
    request.policy.attempts = 5;
    // Short, so that the row with the silent response does not have to wait long for its second
    // attempt.
    request.policy.stallMs = 300;

    g_threadWarnings = 0;
    // Installed before the worker starts, so the earlier handler is already stored when the first
    // message from that thread can arrive.
    g_nextHandler = qInstallMessageHandler(countThreadWarnings);
    QThread worker;
    worker.start();
    // Created without a parent, because Qt does not move an object that has one to another thread.
    // It is deleted by hand further down.
    auto *downloader = new Downloader;
    downloader->moveToThread(&worker);
    QObject here; // on this thread: what the transfer says arrives through it
    std::optional<DownloadResult> result;
    int retries = 0;
    qint64 lastPosition = -1;
    std::atomic<bool> emittedElsewhere = true; // every signal came from the worker
    // Runs the function in the downloader's thread, where download() has to be called. The locals
    // it uses by reference stay valid because this function does not return before the worker has
    // stopped.
    QMetaObject::invokeMethod(downloader, [&, downloader] {
        DownloadHandler *handler = downloader->download(request);
        auto fromWorker = [&] {
            if (QThread::currentThread() != &worker)
                emittedElsewhere = false;
        };
        // A direct connection runs the check on the thread that emits the signal, so
        // currentThread() tells where the signal came from. A queued one would hide that.
        connect(handler, &DownloadHandler::progress, handler, fromWorker, Qt::DirectConnection);
        connect(handler, &DownloadHandler::retrying, handler, fromWorker, Qt::DirectConnection);
        connect(handler, &DownloadHandler::finished, handler, fromWorker, Qt::DirectConnection);
        // The receiver belongs to this thread, so Qt queues these calls over to it. That is why
        // the position, the retries and the result can be plain variables without a lock.
        connect(handler, &DownloadHandler::progress, &here,
                [&](qint64 position) { lastPosition = position; });
        connect(handler, &DownloadHandler::retrying, &here, [&] { ++retries; });
        connect(handler, &DownloadHandler::finished, &here, [&](const DownloadResult &r) { result = r; });
    });
    // The answer is stored and checked later. A QVERIFY failing here would return at once and
    // destroy a QThread that is still running, which ends the program.
    const bool ended = vela::test::waitUntil([&] { return result.has_value(); }, 20000);
    // The downloader is deleted on its own thread, and the blocking call waits until that is done.
    // The worker's event loop must still run for this, so quit comes afterwards.
    QMetaObject::invokeMethod(
        downloader, [downloader] { delete downloader; }, Qt::BlockingQueuedConnection);
    worker.quit();
    worker.wait();
    // Restored before the checks, because a failed check leaves the function and the counting
    // handler would stay installed.
    qInstallMessageHandler(g_nextHandler);

    QCOMPARE(g_threadWarnings.load(), 0);
    QVERIFY(ended);
    QVERIFY2(result->ok(), qPrintable(result->errorText));
    QCOMPARE(result->attempts, attempts);
    // The first attempt is not a retry, so three attempts give two signals.
    QCOMPARE(retries, attempts - 1);
    QCOMPARE(lastPosition, qint64(body.size()));
    QVERIFY(emittedElsewhere);
    QCOMPARE(readFile(request.localFile), body);
    QCOMPARE(entries(dir.path()), QStringList{QStringLiteral("big.zip")});
}

// Creates an application object without a GUI, which is enough for the event loop that the sockets
// and timers need. The moc output is included after it because the test class is declared in this
// source file.
QTEST_GUILESS_MAIN(TstDownloader)

#include "tst_downloader.moc"
