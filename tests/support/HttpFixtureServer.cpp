/*
 * Answers HTTP requests on the loopback address from a thread of its own, with responses the test
 * has set, so the test's thread may block while it fetches. The server object holds routes, forced
 * statuses, the request log and the counters behind one mutex; the worker lives on the server
 * thread and owns the sockets. A connection passes through accept(), readRequest() and respond(),
 * carries one request and is then closed, unless a stall keeps it open. Bodies with a pace, a
 * drop, a stall or an ETag are sent piece by piece from a timer in sendPaced().
 */
#include "support/HttpFixtureServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutexLocker>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <utility>

namespace vela::test {

namespace {

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 206:
        return "Partial Content";
    case 404:
        return "Not Found";
    case 416:
        return "Requested Range Not Satisfiable";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

// HTTP header names do not depend on case, so "range" and "Range" are the same header.
bool sameName(const QByteArray &a, const QByteArray &b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

} // namespace

// Its sockets and timers are created and used on the server thread. It reaches shared state only
// through methods of m_owner that lock the mutex, so it needs no lock of its own.
class HttpFixtureWorker : public QObject {
    Q_OBJECT
public:
    explicit HttpFixtureWorker(HttpFixtureServer *owner) : m_owner(owner) {}

    // Creates the QTcpServer here and not in the constructor, which runs on the test's thread.
    // Port 0 lets the system pick a free one; the result is 0 when listening fails.
    quint16 listen() {
        m_server = new QTcpServer(this);
        connect(m_server, &QTcpServer::newConnection, this, &HttpFixtureWorker::accept);
        return m_server->listen(QHostAddress::LocalHost, 0) ? m_server->serverPort() : 0;
    }

    void stop() {
        if (m_server)
            m_server->close();
        // keys() is a copy, needed because abort() can emit disconnected, whose handler removes
        // the socket from m_pending.
        const auto sockets = m_pending.keys();
        for (QTcpSocket *socket : sockets)
            socket->abort();
        // Sockets whose response is under way are no longer in m_pending; they are found as
        // children of the QTcpServer, which findChildren() searches too.
        const auto children = findChildren<QTcpSocket *>();
        for (QTcpSocket *socket : children)
            socket->abort();
    }

private:
    void accept() {
        // One newConnection signal may stand for several connections, so the queue is emptied.
        while (QTcpSocket *socket = m_server->nextPendingConnection()) {
            m_owner->countConnection();
            // The empty buffer marks a socket whose request head is still being read.
            m_pending.insert(socket, {});
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readRequest(socket); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                m_pending.remove(socket);
                // Deferred because this runs inside a signal of the socket itself. A timer of
                // sendPaced() is the socket's child and goes with it.
                socket->deleteLater();
            });
        }
    }

