#pragma once

#include "download/FileSource.h"

#include <QObject>
#include <memory>
#include <vector>

namespace vela {

// Several depots that hold the same files, asked in order for each file: one that cannot be reached,
// stalls, answers with an error status, serves more than the request allows or bytes whose digest is
// not the expected one hands the file to the next, which starts it afresh. A cancel ends it where it
// is; the last depot's failure is the file's. What the bytes must be comes with the request, so the
// depot that serves them does not matter; result.depot names it.
class FallbackSource : public FileSource {
public:
    explicit FallbackSource(std::vector<std::unique_ptr<FileSource>> sources);
    ~FallbackSource() override; // cancels the transfers still running, then the depots go

    DownloadHandler *prepare(const QString &depotPath, DownloadRequest request) override;
    QString location() const override; // every depot's, in order
    QList<FileSource *> depots() override;
    // From the depot a file goes to first, alone: another depot's word on an archive it would not
    // serve is worth nothing.
    ZipProbe *probeZip(const QString &depotPath, const TransferPolicy &policy) override;

    // A depot that could not be reached, or stalled, goes behind the others for the transfers that
    // start later: a dead depot then costs its retries once in a visit, not once for every file.
    void demote(FileSource *depot);

private:
    std::vector<std::unique_ptr<FileSource>> m_depots;
    QObject m_handlers;
};

} // namespace vela
