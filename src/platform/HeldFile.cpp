#include "HeldFile.h"

#include "platform/FileHolders.h"
#include "platform/Sha256.h"

#include <QFileInfo>

#include <vector>

#ifdef Q_OS_WIN
#include "windows/Win32Api.h"

#include <fcntl.h>
#include <io.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vela {

namespace {

QString fileName(const QString &path) {
    return QFileInfo(path).fileName();
}

} // namespace

std::unique_ptr<HeldFile> HeldFile::open(const QString &path, QString *error) {
    std::unique_ptr<HeldFile> held(new HeldFile);
    held->m_path = path;
    auto fail = [&](const QString &reason) {
        if (error)
            *error = QStringLiteral("Datoteka %1 ne može da se otvori: %2").arg(path, reason);
        return nullptr;
    };
#ifdef Q_OS_WIN
    unsigned long code = 0;
    void *handle = win32::openHeld(path.toStdWString(), &code);
    if (!handle)
        return fail(QString::fromStdWString(win32::errorText(code)));
    // The C runtime's descriptor owns the handle from here on; QFile closes both.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        win32::closeHandle(handle);
        return fail(QStringLiteral("nema slobodnog deskriptora"));
    }
    held->m_handle = handle;
    held->m_native = reinterpret_cast<qintptr>(handle);
#else
    // No link is followed: the file itself must lie at the path. Not blocking, so that a pipe there
    // is refused below instead of holding the window until someone writes to it.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return fail(QStringLiteral("nije obična datoteka"));
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    }
    held->m_device = static_cast<quint64>(info.st_dev);
    held->m_inode = static_cast<quint64>(info.st_ino);
    held->m_native = fd;
#endif
    if (!held->m_file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        return fail(held->m_file.errorString());
    return held;
}

HeldFile::~HeldFile() {
    m_file.close();
}

bool HeldFile::rewind() {
    return m_file.seek(0);
}

std::optional<QByteArray> HeldFile::sha256(const std::function<bool()> &stop) {
    if (!rewind())
        return std::nullopt;
    Sha256 hash;
    std::vector<char> buffer(1024 * 1024);
    for (;;) {
        if (stop && stop())
            return std::nullopt;
        const qint64 n = m_file.read(buffer.data(), qint64(buffer.size()));
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return hash.hexResult();
        hash.addData(buffer.data(), n);
    }
}

std::optional<QByteArray> HeldFile::readAll() {
    if (!rewind())
        return std::nullopt;
    QByteArray bytes = m_file.readAll();
    if (m_file.error() != QFileDevice::NoError)
        return std::nullopt;
    return bytes;
}

bool HeldFile::stillAtPath() const {
#ifdef Q_OS_WIN
    // Nobody can rename or delete a file held without delete sharing, so the path cannot have moved.
    return true;
#else
    struct stat info {};
    return ::lstat(QFile::encodeName(m_path).constData(), &info) == 0 && S_ISREG(info.st_mode) &&
           static_cast<quint64>(info.st_dev) == m_device && static_cast<quint64>(info.st_ino) == m_inode;
#endif
}

fs::Status HeldFile::reader(fs::Handle &handle, qint64 *size) const {
    *size = m_file.size();
    return fs::duplicate(m_native, handle);
}

bool HeldFile::verifySignature(QString *signer, QString *error) {
#ifdef Q_OS_WIN
    std::wstring name;
    long code = 0;
    if (win32::verifySignature(m_handle, m_path.toStdWString(), &name, &code)) {
        if (signer)
            *signer = QString::fromStdWString(name);
        return true;
    }
    if (error)
        *error = QStringLiteral("Program %1 nema ispravan digitalni potpis (kod 0x%2); neće biti pokrenut.")
                     .arg(fileName(m_path))
                     .arg(static_cast<quint32>(code), 8, 16, QLatin1Char('0'));
    return false;
#else
    Q_UNUSED(signer)
    if (error)
        *error = QStringLiteral("Digitalni potpis programa %1 ne može da se proveri na ovom sistemu; "
                                "program neće biti pokrenut.")
                     .arg(fileName(m_path));
    return false;
#endif
}

std::unique_ptr<HeldFile> holdForUse(const QString &path, const std::optional<QByteArray> &expectedSha256,
                                     bool requireSignature, QString *signer, QString *error) {
    std::unique_ptr<HeldFile> held = HeldFile::open(path, error);
    if (!held)
        return nullptr;
    auto refuse = [&](const QString &reason) {
        if (error)
            *error = reason;
        return nullptr;
    };
    if (expectedSha256) {
        const std::optional<QByteArray> actual = held->sha256([] { return fs::waitsStopped(); });
        if (!actual && fs::waitsStopped())
            return refuse(QStringLiteral("Provera datoteke %1 je prekinuta.").arg(fileName(path)));
        if (!actual)
            return refuse(QStringLiteral("Datoteka %1 ne može da se pročita.").arg(path));
        if (*actual != expectedSha256->toLower())
            return refuse(QStringLiteral("Datoteka %1 se promenila posle provere (SHA-256 se ne slaže sa "
                                         "spiskom); neće biti upotrebljena.")
                              .arg(fileName(path)));
    }
    if (requireSignature && !held->verifySignature(signer, error))
        return nullptr;
    if (!held->stillAtPath())
        return refuse(QStringLiteral("Datoteka %1 je zamenjena posle provere; neće biti upotrebljena.")
                          .arg(fileName(path)));
    return held;
}

} // namespace vela
