#pragma once

#include "platform/FileSystem.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace vela {

// Creates one folder that only administrators may change: on Windows Administrators and SYSTEM get full
// control and Users read and execute, not inherited from the drive (whose root lets every signed-in
// user add and change files); elsewhere mode 0755. False with the reason (Serbian).
bool createProtectedFolder(const QString &path, QString *error);

// Its owner and its rights both leave the folder held at path to administrators. Asked of the held
// folder, which on Windows nobody can move away meanwhile.
bool onlyAdministratorsMayChange(const QString &path, const fs::Handle &held);

// One folder on a job's way into the install tree.
struct TreeFolder {
    QString path;  // on this machine
    QString shown; // as the user knows it ("C:\\Castell\\"), for messages
    bool adminOnly = false;
};

// The tool's own folder, for what it keeps when the install root is the root of drive C itself (an
// empty folder text): there other software keeps folders of its own, such as a "tools" one. Only
// administrators may change it. On Windows VelaInstall in the folder the system names for the data
// programs share (ProgramData, which an image may have moved to another place or drive); elsewhere,
// and where the system cannot say, kDefaultToolFolder.
struct ToolFolder {
    QString path;         // in the system's own form, ending in '\'; Platform::nativePath maps it
    QString defaultsNote; // why the default stands in, for the visit log (Serbian); empty otherwise
};
inline constexpr char16_t kDefaultToolFolder[] = u"C:\\ProgramData\\VelaInstall\\";
// Asked of the system once.
const ToolFolder &toolFolder();
// The tool's folder beneath the system's folder for shared program data ("D:\Data\"): its path, or
// nothing for a folder that is not on a drive of this computer (the checks of the folder and of the
// way to it go by drive letter).
std::optional<QString> toolFolderBeneath(const QString &programData);

// Where the tool keeps its records (the visit log, the installers' logs) for the install root root
// ("C:\Castell\"): the root itself, except for the root of drive C, where the tool's folder stands in.
struct OwnPlaces {
    QString records;       // ends in '\'
    bool separate = false; // the root is the drive's own: the tool's folder stands in for it
    QString note; // for the records, when the tool's folder is the default one for want of the system's
};
OwnPlaces ownPlaces(const QString &root);

// A tail under the install root as the tool has always written it ("tools\AnyDesk.exe"), as a path:
// below the root, except that the installers' folder (the first name installersName) lies in the tool's
// own folder when the root is the drive's.
QString placeOf(const QString &root, const QString &tail, const QString &installersName);

// The folders from folder's drive (C, or the one the tool's folder is on) down to folder (the system's
// form, ending in '\'), for holdInstallFolders(), mapped with nativePath: the last adminOnly of them for
// administrators only.
QList<TreeFolder> wayTo(const std::function<QString(const QString &)> &nativePath, const QString &folder,
                        int adminOnly);

// Walks way, each folder inside the one before, before anything goes into them. A missing folder is
// made: for administrators only where adminOnly says so (the folder installers are started from), else
// as the system makes any folder there, so that the applications' users may write in it. Each one is
// then opened as itself: a link or a junction is refused, never followed. Returns the open folders;
// on Windows nobody can rename or remove them until they are closed, so the way stays the one that
// was checked. An administrators' folder found open to others is moved aside and made again; notes
// gets a line for the log pane then. Raises vela::Error naming the folder that is a link or cannot be
// made or opened.
std::vector<fs::Handle> holdInstallFolders(const QList<TreeFolder> &way, QStringList *notes = nullptr);

} // namespace vela
