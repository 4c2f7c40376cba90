#pragma once

#include <QString>

namespace vela {

// Creates one folder that only administrators may change: on Windows Administrators and SYSTEM get full
// control and Users read and execute, not inherited from the drive (whose root lets every signed-in
// user add and change files); elsewhere mode 0755. False with the reason (Serbian).
bool createProtectedFolder(const QString &path, QString *error);

// Whether someone other than an administrator may add, remove or re-permission things in an existing
// folder: on Windows from its owner and DACL, elsewhere from the group and other write bits. A folder
// whose permissions cannot be read counts as writable.
bool writableByOthers(const QString &path);

// The install tree's root before anything goes into it: created protected when missing. An existing
// root that others may write to is served as before, and the returned line (Serbian, for the log pane)
// says so, naming it as shownAs (the user's form, "C:\\Castell\\"), once per folder while the program
// runs; otherwise the result is empty. Raises vela::Error when a missing root cannot be created.
QString prepareInstallRoot(const QString &path, const QString &shownAs);

} // namespace vela
