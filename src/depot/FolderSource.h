#pragma once

#include "download/FileSource.h"

#include <QObject>
#include <QString>
#include <memory>

namespace vela {

// The source for DownloadBaseUrl: its folder, or the depot over HTTP through http; for several
// depots, each of them in turn (FallbackSource).
std::unique_ptr<FileSource> depotSource(const QString &downloadBaseUrl, Downloader &http);

// The depot in a folder (a USB stick, a share): each file is copied in pieces on a worker thread,
// with the handlers' contract of the HTTP source: progress, a SHA-256 checked before the copy takes
// the target's place, a size limit, cancellation, and a missing file reported as HTTP's 404.
class FolderSource : public FileSource {
public:
    explicit FolderSource(QString folder) : m_folder(std::move(folder)) {}
    ~FolderSource() override; // cancels and waits for the copies still running

    DownloadHandler *prepare(const QString &depotPath, DownloadRequest request) override;
    QString location() const override;

private:
    QString m_folder; // with a trailing "/"
    QObject m_handlers;
};

} // namespace vela