    void readRequest(QTcpSocket *socket) {
        auto it = m_pending.find(socket);
        if (it == m_pending.end()) {
            socket->readAll(); // a response is under way; ignore what follows
            return;
        }
        // The head may arrive in several pieces, so they are gathered until the blank line that
        // ends it.
        it->append(socket->readAll());
        const qsizetype end = it->indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QByteArray head = it->left(end);
        // From here on a response is under way and further bytes are discarded. head is a copy and
        // outlives the erased buffer.
        m_pending.erase(it);

        const QList<QByteArray> lines = head.split('\n');
        HttpFixtureServer::Request request;
        // value() yields empty parts for a malformed request line, where at() would fail on the
        // missing ones.
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        const qsizetype query = request.target.indexOf('?');
        // The query is cut off before decoding, so an encoded question mark stays in the path:
        // "/a%20b?x=1" becomes "/a b".
        request.path =
            QByteArray::fromPercentEncoding(query < 0 ? request.target : request.target.left(query));
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon > 0)
                request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
        // Recorded before the answer goes out, so a test that has its response finds the request
        // in requests().
        m_owner->record(request);
        respond(socket, request);
    }

    // A range that starts at or past the end, answered as nginx does: 416 with the file's length in
    // Content-Range, a page of its own for a body, and no ETag or Last-Modified.
    void unsatisfiable(QTcpSocket *socket, qint64 total) {
        const QByteArray page =
            "<html>\r\n<head><title>416 Requested Range Not Satisfiable</title></head>\r\n"
            "<body>\r\n<center><h1>416 Requested Range Not Satisfiable</h1></center>\r\n"
            "</body>\r\n</html>\r\n";
        QByteArray out = "HTTP/1.1 416 Requested Range Not Satisfiable\r\n";
        out += "Connection: close\r\n";
        out += "Content-Type: text/html\r\n";
        out += "Content-Length: " + QByteArray::number(page.size()) + "\r\n";
        out += "Content-Range: bytes */" + QByteArray::number(total) + "\r\n\r\n";
        socket->write(out + page);
        socket->disconnectFromHost();
    }

    // Sends a 200 or 206 body at the response's pace, with its drops and stalls.
    void sendPaced(QTcpSocket *socket, const HttpFixtureServer::Request &request,
                   const HttpFixtureServer::Response &r) {
        const bool head = request.method == "HEAD";
        const qint64 total = r.body.size();
        qint64 start = 0;
        qint64 end = total; // past the last byte sent
        bool partial = false;
        const QByteArray range = request.header("Range");
        const QByteArray ifRange = request.header("If-Range");
        // Ranges need an ETag and the ranges switch. An If-Range that names another ETag gets the
        // whole body with 200, so a client does not join pieces of two versions.
        if (!r.etag.isEmpty() && r.ranges && range.startsWith("bytes=") &&
            (ifRange.isEmpty() || ifRange == '"' + r.etag + '"')) {
            // "N-", "N-M" or the last N bytes, "-N"; one that does not fit the file gets all of it.
            const QList<QByteArray> bounds = range.mid(6).split('-');
            bool firstOk = false;
            bool lastOk = false;
            // With 1000 bytes, "-300" sends 700 to 999, "200-499" sends 200 to 499, "200-" sends
            // 200 to 999 and "1000-" gets 416. A range that starts at 0 gets the whole body with
            // 200.
            const qint64 first = bounds.value(0).toLongLong(&firstOk);
            const qint64 last = bounds.value(1).toLongLong(&lastOk);
            if (bounds.size() == 2 && bounds.at(0).isEmpty() && lastOk && last > 0) {
                start = std::max<qint64>(0, total - last);
                partial = true;
            } else if (bounds.size() == 2 && firstOk && first > 0 && first < total) {
                // rangeShift makes the answer start elsewhere than asked, at most at the last
                // byte: 200 with a shift of 10 starts at 210, and Content-Range says so.
                start = std::min<qint64>(first + r.rangeShift, total - 1);
                if (lastOk && last >= first && last < total - 1)
                    end = last + 1;
                partial = true;
            } else if (bounds.size() == 2 && firstOk && first >= total) {
                unsatisfiable(socket, total);
                return;
            }
        }
        QByteArray out = partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
        out += "Connection: close\r\n";
        // Names the full length even when dropAfter will cut the body, which is how the client can
        // tell that bytes are missing.
        out += "Content-Length: " + QByteArray::number(end - start) + "\r\n";
        if (!r.etag.isEmpty())
            out += "ETag: \"" + r.etag + "\"\r\n";
        if (partial)
            out += "Content-Range: bytes " + QByteArray::number(start) + '-' + QByteArray::number(end - 1) +
                   '/' + QByteArray::number(total) + "\r\n";
        if (!r.etag.isEmpty() && r.ranges)
            out += "Accept-Ranges: bytes\r\n";
        for (const auto &[name, value] : r.headers)
            out += name + ": " + value + "\r\n";
        out += "\r\n";
        socket->write(out);
        // A HEAD request ends here, before a stall is taken or body bytes are counted.
        if (head) {
            socket->disconnectFromHost();
            return;
        }
        // A response that begins past the stall point never gets to it.
        const bool stalls = r.stalls > 0 && start <= r.stallAt && m_owner->takeStall(request.path);
        // position counts from the start of the body, sent from the start of this response:
        // resumed at 600 with dropAfter 100, it stops at position 700.
        struct Pace {
            qint64 position;
            qint64 sent = 0;
            bool stalled = false;
        };
        // Shared because the callbacks run after this function has returned and each lambda holds
        // only copies of what it captures.
        auto pace = std::make_shared<Pace>(Pace{start});
        auto *timer = new QTimer(socket);
        static constexpr int kTickMs = 5;
        // Stops the timer once per response. With a negative stallMs nothing starts it again, and
        // the connection stays open until the client or stop() ends it.
        auto stall = [=] {
            pace->stalled = true;
            timer->stop();
            if (r.stallMs >= 0)
                QTimer::singleShot(r.stallMs, timer, [timer] { timer->start(kTickMs); });
        };
        QObject::connect(timer, &QTimer::timeout, socket, [=, this] {
            if (socket->state() != QAbstractSocket::ConnectedState) {
                timer->stop();
                return;
            }
            if (stalls && !pace->stalled && pace->position >= r.stallAt)
                return stall(); // a response that begins at the stall point
            // Skips a beat while a slow client leaves over 256 KiB unsent, so the body does not
            // pile up in the socket's buffer.
            if (socket->bytesToWrite() > 256 * 1024)
                return;
            // A rate of 100000 bytes a second gives 500 bytes a beat. Rates under 200 would round
            // down to 0 and never finish, hence at least 1; without a rate a beat sends up to 1
            // MiB.
            qint64 budget = r.rate > 0 ? std::max<qint64>(1, r.rate * kTickMs / 1000) : 1024 * 1024;
            if (r.dropAfter > 0)
                budget = std::min(budget, r.dropAfter - pace->sent);
            // Cuts the piece to end exactly at the stall point: at position 800 with stallAt 1000,
            // a budget of 500 becomes 200.
            if (stalls && !pace->stalled && pace->position < r.stallAt)
                budget = std::min(budget, r.stallAt - pace->position);
            budget = std::min(budget, end - pace->position);
            if (budget > 0) {
                socket->write(r.body.constData() + pace->position, budget);
                pace->position += budget;
                pace->sent += budget;
                m_owner->countBody(budget);
            }
            // The end is tested first, so a dropAfter equal to the bytes to send is an ordinary
            // finish; an empty body also ends here on its first beat.
            if (pace->position >= end) {
                timer->stop();
                socket->disconnectFromHost();
            } else if (r.dropAfter > 0 && pace->sent >= r.dropAfter) {
                timer->stop();
                socket->flush();
                socket->disconnectFromHost();
            } else if (stalls && !pace->stalled && pace->position >= r.stallAt) {
                stall();
            }
        });
        timer->start(kTickMs);
    }

    void respond(QTcpSocket *socket, const HttpFixtureServer::Request &request) {
        using Mode = HttpFixtureServer::Mode;
        const HttpFixtureServer::Response r = m_owner->lookup(request.path).response;
        // r is already a copy, so this request still gets the old version and the next one the
        // new.
        if (!r.laterEtag.isEmpty())
            m_owner->takeChange(request.path);
        const bool head = request.method == "HEAD";
        // Everything else, including other statuses and modes, goes out in a single write below.
        if (r.status == 200 && r.mode == Mode::ContentLength &&
            (!r.etag.isEmpty() || r.rate > 0 || r.dropAfter > 0 || r.stalls > 0)) {
            sendPaced(socket, request, r);
            return;
        }

        QByteArray out = "HTTP/1.1 " + QByteArray::number(r.status) + ' ' + reasonPhrase(r.status) + "\r\n";
        out += "Connection: close\r\n";
        // NoLength sends neither header, so only the closing of the connection ends the body.
        if (r.mode == Mode::Chunked)
            out += "Transfer-Encoding: chunked\r\n";
        else if (r.mode != Mode::NoLength)
            out += "Content-Length: " + QByteArray::number(r.body.size()) + "\r\n";
        for (const auto &[name, value] : r.headers)
            out += name + ": " + value + "\r\n";
        out += "\r\n";

        if (!head) {
            switch (r.mode) {
            case Mode::ContentLength:
            case Mode::NoLength:
                out += r.body;
                break;
            case Mode::Chunked:
                // Ten bytes with a chunkSize of 4 go out as chunks of 4, 4 and 2, sizes in
                // hexadecimal, ended by the chunk of size 0. chunkSize must be above 0 for the
                // loop to advance.
                for (qsizetype at = 0; at < r.body.size(); at += r.chunkSize) {
                    const QByteArray chunk = r.body.mid(at, r.chunkSize);
                    out += QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n";
                }
                out += "0\r\n\r\n";
                break;
            case Mode::CutAfter:
            case Mode::Stall:
                // Content-Length has promised the whole body. CutAfter then closes the connection,
                // while Stall leaves it open with the rest missing.
                out += r.body.left(r.cutAfter);
                break;
            }
        }
        // Counted before the write, so the count is there once the client has the body. Error and
        // redirect pages do not count.
        if (!head && r.status / 100 == 2)
            m_owner->countBody(r.mode == Mode::CutAfter || r.mode == Mode::Stall
                                   ? std::min<qint64>(r.cutAfter, r.body.size())
                                   : r.body.size());
        socket->write(out);
        if (r.mode != Mode::Stall || head)
            socket->disconnectFromHost(); // after the data is flushed
    }

    HttpFixtureServer *m_owner;
    QTcpServer *m_server = nullptr;
    QHash<QTcpSocket *, QByteArray> m_pending; // sockets still sending their request head
};

