#pragma once

#include <QString>
#include <memory>

namespace vela {

// Unpacks one archive into one folder.
class ArchiveExtractor {
public:
    virtual ~ArchiveExtractor() = default;

    // Unpacks every entry of archivePath into outputFolder (both native paths; the folder is created
    // when missing). displayArchive is the archive's path as the user knows it, used in messages.
    // Files of the folder that the archive does not hold stay. Throws vela::Error with the message
    // to show on any failure; the folder is then exactly as it was before the call.
    virtual void extractAll(const QString &archivePath, const QString &outputFolder,
                            const QString &displayArchive) = 0;
};

// libzip converts every header's DOS time with mktime(), and glibc's mktime re-reads /etc/localtime for
// each call while TZ is unset: three stat calls per entry, a fifth of the time for archives of small
// files. Naming the same zone explicitly makes glibc keep what it loaded. Changes the environment, so
// call it at start, before any thread runs.
void pinLocalTimeZone();

// The ZIP extractor. threads <= 0 picks the machine's core count.
std::unique_ptr<ArchiveExtractor> createZipExtractor(int threads = 0);

} // namespace vela
