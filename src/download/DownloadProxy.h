#pragma once

#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QString>
#include <QUrl>

#include <optional>

namespace vela {

// The DownloadProxy setting: "system" (Windows' Internet settings; elsewhere http_proxy and no_proxy
// of the environment), "none", or one proxy "http://host:port/".
struct ProxyChoice {
    enum class Mode { System, None, Fixed };
    Mode mode = Mode::System;
    QNetworkProxy fixed; // Fixed
};

// The choice a setting's text makes; nothing, with *problem in Serbian, for a text that is none of
// the three.
std::optional<ProxyChoice> parseProxySetting(const QString &text, QString *problem = nullptr);

// Every request of the process goes the way choice says, except one to this computer (127.0.0.0/8,
// ::1, "localhost"), which never goes through a proxy.
class DownloadProxyFactory : public QNetworkProxyFactory {
public:
    explicit DownloadProxyFactory(ProxyChoice choice) : m_choice(std::move(choice)) {}
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery &query) override;

private:
    ProxyChoice m_choice;
};

// The proxy a request to url takes under choice: NoProxy, or the one to use.
QNetworkProxy proxyFor(const ProxyChoice &choice, const QUrl &url);

// Sets choice for every network request of the process from now on.
void useProxyChoice(const ProxyChoice &choice);

} // namespace vela
