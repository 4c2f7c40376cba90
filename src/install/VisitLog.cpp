#include "install/VisitLog.h"

#include "platform/FileSystem.h"
#include "platform/Platform.h"

namespace vela {

QDateTime visitTime() {
    const QDateTime now = QDateTime::currentDateTime();
    return now.toOffsetFromUtc(now.offsetFromUtc());
}

// No record is ever rewritten. The whole record goes in one write to a file that can only be
// appended to, which the system adds at the end in one piece: a process killed meanwhile can cut only
// its own record short, never an earlier one, and two tools writing at once never overwrite each
// other. A record cut short that way is closed before the next one starts.
void appendVisitRecord(Platform &platform, const QString &root, const QString &record) {
    const QString path = platform.nativePath(root + kVisitLogName);
    if (path.isEmpty() || fs::kindAt(platform.nativePath(root)) != fs::Kind::Folder)
        return;
    QByteArray bytes = record.toUtf8();
    fs::Handle earlier;
    qint64 size = 0;
    if (fs::openForReading(path, earlier, &size).ok() && size > 0) {
        char last = '\n';
        fs::Status status;
        if (fs::readAt(earlier, &last, 1, size - 1, &status) == 1 && last != '\n')
            bytes.prepend('\n');
    }
    earlier.reset();
    (void)fs::appendRecord(path, bytes);
}

} // namespace vela
