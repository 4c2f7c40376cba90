/*
 * Sorts a transfer's result into a kind of failure the user can be told about, and joins that
 * explanation with the result's own escaped text.
 */
#include "download/DownloadFailure.h"

#include "platform/PlainText.h"

namespace vela {

Failure failureOf(const DownloadResult &result) {
    switch (result.status) {
    case DownloadStatus::HttpError:
        if (result.httpStatus == 407) // only a proxy answers so
            return {FailureKind::ProxyCredentials};
        if (result.httpStatus > 0)
            return {FailureKind::HttpStatus, result.httpStatus};
        break;
    case DownloadStatus::Incomplete:
        return {FailureKind::ConnectionCut, 0, result.bytesReceived};
    case DownloadStatus::Stalled:
        return {FailureKind::Stalled};
    case DownloadStatus::NetworkError:
        // The byte count goes along only for a cut connection; other kinds carry -1 in its place.
        if (const FailureKind kind = networkFailureKind(result.networkError); kind != FailureKind::Unknown)
            return {kind, 0, kind == FailureKind::ConnectionCut ? result.bytesReceived : -1};
        // A nonzero code that networkFailureKind() does not know still counts as an unreachable
        // server; zero stays Unknown.
        if (result.networkError != 0)
            return {FailureKind::ServerUnreachable};
        break;
    default:
        break;
    }
    return {};
}

QString explainedDownloadFailure(const DownloadResult &result) {
    return explainedFailure(failureOf(result), escapeControls(result.errorText));
}

} // namespace vela
