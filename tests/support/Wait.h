#pragma once

#include "download/Downloader.h"

#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <optional>

namespace vela::test {

// The one place the tests wait: runs the event loop until condition holds or timeoutMs has passed.
// Returns whether it holds.
inline bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 30000) {
    QEventLoop loop;
    QTimer poll;
    poll.start(2);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (condition())
            loop.quit();
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.start(timeoutMs);
    if (!condition())
        loop.exec();
    return condition();
}

// Runs one download to its end. One that does not end within timeoutMs is cancelled, so a hang turns
// into an Aborted result rather than a hung test; *hung tells.
inline DownloadResult downloadAndWait(Downloader &downloader, const DownloadRequest &request,
                                      const std::function<void(DownloadHandler *)> &observe = {},
                                      bool *hung = nullptr, int timeoutMs = 20000) {
    DownloadHandler *handler = downloader.download(request);
    if (observe)
        observe(handler);
    std::optional<DownloadResult> result;
    QObject::connect(handler, &DownloadHandler::finished, [&](const DownloadResult &r) { result = r; });
    QPointer<DownloadHandler> guard(handler);
    if (!waitUntil([&] { return result.has_value(); }, timeoutMs)) {
        if (hung)
            *hung = true;
        if (guard)
            guard->cancel();
        waitUntil([&] { return result.has_value(); }, 5000);
    }
    return result.value_or(DownloadResult{});
}

inline DownloadResult downloadAndWait(Downloader &downloader, const QUrl &url, const QString &localFile) {
    DownloadRequest request;
    request.url = url;
    request.localFile = localFile;
    return downloadAndWait(downloader, request);
}

} // namespace vela::test
