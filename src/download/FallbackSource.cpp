#include "download/FallbackSource.h"

#include "platform/Error.h"
#include "platform/FileSystem.h"

#include <QFileInfo>
#include <QPointer>
#include <QStringList>

#include <algorithm>

namespace vela {

namespace {

// Failures of the depot rather than of the file or of this machine: another depot may do better.
bool nextDepotMayServe(const DownloadResult &result) {
    if (result.noRoom)
        return false;
    switch (result.status) {
    case DownloadStatus::NetworkError:
    case DownloadStatus::HttpError: // a 404 too: that depot may be behind the list
    case DownloadStatus::Incomplete:
    case DownloadStatus::Stalled:
    case DownloadStatus::ChecksumMismatch:
    case DownloadStatus::TooLarge:
        return true;
    case DownloadStatus::Ok:
    case DownloadStatus::Aborted:
    case DownloadStatus::Refused: // the job's own answer, the same for every depot
        return false;
    }
    return false;
}

// The depot rather than the file: it cannot be reached or does not answer.
bool depotUnreachable(const DownloadResult &result) {
    return result.status == DownloadStatus::Stalled ||
           (result.status == DownloadStatus::NetworkError && result.httpStatus == 0);
}

class FallbackHandler : public DownloadHandler {
public:
    FallbackHandler(FallbackSource &source, QString depotPath, DownloadRequest request, QObject *parent)
        : DownloadHandler(parent), m_source(source), m_depots(source.depots()), m_path(std::move(depotPath)),
          m_request(std::move(request)) {}
    ~FallbackHandler() override {
        if (m_inner) {
            m_inner->disconnect(this);
            m_inner->cancel();
        }
    }

    // The first depot's transfer, not yet started; throws as its prepare() does.
    void prepareFirst() { follow(m_depots.at(m_at)->prepare(m_path, m_request)); }

    void start() override {
        if (m_started || m_cancel || !m_inner)
            return;
        m_started = true;
        m_inner->start();
    }

    void cancel() override {
        if (m_cancel || hasEnded())
            return;
        m_cancel = true;
        if (m_inner)
            m_inner->cancel(); // before start() too: the inner one ends as Aborted, this one with it
    }

private:
    void follow(DownloadHandler *inner) {
        m_inner = inner;
        connect(m_inner, &DownloadHandler::progress, this, &DownloadHandler::progress);
        connect(m_inner, &DownloadHandler::retrying, this, &DownloadHandler::retrying);
        connect(m_inner, &DownloadHandler::finished, this, &FallbackHandler::innerEnded);
    }

    void innerEnded(DownloadResult result) {
        m_inner = nullptr;
        result.depot = m_depots.at(m_at)->location();
        if (!m_cancel && depotUnreachable(result))
            m_source.demote(m_depots.at(m_at));
        while (!m_cancel && !result.ok() && nextDepotMayServe(result) && m_at + 1 < m_depots.size()) {
            forgetPartial();
            ++m_at;
            try {
                follow(m_depots.at(m_at)->fetch(m_path, m_request));
                return;
            } catch (const Error &error) {
                result = DownloadResult();
                result.errorText = error.text();
                result.depot = m_depots.at(m_at)->location();
            }
        }
        finish(result);
    }

    // What one depot left for a later try is not continued from another: the next begins afresh.
    void forgetPartial() {
        if (!m_request.resumable || m_request.localFile.isEmpty())
            return;
        try {
            const std::shared_ptr<const fs::Handle> folder = targetFolderOf(m_request);
            for (const QString &file :
                 {partialNoteFor(m_request.localFile), partialFileFor(m_request.localFile)})
                (void)fs::removeIn(*folder, QFileInfo(file).fileName().toUtf8());
        } catch (const Error &) {
            // No folder, so nothing kept in it either.
        }
    }

    FallbackSource &m_source; // outlives its handlers, which it deletes first
    QList<FileSource *> m_depots;
    QString m_path;
    DownloadRequest m_request;
    QPointer<DownloadHandler> m_inner;
    int m_at = 0;
    bool m_started = false;
    bool m_cancel = false;
};

} // namespace

FallbackSource::FallbackSource(std::vector<std::unique_ptr<FileSource>> sources)
    : m_depots(std::move(sources)) {}

FallbackSource::~FallbackSource() {
    // Before the depots, whose transfers they follow.
    qDeleteAll(m_handlers.findChildren<DownloadHandler *>(QString(), Qt::FindDirectChildrenOnly));
}

DownloadHandler *FallbackSource::prepare(const QString &depotPath, DownloadRequest request) {
    auto handler = std::make_unique<FallbackHandler>(*this, depotPath, std::move(request), &m_handlers);
    handler->prepareFirst();
    return handler.release();
}

QString FallbackSource::location() const {
    QStringList locations;
    for (const auto &depot : m_depots)
        locations << depot->location();
    return locations.join(QStringLiteral(" | "));
}

void FallbackSource::demote(FileSource *depot) {
    const auto at = std::find_if(m_depots.begin(), m_depots.end(),
                                 [depot](const std::unique_ptr<FileSource> &d) { return d.get() == depot; });
    if (at != m_depots.end())
        std::rotate(at, at + 1, m_depots.end());
}

QList<FileSource *> FallbackSource::depots() {
    QList<FileSource *> list;
    for (const auto &depot : m_depots)
        list << depot.get();
    return list;
}

ZipProbe *FallbackSource::probeZip(const QString &depotPath, const TransferPolicy &policy) {
    return m_depots.empty() ? nullptr : m_depots.front()->probeZip(depotPath, policy);
}

} // namespace vela
