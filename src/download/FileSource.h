#pragma once

#include "download/Downloader.h"
#include "download/ZipProbe.h"

#include <QList>
#include <QString>

namespace vela {

// Where a job's files come from: the depot over HTTP today; another source (a local folder) can
// stand in as long as its handlers keep the DownloadHandler contract.
class FileSource {
public:
    virtual ~FileSource() = default;

    // The transfer of one file of the depot, not yet started; depotPath is relative to the depot
    // ("install/…"). The request's url is the source's to fill in. Throws vela::Error when the local
    // file cannot be created.
    virtual DownloadHandler *prepare(const QString &depotPath, DownloadRequest request) = 0;
    // The same, started.
    DownloadHandler *fetch(const QString &depotPath, DownloadRequest request) {
        DownloadHandler *handler = prepare(depotPath, std::move(request));
        handler->start();
        return handler;
    }

    // Where the files come from, for messages: the server, the folder.
    virtual QString location() const { return QString(); }

    // The depots behind this source in the order they are tried, each fetching from itself alone.
    virtual QList<FileSource *> depots() { return {this}; }

    // Starts reading the unpacked size of a ZIP file of the depot from its end alone; null when this
    // source cannot, and the size stays unknown.
    virtual ZipProbe *probeZip(const QString &depotPath, const TransferPolicy &policy) {
        Q_UNUSED(depotPath)
        Q_UNUSED(policy)
        return nullptr;
    }
};

// The depot at a base URL ("http://host/"), through one HTTP client.
class HttpSource : public FileSource {
public:
    HttpSource(Downloader &downloader, QString baseUrl)
        : m_downloader(downloader), m_baseUrl(std::move(baseUrl)) {}

    DownloadHandler *prepare(const QString &depotPath, DownloadRequest request) override {
        request.url = QUrl(m_baseUrl + depotPath);
        return m_downloader.prepare(request);
    }

    QString location() const override {
        return QUrl(m_baseUrl).toString(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery |
                                        QUrl::RemoveFragment);
    }

    ZipProbe *probeZip(const QString &depotPath, const TransferPolicy &policy) override {
        return probeZipOverHttp(QUrl(m_baseUrl + depotPath), policy);
    }

private:
    Downloader &m_downloader;
    QString m_baseUrl;
};

} // namespace vela
