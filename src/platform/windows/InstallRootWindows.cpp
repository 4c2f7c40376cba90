#include "platform/InstallRoot.h"

#include "platform/windows/Win32Api.h"

namespace vela {

bool createProtectedFolder(const QString &path, QString *error) {
    unsigned long code = 0;
    if (win32::createProtectedFolder(path.toStdWString(), &code))
        return true;
    if (error)
        *error = QStringLiteral("Folder %1 ne može da se napravi: %2")
                     .arg(path, QString::fromStdWString(win32::errorText(code)));
    return false;
}

bool onlyAdministratorsMayChange(const QString &path, const fs::Handle &) {
    return win32::writableByOthers(path.toStdWString()) == false;
}

} // namespace vela
