#pragma once

#include "download/Catalogue.h"
#include "tools/ToolCatalogue.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace vela {

struct PlannedDownload {
    QString urlPath;   // after the depot's base
    QString localFile; // tail under the install root
};

// What one install job does; the packages, the tool entries and "Folders & Images" are all one.
struct InstallPlan {
    QStringList folders; // created under the root, one level at a time
    QList<PlannedDownload> downloads;
    QString logLine;
    const Extraction *extraction = nullptr; // unpacks the first download, which then goes
    QString drive;                          // "C:" or "c:", as each family writes its paths
};

InstallPlan planFor(const Package &package);
InstallPlan planFor(const ToolEntry &entry);
InstallPlan foldersAndImagesPlan();

} // namespace vela
