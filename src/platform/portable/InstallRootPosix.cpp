/*
 * Makes a folder that its owner alone may write to, names the default tool folder, and judges by
 * owner and mode bits who may change an open folder.
 */
#include "platform/InstallRoot.h"

#include <QFile>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace vela {

bool createProtectedFolder(const QString &path, QString *error) {
    // A folder that already exists makes mkdir() fail, so it counts as a failure here.
    const QByteArray name = QFile::encodeName(path);
    // The mode is set apart from mkdir(), which the umask would narrow.
    if (::mkdir(name.constData(), 0700) == 0 && ::chmod(name.constData(), 0755) == 0)
        return true;
    if (error)
        *error = QStringLiteral("Folder %1 ne može da se napravi.").arg(path);
    return false;
}

const ToolFolder &toolFolder() {
    static const ToolFolder folder{QString::fromUtf16(kDefaultToolFolder), {}};
    return folder;
}

bool onlyAdministratorsMayChange(const QString &, const fs::Handle &held) {
    struct stat st;
    // Mode 0755 passes; 0775 fails on the group's write bit.
    return fstat(int(held.native()), &st) == 0 && S_ISDIR(st.st_mode) &&
           (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace vela
