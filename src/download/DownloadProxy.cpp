/*
 * Turns the proxy setting's text into a choice and applies that choice to network requests.
 * parseProxySetting() makes the choice, useProxyChoice() installs a factory holding it, and Qt
 * then asks the factory, which leaves each decision to proxyFor().
 */
#include "download/DownloadProxy.h"

#include <QHostAddress>

namespace vela {

namespace {

bool isThisComputer(const QUrl &url) {
    const QString host = url.host();
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 ||
        host.endsWith(QLatin1String(".localhost"), Qt::CaseInsensitive))
        return true;
    // A host name is not looked up here: it gives a null address and counts as another computer,
    // even if it resolves to a loopback one.
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

} // namespace

std::optional<ProxyChoice> parseProxySetting(const QString &text, QString *problem) {
    const QString value = text.trimmed();
    // An empty setting means the same as "system".
    if (value.isEmpty() || value.compare(QLatin1String("system"), Qt::CaseInsensitive) == 0)
        return ProxyChoice{};
    if (value.compare(QLatin1String("none"), Qt::CaseInsensitive) == 0)
        return ProxyChoice{ProxyChoice::Mode::None, {}};
    const QUrl url(value, QUrl::StrictMode);
    // No login: the tool does not log in to a proxy, and a password does not belong in the settings.
    if (url.isValid() && url.scheme() == QLatin1String("http") && !url.host().isEmpty() && url.port() > 0 &&
        url.userInfo().isEmpty() && (url.path().isEmpty() || url.path() == QLatin1String("/")) &&
        !url.hasQuery() && !url.hasFragment()) {
        return ProxyChoice{ProxyChoice::Mode::Fixed,
                           QNetworkProxy(QNetworkProxy::HttpProxy, url.host(), quint16(url.port()))};
    }
    // A password typed into the setting is not shown back in a box.
    QString shown = value;
    if (url.isValid() && !url.password().isEmpty()) {
        QUrl masked = url;
        masked.setPassword(QStringLiteral("***"));
        shown = masked.toString();
    }
    if (problem)
        *problem = QStringLiteral("Podešavanje DownloadProxy „%1“ nije ispravno: upišite „system“ (proksi iz "
                                  "podešavanja sistema), „none“ (bez proksija) ili adresu proksija u obliku "
                                  "http://računar:port/.")
                       .arg(shown);
    return std::nullopt;
}

QNetworkProxy proxyFor(const ProxyChoice &choice, const QUrl &url) {
    // Tested before the mode, so even a fixed proxy is bypassed for this computer and for local
    // files.
    if (isThisComputer(url) || url.isLocalFile())
        return QNetworkProxy(QNetworkProxy::NoProxy);
    switch (choice.mode) {
    case ProxyChoice::Mode::None:
        return QNetworkProxy(QNetworkProxy::NoProxy);
    case ProxyChoice::Mode::Fixed:
        return choice.fixed;
    case ProxyChoice::Mode::System:
        break;
    }
    const QList<QNetworkProxy> system = QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(url));
    // The first entry that is an HTTP proxy or a direct connection wins. A SOCKS entry followed by
    // an HTTP one gives the HTTP one; a list with SOCKS alone ends in a direct connection.
    for (const QNetworkProxy &proxy : system)
        if (proxy.type() == QNetworkProxy::HttpProxy || proxy.type() == QNetworkProxy::NoProxy)
            return proxy;
    return QNetworkProxy(QNetworkProxy::NoProxy);
}

QList<QNetworkProxy> DownloadProxyFactory::queryProxy(const QNetworkProxyQuery &query) {
    // With a single entry Qt has no second proxy to fall back to when this one fails.
    return {proxyFor(m_choice, query.url())};
}

void useProxyChoice(const ProxyChoice &choice) {
    // The factory belongs to Qt from here on, and the one before it is deleted.
    QNetworkProxyFactory::setApplicationProxyFactory(new DownloadProxyFactory(choice));
}

} // namespace vela
