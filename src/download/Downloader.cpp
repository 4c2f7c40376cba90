#include "download/Downloader.h"

#include "download/HttpTransfer.h"
#include "platform/Error.h"
#include "platform/FileSystem.h"

#include <QFileInfo>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QPointer>
#include <QRandomGenerator>

#include <memory>
#include <optional>
#include <utility>

namespace vela {

namespace {

QString randomSuffix() {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QString s;
    for (int i = 0; i < 6; ++i)
        s += QLatin1Char(kChars[QRandomGenerator::global()->bounded(int(sizeof(kChars) - 1))]);
    return s;
}

// The file a download writes to, and for a resumed one what it already holds.
Error unableToCreate(const QString &localFile, const QString &reason) {
    return Error(QStringLiteral("Unable to create file \"%1\": %2").arg(localFile, reason));
}

// A download's target must name a file, and not a folder.
void requireFileTarget(const QString &localFile) {
    const QFileInfo target(localFile);
    if (target.fileName().isEmpty())
        throw unableToCreate(localFile, QStringLiteral("No file name given"));
    if (fs::kindAt(localFile) == fs::Kind::Folder)
        throw unableToCreate(localFile, QStringLiteral("Is a directory"));
}

// The partial file of a resumable download. One the note vouches for (same URL, no longer than the
// file, a validator to ask with) is continued, also one that holds the whole file already (its last
// rename met a held file): the server then says there is nothing more. Anything else there is
// replaced by a new, empty file.
TransferTarget openPartial(const fs::Handle &folder, const QString &localFile, const QUrl &url) {
    const QByteArray part = partialNameOf(localFile);
    const QByteArray noteFile = noteNameOf(localFile);
    TransferTarget partial;
    const std::optional<PartialNote> note = readPartialNote(folder, noteFile);
    if (note && note->url == url.toString(QUrl::FullyEncoded)) {
        // Never through a link, never waiting on a pipe: only a regular file is continued.
        constexpr QIODevice::OpenMode mode = QIODevice::ReadWrite | QIODevice::Unbuffered;
        fs::Handle handle;
        qint64 size = 0;
        auto file = std::make_unique<QFile>();
        if (fs::openRegularIn(folder, part, mode, handle, &size).ok() && size > 0 && size <= note->length &&
            fs::adoptInto(handle, *file, mode)) {
            partial.name = part;
            partial.resumeFrom = size;
            partial.note = *note;
            partial.file = std::move(file);
            return partial;
        }
    }
    // Not opened in place: whatever sits at the name (a link, a stale file) goes, and the new file
    // is ours alone. What cannot be removed (a folder) is moved aside, so that the next try is not
    // stopped by it again.
    (void)fs::removeIn(folder, noteFile);
    if (!fs::removeIn(folder, part).ok()) {
        const QByteArray aside = part + ".unusable-" + randomSuffix().toLatin1();
        if (!fs::renameNew(folder, part, folder, aside).ok())
            throw unableToCreate(
                localFile,
                QStringLiteral("\"%1\" is in the way and cannot be moved").arg(partialFileFor(localFile)));
    }
    fs::Handle handle;
    auto file = std::make_unique<QFile>();
    constexpr QIODevice::OpenMode mode = QIODevice::ReadWrite | QIODevice::Unbuffered;
    if (const fs::Status created = fs::createFile(folder, part, handle); !created.ok())
        throw unableToCreate(localFile, created.reason());
    if (!fs::adoptInto(handle, *file, mode))
        throw unableToCreate(localFile, file->errorString());
    partial.name = part;
    partial.file = std::move(file);
    return partial;
}

} // namespace

QNetworkRequest plainRequest(const QUrl &url) {
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    // Without it Qt asks for gzip and inflates the body itself: the file would then differ from what
    // the server holds and the Content-Length check would compare unlike sizes.
    request.setRawHeader("Accept-Encoding", "identity");
    // One connection per file; a kept-alive socket the server has meanwhile dropped is not reused.
    request.setRawHeader("Connection", "close");
    return request;
}

std::shared_ptr<const fs::Handle> targetFolderOf(const DownloadRequest &request) {
    requireFileTarget(request.localFile);
    if (request.localFolder)
        return request.localFolder;
    auto folder = std::make_shared<fs::Handle>();
    if (const fs::Status status = fs::openFolder(QFileInfo(request.localFile).absolutePath(), *folder);
        !status.ok())
        throw unableToCreate(request.localFile, status.reason());
    return folder;
}

std::unique_ptr<QFile> createFileBeside(const fs::Handle &folder, const QString &localFile,
                                        QLatin1StringView tag, QByteArray *name) {
    requireFileTarget(localFile);
    fs::Handle handle;
    if (const fs::Status status = fs::createUniqueFile(
            folder, targetNameOf(localFile) + QByteArray(tag.data(), tag.size()), handle, name);
        !status.ok())
        throw unableToCreate(localFile, status.reason());
    auto file = std::make_unique<QFile>();
    if (!fs::adoptInto(handle, *file, QIODevice::ReadWrite | QIODevice::Unbuffered)) {
        (void)fs::removeIn(folder, *name);
        throw unableToCreate(localFile, file->errorString());
    }
    return file;
}

bool writeFileBeside(const fs::Handle &folder, const QByteArray &name, const QByteArray &bytes) {
    fs::Handle file;
    QByteArray fresh;
    if (!fs::createUniqueFile(folder, name + ".new-", file, &fresh).ok())
        return false;
    if (fs::writeAll(file, bytes.constData(), bytes.size()).ok() && file.close().ok() &&
        fs::replaceIn(folder, fresh, name).ok())
        return true;
    file.reset();
    (void)fs::removeIn(folder, fresh);
    return false;
}

QString partialFileFor(const QString &localFile) {
    return localFile + QLatin1String(".partial");
}

QString partialNoteFor(const QString &localFile) {
    return localFile + QLatin1String(".partial.json");
}

struct Downloader::Private {
    QNetworkAccessManager manager;
    QList<QPointer<DownloadHandler>> running;
};

Downloader::Downloader(QObject *parent) : QObject(parent), d(new Private) {
    qRegisterMetaType<DownloadResult>();
    // A child, so that it moves along when the downloader is moved to another thread; a manager left
    // behind would make its replies for a thread that never reads them.
    d->manager.setParent(this);
    // The proxy is the process's (useProxyChoice): none unless the session chose one.
    d->manager.setCookieJar(nullptr);
    d->manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

Downloader::~Downloader() {
    // Running transfers go without a word: whoever waits for them is going away too.
    const auto running = d->running;
    for (const QPointer<DownloadHandler> &handler : running)
        delete handler.data();
    delete d;
}

bool Downloader::isRunning() const {
    return !d->running.isEmpty();
}

void Downloader::abort() {
    const auto running = d->running;
    for (const QPointer<DownloadHandler> &handler : running)
        if (handler)
            handler->cancel();
}

DownloadHandler *Downloader::prepare(const DownloadRequest &request) {
    TransferTarget target;
    if (!request.localFile.isEmpty()) {
        std::shared_ptr<const fs::Handle> folder = targetFolderOf(request);
        if (request.resumable)
            target = openPartial(*folder, request.localFile, request.url);
        else
            target.file =
                createFileBeside(*folder, request.localFile, QLatin1StringView(".part-"), &target.name);
        target.folder = std::move(folder);
    }
    auto *transfer = new HttpTransfer(d->manager, request, std::move(target), this);
    d->running.append(transfer);
    // Before anyone else hears of the end: a handler of finished() finds the transfer gone from here.
    connect(transfer, &DownloadHandler::finished, this,
            [this, transfer] { d->running.removeAll(QPointer<DownloadHandler>(transfer)); });
    return transfer;
}

} // namespace vela
