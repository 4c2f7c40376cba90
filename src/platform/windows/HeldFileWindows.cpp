#include "platform/HeldFile.h"

#include "Win32Api.h"

#include <QFileInfo>

#include <fcntl.h>
#include <io.h>

namespace vela {

int HeldFile::openNative(QString *reason) {
    unsigned long code = 0;
    void *handle = win32::openHeld(m_path.toStdWString(), &code);
    if (!handle) {
        *reason = QString::fromStdWString(win32::errorText(code));
        return -1;
    }
    // The C runtime's descriptor owns the handle from here on; QFile closes both.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        win32::closeHandle(handle);
        *reason = QStringLiteral("nema slobodnog deskriptora");
        return -1;
    }
    m_handle = handle;
    m_native = reinterpret_cast<qintptr>(handle);
    return fd;
}

bool HeldFile::keepsWritersOut() {
    // Held without write sharing: nobody writes to the file while it is held.
    return true;
}

bool HeldFile::stillAtPath() const {
    // Nobody can rename or delete a file held without delete sharing, so the path cannot have moved.
    return true;
}

bool HeldFile::removeName() {
    return false; // held without delete sharing
}

bool HeldFile::verifySignature(QString *signer, QString *error) {
    std::wstring name;
    long code = 0;
    if (win32::verifySignature(m_handle, m_path.toStdWString(), &name, &code)) {
        if (signer)
            *signer = QString::fromStdWString(name);
        return true;
    }
    if (error)
        *error = QStringLiteral("Program %1 nema ispravan digitalni potpis (kod 0x%2); neće biti pokrenut.")
                     .arg(QFileInfo(m_path).fileName())
                     .arg(static_cast<quint32>(code), 8, 16, QLatin1Char('0'));
    return false;
}

} // namespace vela
