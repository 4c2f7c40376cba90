#pragma once

// What differs between Qt 6 (this machine's build) and Qt 5.15 (the Windows build: the last Qt that
// runs on Windows 7, 8 and 8.1). The rest of the code compiles against both as it stands, and keeps
// the version checks out of its own files.

#include <QByteArray>
#include <QFuture>
#include <QFutureInterface>
#include <QLatin1String>
#include <QNetworkReply>
#include <QPointer>
#include <QSettings>
#include <QString>
#include <QTcpSocket>
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
#include <QTextCodec>
#endif
#include <QThreadPool>
#include <QTimer>
#include <QtGlobal>

#include <utility>

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)

// Qt 6.4's name for the Latin-1 string view.
using QLatin1StringView = QLatin1String;

// Qt 6.4's string literals, u"…"_s and "…"_ba.
namespace Qt {
inline namespace Literals {
inline namespace StringLiterals {
inline QString operator""_s(const char16_t *text, size_t size) noexcept {
    return QString(reinterpret_cast<const QChar *>(text), int(size));
}
inline QByteArray operator""_ba(const char *text, size_t size) noexcept {
    return QByteArray(text, int(size));
}
} // namespace StringLiterals
} // namespace Literals
} // namespace Qt

#endif

#if QT_VERSION < QT_VERSION_CHECK(6, 3, 0)
// QtTest's name from Qt 6.3 on.
#define QVERIFY_THROWS_EXCEPTION(type, ...) QVERIFY_EXCEPTION_THROWN((__VA_ARGS__), type)
#endif

namespace vela {

// INI files are read and written as UTF-8, as Qt 6 does; Qt 5 takes them for Latin-1 unless told.
inline void useUtf8(QSettings &settings) {
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    settings.setIniCodec("UTF-8");
#else
    Q_UNUSED(settings)
#endif
}

// Text to and from the database server is UTF-8, as Qt 6's MySQL driver always has it. Qt 5's driver
// takes a connection's codec from the system's locale when the client library names a version below
// 5.5.3, as MariaDB Connector/C 3 does (it gives its own, 3.x): on Windows that is the ANSI code page,
// and "š" reached the server as the byte 0x9A. Called before a connection opens; the character set
// of the connection itself is set once it is open.
inline void useUtf8ForDatabaseText() {
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    if (QTextCodec *utf8 = QTextCodec::codecForName("UTF-8"); utf8 && QTextCodec::codecForLocale() != utf8)
        QTextCodec::setCodecForLocale(utf8);
#endif
}

// Calls ON_SENT once the request of REPLY has gone out to the server (QNetworkReply::requestSent in
// Qt 6). Qt 5 has no such signal. There, when no answer has come after a second, a connection of its
// own to the same host and port stands in for it, so that a server that accepts and then says
// nothing counts as stalled, not as unreachable, in both builds; a server that answers at once never
// sees that connection.
template <typename OnSent> void whenRequestSent(QNetworkReply *reply, QObject *context, OnSent onSent) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 3, 0)
    QObject::connect(reply, &QNetworkReply::requestSent, context, std::move(onSent));
#else
    QTimer::singleShot(1000, context, [reply = QPointer<QNetworkReply>(reply), context, onSent]() {
        if (!reply || reply->isFinished() ||
            reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
            return;
        const QUrl url = reply->url();
        auto *probe = new QTcpSocket(reply);
        QObject::connect(probe, &QTcpSocket::connected, context, [probe, onSent]() mutable {
            probe->abort();
            probe->deleteLater();
            onSent();
        });
        probe->connectToHost(url.host(),
                             quint16(url.port(url.scheme() == QLatin1String("https") ? 443 : 80)));
    });
#endif
}

// Runs WORK on pool (the global thread pool unless given) and hands its result to the returned future.
// WORK gets a callable that says whether the future was cancelled, and checks it between its steps.
// (Qt 6's QPromise does this; QFutureInterface, on which it is built, is in both versions.)
template <typename T, typename Work> QFuture<T> runCancellable(Work work, QThreadPool *pool = nullptr) {
    QFutureInterface<T> promise;
    promise.reportStarted();
    QFuture<T> future = promise.future();
    (pool ? pool : QThreadPool::globalInstance())->start([promise, work = std::move(work)]() mutable {
        if (!promise.isCanceled()) {
            const T result = work([&promise] { return promise.isCanceled(); });
            promise.reportResult(result);
        }
        promise.reportFinished();
    });
    return future;
}

} // namespace vela
