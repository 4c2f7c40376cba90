/*
 * Accepts clients on the loopback address, answers 407 until a request carries the expected login,
 * then sends that request to the origin port and relays the reply. Everything runs in socket
 * signals, so the owning thread needs a running event loop. Each client connection forwards one
 * request; the origin closing its side ends it.
 */
#include "TestProxy.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>
#include <QUrl>

namespace vela::test {

TestProxy::TestProxy(quint16 originPort, QObject *parent) : QObject(parent), m_originPort(originPort) {
    m_server.listen(QHostAddress::LocalHost);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *client = m_server.nextPendingConnection())
            serve(client);
    });
}

QString TestProxy::url() const {
    return QStringLiteral("http://127.0.0.1:%1/").arg(port());
}

void TestProxy::serve(QTcpSocket *client) {
    // Shared pointers, because the readyRead handler outlives this call and needs the same state
    // each time it runs.
    auto buffer = std::make_shared<QByteArray>();
    auto forwarding = std::make_shared<bool>(false);
    connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
    connect(client, &QTcpSocket::readyRead, this, [this, client, buffer, forwarding] {
        buffer->append(client->readAll());
        // One read may hold part of a head or several heads, so the loop runs until a head is
        // incomplete or one has been forwarded.
        while (!*forwarding) {
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QByteArray head = buffer->left(end);
            buffer->remove(0, end + 4);
            QList<QByteArray> lines = head.split('\n');
            for (QByteArray &l : lines)
                l = l.trimmed();
            const QList<QByteArray> request = lines.value(0).split(' ');
            // Logged before the login check, so a request refused and then repeated appears twice.
            m_log << QString::fromLatin1(lines.value(0));
            if (!m_credentials.isEmpty() &&
                !lines.contains("Proxy-Authorization: Basic " + m_credentials.toBase64())) {
                // The connection stays, for the same request with the login.
                ++m_asked;
                client->write("HTTP/1.1 407 Proxy Authentication Required\r\n"
                              "Proxy-Authenticate: Basic realm=\"proba\"\r\nContent-Length: 0\r\n\r\n");
                continue;
            }
            *forwarding = true;
            // The origin gets the path alone, without the proxy's own headers.
            const QUrl target(QString::fromLatin1(request.value(1)));
            QByteArray forwarded = request.value(0) + ' ' + target.path(QUrl::FullyEncoded).toLatin1();
            if (target.hasQuery())
                forwarded += '?' + target.query(QUrl::FullyEncoded).toLatin1();
            forwarded += ' ' + request.value(2) + "\r\n";
            for (qsizetype i = 1; i < lines.size(); ++i)
                if (!lines[i].isEmpty() && !lines[i].toLower().startsWith("proxy-"))
                    forwarded += lines[i] + "\r\n";
            forwarded += "\r\n";
            auto *origin = new QTcpSocket(client);
            // The origin socket is a child of client and dies with it; the QPointer turns null
            // first, so late signals do not touch a destroyed client.
            QPointer<QTcpSocket> to(client);
            connect(origin, &QTcpSocket::connected, origin,
                    [origin, forwarded] { origin->write(forwarded); });
            connect(origin, &QTcpSocket::readyRead, origin, [origin, to] {
                if (to)
                    to->write(origin->readAll());
            });
            // disconnectFromHost() still sends what is waiting in the write buffer before it
            // closes.
            connect(origin, &QTcpSocket::disconnected, origin, [to] {
                if (to)
                    to->disconnectFromHost();
            });
            origin->connectToHost(QHostAddress::LocalHost, m_originPort);
        }
    });
}

} // namespace vela::test