// Gives the first match; an absent header and an empty one both yield an empty value, which
// hasHeader() tells apart.
QByteArray HttpFixtureServer::Request::header(const QByteArray &name) const {
    for (const auto &[key, value] : headers)
        if (sameName(key, name))
            return value;
    return {};
}

bool HttpFixtureServer::Request::hasHeader(const QByteArray &name) const {
    for (const auto &header : headers)
        if (sameName(header.first, name))
            return true;
    return false;
}

HttpFixtureServer::HttpFixtureServer() {
    // The worker gets no QObject parent, because moveToThread() refuses an object that has one.
    m_worker = new HttpFixtureWorker(this);
    m_worker->moveToThread(&m_thread);
    // Deferred deletions are still carried out as the thread finishes, so the worker and its
    // sockets are destroyed on their own thread.
    QObject::connect(&m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread.setObjectName(QStringLiteral("HttpFixtureServer"));
    m_thread.start();
    // Waits until the worker listens, so m_port is set before a test can ask for a URL.
    QMetaObject::invokeMethod(
        m_worker, [this] { return m_worker->listen(); }, Qt::BlockingQueuedConnection, &m_port);
    Q_ASSERT(m_port != 0);
}

// The connections are closed while the event loop still runs. wait() then keeps the mutex and the
// routes alive until the worker can no longer use them.
HttpFixtureServer::~HttpFixtureServer() {
    stop();
    m_thread.quit();
    m_thread.wait();
}

QUrl HttpFixtureServer::url(const QString &path) const {
    // path must begin with a slash. It is filled in last, so that an escape such as "%20" in it is
    // not taken for a place marker.
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path));
}

