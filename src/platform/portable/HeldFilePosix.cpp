#include "platform/HeldFile.h"

#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vela {

int HeldFile::openNative(QString *reason) {
    // No link is followed: the file itself must lie at the path. Not blocking, so that a pipe there
    // is refused below instead of holding the window until someone writes to it.
    const int fd = ::open(QFile::encodeName(m_path).constData(),
                          O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        *reason = QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        *reason = QStringLiteral("nije obična datoteka");
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        *reason = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return -1;
    }
    m_device = static_cast<quint64>(info.st_dev);
    m_inode = static_cast<quint64>(info.st_ino);
    m_native = fd;
    return fd;
}

bool HeldFile::keepsWritersOut() {
    // A descriptor keeps no writer out here: the file may still change while it is held.
    return false;
}

bool HeldFile::removeName() {
    return stillAtPath() && ::unlink(QFile::encodeName(m_path).constData()) == 0;
}

bool HeldFile::stillAtPath() const {
    struct stat info {};
    return ::lstat(QFile::encodeName(m_path).constData(), &info) == 0 && S_ISREG(info.st_mode) &&
           static_cast<quint64>(info.st_dev) == m_device && static_cast<quint64>(info.st_ino) == m_inode;
}

bool HeldFile::verifySignature(QString *, QString *error) {
    if (error)
        *error = QStringLiteral("Digitalni potpis programa %1 ne može da se proveri na ovom sistemu; "
                                "program neće biti pokrenut.")
                     .arg(QFileInfo(m_path).fileName());
    return false;
}

} // namespace vela
