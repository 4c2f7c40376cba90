#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QPair>
#include <QString>
#include <QThread>
#include <QUrl>

namespace vela::test {

class HttpFixtureWorker;

// A small HTTP/1.1 server on 127.0.0.1 (a free port picked by the system) for tests. It runs on its
// own thread, so a test may block the main thread (a nested event loop, a synchronous download)
// while the server answers. Every response closes its connection.
//
//   HttpFixtureServer server;
//   server.setRoute("/a.zip", {.body = bytes});                       // 200 with Content-Length
//   server.setRoute("/cut", {.body = bytes, .mode = Mode::CutAfter, .cutAfter = 100});
//   server.setRootFolder(dir);                                          // other paths: files, or 404
//   server.forceStatus("/b.zip", 500);                                  // wins over routes and files
//   downloader.downloadToFile(server.url("/a.zip"), target);
//   QCOMPARE(server.requests().size(), 1);
//
// Routes and overrides match the path of the request without its query. All methods are
// thread-safe.
class HttpFixtureServer {
public:
    enum class Mode {
        ContentLength, // the body with its Content-Length
        NoLength,      // no length: the body ends when the connection closes
        Chunked,       // Transfer-Encoding: chunked, chunks of chunkSize bytes
        CutAfter,      // the full Content-Length announced, cutAfter bytes sent, then the connection closes
        Stall,         // the full Content-Length announced, cutAfter bytes sent, then silence until stop()
    };

    struct Response {
        int status = 200;
        QByteArray body = {};
        Mode mode = Mode::ContentLength;
        qint64 cutAfter = 0;
        int chunkSize = 1000;
        QList<QPair<QByteArray, QByteArray>> headers = {}; // added after the server's own

        // A bad line, for ContentLength responses of status 200. With an etag the response carries
        // it and honours "Range: bytes=N-", "bytes=N-M" and the last N bytes, "bytes=-N" (with
        // If-Range) by a 206, unless ranges is false; a range from the end of the body on gets a 416
        // with "Content-Range: bytes */<length>", as nginx sends it.
        QByteArray etag = {};
        bool ranges = true;
        qint64 rate = 0;      // body bytes per second; 0: as fast as the socket takes them
        qint64 dropAfter = 0; // every response closes its connection after this many body bytes
        // The next stalls responses fall silent at byte stallAt of the file, for stallMs (-1: until
        // stop()); each stalling response uses one up, one that begins past that byte none.
        int stalls = 0;
        qint64 stallAt = 0;
        int stallMs = -1;
        // A file that changes on the server: every response after the first serves these instead.
        QByteArray laterBody = {};
        QByteArray laterEtag = {};
        // A 206 that starts this many bytes past the offset asked for, as its Content-Range says.
        qint64 rangeShift = 0;
    };

    struct Request {
        QByteArray method;
        QByteArray target; // as sent, query included
        QByteArray path;   // percent-decoded, without the query
        QList<QPair<QByteArray, QByteArray>> headers;
        // The value of the first header of that name (case-insensitive); empty when absent.
        QByteArray header(const QByteArray &name) const;
        bool hasHeader(const QByteArray &name) const;
    };

    HttpFixtureServer();
    ~HttpFixtureServer();
    HttpFixtureServer(const HttpFixtureServer &) = delete;
    HttpFixtureServer &operator=(const HttpFixtureServer &) = delete;

    quint16 port() const { return m_port; }
    // "http://127.0.0.1:<port>" followed by path ("/x.zip"); a base URL ending in "/" for "/".
    QUrl url(const QString &path = QStringLiteral("/")) const;
    QString baseUrl() const; // "http://127.0.0.1:<port>/"

    void setRoute(const QString &path, const Response &response);
    void removeRoute(const QString &path);
    // Paths without a route are served from this folder: 200 with the file, 404 when missing.
    // Without a folder they get 404.
    void setRootFolder(const QString &folder);
    // This path answers status with a short text body (and "Location: /" for a 3xx) whatever its
    // route or file; status 0 removes the override.
    void forceStatus(const QString &path, int status);

    // Body bytes of 2xx responses sent so far, all responses together.
    qint64 bodyBytesSent() const;

    // Everything received so far, oldest first.
    QList<Request> requests() const;
    // Accepted TCP connections, also those that never sent a full request.
    int connectionCount() const;
    void clearRequests();

    // Closes every open connection (ends stalled responses) and stops listening.
    void stop();

    // A port on 127.0.0.1 where nothing listens (bound, then released).
    static quint16 unusedPort();

private:
    friend class HttpFixtureWorker;
    struct Lookup {
        bool found = false;
        Response response;
    };
    Lookup lookup(const QByteArray &path) const;
    bool takeStall(const QByteArray &path);
    void takeChange(const QByteArray &path);
    void countBody(qint64 bytes);
    void record(const Request &request);
    void countConnection();

    mutable QMutex m_mutex;
    QList<QPair<QString, Response>> m_routes;
    QList<QPair<QString, int>> m_forced;
    QString m_root;
    QList<Request> m_requests;
    int m_connections = 0;
    qint64 m_bodyBytes = 0;
    quint16 m_port = 0;
    QThread m_thread;
    HttpFixtureWorker *m_worker = nullptr;
};

} // namespace vela::test
