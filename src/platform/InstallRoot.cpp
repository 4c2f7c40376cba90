#include "InstallRoot.h"

#include "Error.h"
#include "Platform.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QSet>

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

bool writableByOthers(const QString &path) {
#ifdef Q_OS_WIN
    return win32::writableByOthers(path.toStdWString()).value_or(true);
#else
    const QFileInfo info(path);
    return !info.exists() || (info.permissions() & (QFileDevice::WriteGroup | QFileDevice::WriteOther));
#endif
}

QString prepareInstallRoot(const QString &path, const QString &shownAs) {
    if (!QFileInfo::exists(path)) {
        QString error;
        if (!createProtectedFolder(path, &error) && !QFileInfo(path).isDir())
            throw Error(error);
        return {};
    }
    static QMutex mutex;
    static QSet<QString> told;
    const QString key = QDir::cleanPath(QFileInfo(path).absoluteFilePath()).toLower();
    {
        const QMutexLocker lock(&mutex);
        if (told.contains(key))
            return {};
    }
    if (!writableByOthers(path))
        return {};
    const QMutexLocker lock(&mutex);
    if (told.contains(key))
        return {};
    told.insert(key);
    return QStringLiteral(
               "- Upozorenje: u folder %1 mogu da upisuju i korisnici bez administratorskih prava. "
               "Program nastavlja sa radom, ali preporučujemo da se prava na folderu ograniče.")
        .arg(shownAs);
}

QString Platform::prepareInstallRoot(const QString &nativePath, const QString &shownAs) {
    return vela::prepareInstallRoot(nativePath, shownAs);
}

} // namespace vela
