#include "InstallRoot.h"

#include "Error.h"

#include <QDir>
#include <QFile>

#ifdef Q_OS_WIN
#include "windows/Win32Api.h"
#endif

namespace vela {

bool createProtectedFolder(const QString &path, QString *error) {
#ifdef Q_OS_WIN
    unsigned long code = 0;
    if (win32::createProtectedFolder(path.toStdWString(), &code))
        return true;
    if (error)
        *error = QStringLiteral("Folder %1 ne može da se napravi: %2")
                     .arg(path, QString::fromStdWString(win32::errorText(code)));
    return false;
#else
    if (QDir().mkdir(path) &&
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                        QFileDevice::ReadGroup | QFileDevice::ExeGroup |
                                        QFileDevice::ReadOther | QFileDevice::ExeOther))
        return true;
    if (error)
        *error = QStringLiteral("Folder %1 ne može da se napravi.").arg(path);
    return false;
#endif
}

std::vector<fs::Handle> holdInstallFolders(const QList<TreeFolder> &way) {
    std::vector<fs::Handle> held;
    for (const TreeFolder &folder : way) {
        const QString path = QDir::cleanPath(folder.path);
        if (fs::kindAt(path) == fs::Kind::Missing) {
            QString error;
            if (folder.adminOnly) {
                createProtectedFolder(path, &error);
            } else if (const fs::Status status = fs::makeFolderAt(path); !status.ok()) {
                error =
                    QStringLiteral("Folder %1 ne može da se napravi: %2").arg(folder.shown, status.reason());
            }
            // Whatever has come meanwhile is judged below like anything found there.
            if (!error.isEmpty() && fs::kindAt(path) == fs::Kind::Missing)
                throw Error(error);
        }
        fs::Handle handle;
        const fs::Status status = fs::holdFolder(path, handle);
        if (status.code() == fs::Status::link().code())
            throw Error(QStringLiteral("Folder %1 nije pravi folder, već link ka drugom mestu. Program ne "
                                       "upisuje kroz linkove: uklonite link pa pokušajte ponovo. Ništa nije "
                                       "preuzeto.")
                            .arg(folder.shown));
        if (!status.ok())
            throw Error(
                QStringLiteral("Folder %1 ne može da se otvori: %2").arg(folder.shown, status.reason()));
        held.push_back(std::move(handle));
    }
    return held;
}

} // namespace vela
