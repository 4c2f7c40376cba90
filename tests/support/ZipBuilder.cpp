#include "ZipBuilder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <zip.h>

namespace vela::test {

namespace {
constexpr time_t kEntryTime = 1765800000; // 15.12.2025 12:00 UTC
} // namespace

QByteArray makeZip(const QList<QPair<QString, QByteArray>> &files, bool deflate) {
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("a.zip")));
    int error = 0;
    zip_t *archive = zip_open(path.constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        return {};
    QList<QByteArray> keep; // libzip reads the buffers only when the archive is closed
    for (const auto &[name, content] : files) {
        keep.append(content);
        zip_source_t *source =
            zip_source_buffer(archive, keep.last().constData(), zip_uint64_t(keep.last().size()), 0);
        const zip_int64_t index = zip_file_add(archive, name.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            zip_discard(archive);
            return {};
        }
        zip_set_file_compression(archive, zip_uint64_t(index), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
        // Not the time of the call: the same files make the same bytes, also a second later (two depots
        // built one after the other publish one archive).
        zip_file_set_mtime(archive, zip_uint64_t(index), kEntryTime, 0);
    }
    if (zip_close(archive) != 0) {
        zip_discard(archive);
        return {};
    }
    return readFile(QFile::decodeName(path));
}

} // namespace vela::test
