#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QTcpServer>

namespace vela::test {

// A small HTTP proxy on 127.0.0.1: it writes each request line it gets into its log and forwards the
// request to one origin on 127.0.0.1, whatever host the request names; with credentials set, a
// request without them gets 407 instead.
class TestProxy : public QObject {
public:
    explicit TestProxy(quint16 originPort, QObject *parent = nullptr);

    quint16 port() const { return m_server.serverPort(); }
    QString url() const; // "http://127.0.0.1:<port>/"
    // "user:password" a request must bring (Proxy-Authorization: Basic); empty: none asked.
    void requireCredentials(const QByteArray &userAndPassword) { m_credentials = userAndPassword; }
    const QStringList &log() const { return m_log; }
    int refusedForCredentials() const { return m_asked; }

private:
    void serve(QTcpSocket *client);

    QTcpServer m_server;
    quint16 m_originPort;
    QByteArray m_credentials;
    QStringList m_log;
    int m_asked = 0;
};

} // namespace vela::test
