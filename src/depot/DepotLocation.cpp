#include "DepotLocation.h"

#include <QDir>
#include <QRegularExpression>

namespace vela {

namespace {

bool isWindowsPath(const QString &text) {
    static const QRegularExpression drive(QStringLiteral(R"(^[A-Za-z]:[\\/])"));
    return drive.match(text).hasMatch() || text.startsWith(QLatin1String("\\\\"));
}

} // namespace

DepotLocation DepotLocation::fromSetting(const QString &downloadBaseUrl) {
    DepotLocation location;
    location.m_setting = downloadBaseUrl;
    QString folder;
    if (isWindowsPath(downloadBaseUrl) || downloadBaseUrl.startsWith(QLatin1Char('/')))
        folder = QString(downloadBaseUrl).replace(QLatin1Char('\\'), QLatin1Char('/'));
    else if (const QUrl url(downloadBaseUrl); url.isLocalFile())
        folder = url.toLocalFile();
    if (folder.isEmpty())
        return location;
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    location.m_folder = folder;
    return location;
}

} // namespace vela
