#pragma once

#include <QList>
#include <QString>
#include <QUrl>

namespace vela {

// Where DownloadBaseUrl points: a depot served over HTTP, or one in a folder (a USB stick, a share)
// named by a path ("E:\VelaDepot\", "/media/usb/depo") or a "file:" URL.
class DepotLocation {
public:
    static DepotLocation fromSetting(const QString &downloadBaseUrl);
    // DownloadBaseUrl may name several depots, tried in that order, between "|": a character neither
    // a URL nor a Windows path holds. Each is trimmed; a setting without one is the one depot as is.
    static QList<DepotLocation> allFromSetting(const QString &downloadBaseUrl);

    bool isFolder() const { return !m_folder.isEmpty(); }
    // The folder with a trailing "/", or empty for an HTTP depot.
    const QString &folder() const { return m_folder; }
    // The file of a depot path ("install/SHA256SUMS") in the folder.
    QString fileOf(const QString &urlPath) const { return m_folder + urlPath; }
    // The setting as written, for an HTTP depot the base the paths are appended to.
    const QString &setting() const { return m_setting; }
    QUrl urlOf(const QString &urlPath) const { return QUrl(m_setting + urlPath); }

    // The depots over HTTP among DownloadBaseUrl's, in order: the servers that can tell the time.
    static QList<QUrl> serversIn(const QString &downloadBaseUrl);
    // A depot in a folder among them: the jobs may run without internet.
    static bool anyFolderIn(const QString &downloadBaseUrl);

private:
    QString m_setting;
    QString m_folder;
};

} // namespace vela
