/*
 * Creates the access-restricted folder, settles once per process which folder the tools use, and
 * judges whether others may change a folder. The Win32 wrappers make the system calls; the code
 * here turns their error codes into text for the user.
 */
#include "platform/InstallRoot.h"

#include "platform/windows/Win32Api.h"

namespace vela {

bool createProtectedFolder(const QString &path, QString *error) {
    unsigned long code = 0;
    // An already existing folder counts as a failure too, so success means it was made here with
    // its own DACL.
    if (win32::createProtectedFolder(path.toStdWString(), &code))
        return true;
    if (error)
        *error = QStringLiteral("Folder %1 ne može da se napravi: %2")
                     .arg(path, QString::fromStdWString(win32::errorText(code)));
    return false;
}

const ToolFolder &toolFolder() {
    static const ToolFolder folder = [] {
        long code = 0;
        const std::optional<std::wstring> data = win32::programDataFolder(&code);
        const QString fallback = QString::fromUtf16(kDefaultToolFolder);
        if (!data)
            return ToolFolder{fallback,
                              QStringLiteral("Windows nije dao folder ProgramData (%1), pa program "
                                             "koristi %2.")
                                  .arg(QString::fromStdWString(win32::errorText(code)).trimmed(), fallback)};
        const QString named = QString::fromStdWString(*data);
        if (const std::optional<QString> beneath = toolFolderBeneath(named))
            return ToolFolder{*beneath, {}};
        return ToolFolder{fallback, QStringLiteral("Windows navodi folder ProgramData kao %1, a to nije "
                                                   "folder na disku ovog računara, pa program koristi %2.")
                                        .arg(named, fallback)};
    }();
    return folder;
}

bool onlyAdministratorsMayChange(const QString &path, const fs::Handle &) {
    // Unreadable security gives nullopt, which does not equal false, so such a folder counts as
    // changeable by others.
    return win32::writableByOthers(path.toStdWString()) == false;
}

} // namespace vela
