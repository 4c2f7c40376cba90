#pragma once

#include "platform/FileSystem.h"

#include <QList>
#include <QString>
#include <QStringList>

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