QString HttpFixtureServer::baseUrl() const {
    return QStringLiteral("http://127.0.0.1:%1/").arg(m_port);
}

// Keeps one entry per path. Replacing it also renews the number of stalls and any later version; a
// response under way keeps its own copy.
void HttpFixtureServer::setRoute(const QString &path, const Response &response) {
    QMutexLocker lock(&m_mutex);
    for (auto &route : m_routes) {
        if (route.first == path) {
            route.second = response;
            return;
        }
    }
    m_routes.append({path, response});
}

void HttpFixtureServer::removeRoute(const QString &path) {
    QMutexLocker lock(&m_mutex);
    m_routes.erase(std::remove_if(m_routes.begin(), m_routes.end(),
                                  [&](const auto &route) { return route.first == path; }),
                   m_routes.end());
}

void HttpFixtureServer::setRootFolder(const QString &folder) {
    QMutexLocker lock(&m_mutex);
    m_root = folder;
}

// Status 0 lifts the force, and the route or file behind it answers again.
void HttpFixtureServer::forceStatus(const QString &path, int status) {
    QMutexLocker lock(&m_mutex);
    m_forced.erase(std::remove_if(m_forced.begin(), m_forced.end(),
                                  [&](const auto &forced) { return forced.first == path; }),
                   m_forced.end());
    if (status != 0)
        m_forced.append({path, status});
}

