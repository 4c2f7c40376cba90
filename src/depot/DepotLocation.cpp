/*
 * Sorts the parts of a depot setting into folders and servers. The list functions split the text
 * at "|" and pass each part to fromSetting, whose folder stays empty for whatever it does not
 * recognise as a local path, and that emptiness is what marks a server.
 */
#include "DepotLocation.h"

#include <QDir>
#include <QRegularExpression>

#include <algorithm>

namespace vela {

namespace {

// A drive letter needs a slash after it, so "E:depo" does not match; two leading backslashes mean
// a network share.
bool isWindowsPath(const QString &text) {
    static const QRegularExpression drive(QStringLiteral(R"(^[A-Za-z]:[\\/])"));
    return drive.match(text).hasMatch() || text.startsWith(QLatin1String("\\\\"));
}

} // namespace

DepotLocation DepotLocation::fromSetting(const QString &downloadBaseUrl) {
    DepotLocation location;
    location.m_setting = downloadBaseUrl;
    QString folder;
    // Paths are tested before QUrl, which would take the "E:" of a drive for a scheme.
    // "E:\VelaDepot" ends up as "E:/VelaDepot/".
    if (isWindowsPath(downloadBaseUrl) || downloadBaseUrl.startsWith(QLatin1Char('/')))
        folder = QString(downloadBaseUrl).replace(QLatin1Char('\\'), QLatin1Char('/'));
    else if (const QUrl url(downloadBaseUrl); url.isLocalFile())
        folder = url.toLocalFile();
    if (folder.isEmpty())
        return location;
    // fileOf simply joins the two strings, so the separator must already be here.
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    location.m_folder = folder;
    return location;
}

QList<DepotLocation> DepotLocation::allFromSetting(const QString &downloadBaseUrl) {
    if (!downloadBaseUrl.contains(QLatin1Char('|')))
        return {fromSetting(downloadBaseUrl)};
    QList<DepotLocation> depots;
    for (const QString &part : downloadBaseUrl.split(QLatin1Char('|'), Qt::SkipEmptyParts)) {
        if (const QString depot = part.trimmed(); !depot.isEmpty())
            depots << fromSetting(depot);
    }
    // A setting of only separators and blanks, such as " | ", still gives one entry, so the list
    // is never empty.
    if (depots.isEmpty())
        depots << fromSetting(downloadBaseUrl.trimmed());
    return depots;
}

QList<QUrl> DepotLocation::serversIn(const QString &downloadBaseUrl) {
    QList<QUrl> servers;
    for (const DepotLocation &depot : allFromSetting(downloadBaseUrl))
        if (!depot.isFolder())
            servers << QUrl(depot.setting());
    return servers;
}

bool DepotLocation::anyFolderIn(const QString &downloadBaseUrl) {
    const QList<DepotLocation> depots = allFromSetting(downloadBaseUrl);
    return std::any_of(depots.begin(), depots.end(), [](const DepotLocation &d) { return d.isFolder(); });
}

} // namespace vela
