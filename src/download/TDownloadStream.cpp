/*
 * Passes reads, writes and seeks straight to an already open file, so that each successful write
 * can announce how far the file has got.
 */
#include "download/TDownloadStream.h"

namespace vela {

TDownloadStream::TDownloadStream(std::unique_ptr<QFile> inner, QObject *parent)
    : QIODevice(parent), m_inner(std::move(inner)) {
    m_inner->seek(0);
}

TDownloadStream::~TDownloadStream() = default;

bool TDownloadStream::open(OpenMode mode) {
    if (!m_inner->isOpen())
        return false;
    // Our own buffer would delay the notifications and hold pieces back from the file.
    return QIODevice::open(mode | Unbuffered);
}

void TDownloadStream::close() {
    QIODevice::close();
}

qint64 TDownloadStream::size() const {
    return m_inner->size();
}

bool TDownloadStream::seek(qint64 pos) {
    // The wrapper and the file each keep a position, and both must move together; a closed wrapper
    // refuses first, leaving the file's alone.
    return QIODevice::seek(pos) && m_inner->seek(pos);
}

qint64 TDownloadStream::readData(char *data, qint64 maxSize) {
    return m_inner->read(data, maxSize);
}

qint64 TDownloadStream::writeData(const char *data, qint64 size) {
    const qint64 written = m_inner->write(data, size);
    // A short write still reports where it stopped; only a negative result stays silent.
    if (written >= 0)
        Q_EMIT writeStream(m_inner->pos());
    return written;
}

} // namespace vela