qint64 HttpFixtureServer::bodyBytesSent() const {
    QMutexLocker lock(&m_mutex);
    return m_bodyBytes;
}

void HttpFixtureServer::countBody(qint64 bytes) {
    QMutexLocker lock(&m_mutex);
    m_bodyBytes += bytes;
}

// Uses up one of the route's stalls. The count is checked again under the lock, since the caller's
// copy of the response may be out of date.
bool HttpFixtureServer::takeStall(const QByteArray &rawPath) {
    const QString path = QString::fromUtf8(rawPath);
    QMutexLocker lock(&m_mutex);
    for (auto &[routePath, response] : m_routes) {
        if (routePath == path && response.stalls > 0) {
            --response.stalls;
            return true;
        }
    }
    return false;
}

void HttpFixtureServer::takeChange(const QByteArray &rawPath) {
    const QString path = QString::fromUtf8(rawPath);
    QMutexLocker lock(&m_mutex);
    for (auto &[routePath, response] : m_routes) {
        if (routePath == path && !response.laterEtag.isEmpty()) {
            // Body and ETag change under one lock, so a lookup never mixes two versions.
            // exchange() empties laterEtag, so the change happens once.
            response.body = std::exchange(response.laterBody, {});
            response.etag = std::exchange(response.laterEtag, {});
        }
    }
}

QList<HttpFixtureServer::Request> HttpFixtureServer::requests() const {
    QMutexLocker lock(&m_mutex);
    return m_requests;
}

int HttpFixtureServer::connectionCount() const {
    QMutexLocker lock(&m_mutex);
    return m_connections;
}

// Resets the log and both counters, but leaves routes and forced statuses in place.
void HttpFixtureServer::clearRequests() {
    QMutexLocker lock(&m_mutex);
    m_requests.clear();
    m_connections = 0;
    m_bodyBytes = 0;
}

void HttpFixtureServer::stop() {
    // A blocking call to a thread that does not run would never return. The thread itself goes on
    // running, so the destructor can call this again.
    if (m_thread.isRunning())
        QMetaObject::invokeMethod(
            m_worker, [this] { m_worker->stop(); }, Qt::BlockingQueuedConnection);
}

// Binds a port the system picks and frees it at once, so a connection to it is refused unless
// another program takes it meanwhile.
quint16 HttpFixtureServer::unusedPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// A forced status goes before a route, a route before a file of the root folder, and 404 is what
// remains. The result is a copy, so it can be used after the lock is released.
HttpFixtureServer::Lookup HttpFixtureServer::lookup(const QByteArray &rawPath) const {
    const QString path = QString::fromUtf8(rawPath);
    QMutexLocker lock(&m_mutex);
    Lookup result;
    result.found = true;
    for (const auto &[forcedPath, status] : m_forced) {
        if (forcedPath == path) {
            result.response.status = status;
            result.response.body = "status " + QByteArray::number(status) + '\n';
            if (status >= 300 && status < 400)
                result.response.headers.append(qMakePair(QByteArray("Location"), QByteArray("/")));
            return result;
        }
    }
    for (const auto &[routePath, response] : m_routes) {
        if (routePath == path) {
            result.response = response;
            return result;
        }
    }
    // The path is already decoded here, so "%2e%2e" counts as ".." too and no file is looked up
    // for it.
    if (!m_root.isEmpty() && !path.split(u'/').contains(QLatin1String(".."))) {
        // mid(1) drops the leading slash; QDir::filePath() would return an absolute path unchanged
        // and ignore the root folder.
        QFile file(QDir(m_root).filePath(path.mid(1)));
        if (QFileInfo(file).isFile() && file.open(QIODevice::ReadOnly)) {
            result.response.body = file.readAll();
            return result;
        }
    }
    result.found = false;
    result.response.status = 404;
    result.response.body = "not found\n";
    return result;
}

void HttpFixtureServer::record(const Request &request) {
    QMutexLocker lock(&m_mutex);
    m_requests.append(request);
}

void HttpFixtureServer::countConnection() {
    QMutexLocker lock(&m_mutex);
    ++m_connections;
}

} // namespace vela::test

#include "HttpFixtureServer.moc"
