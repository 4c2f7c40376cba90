#pragma once

#include "download/Downloader.h"
#include "platform/FailureText.h"

namespace vela {

// What a transfer's end means for the user; Unknown where the result's own text says it best (a
// folder depot's Serbian words, a cancel).
Failure failureOf(const DownloadResult &result);

// The Serbian sentence for result, then its own text (escaped, on a line of its own).
QString explainedDownloadFailure(const DownloadResult &result);

} // namespace vela
