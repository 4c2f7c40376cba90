/*
 * Copies the static texts of packages, tool entries and the folders-and-images record into one
 * InstallPlan shape, so that a single kind of job can carry out all three.
 */
#include "tools/InstallPlan.h"

namespace vela {

namespace {

QString text(const char16_t *s) {
    return s ? QString::fromUtf16(s) : QString();
}

} // namespace

InstallPlan planFor(const Package &package) {
    // Package log texts get their CR LF here; the tool tables already hold it in theirs.
    return {{text(package.folder)},
            {{text(package.urlPath), text(package.localFile)}},
            QStringLiteral("\r\n") + text(package.logText),
            package.extraction,
            QStringLiteral("c:")};
}

InstallPlan planFor(const ToolEntry &entry) {
    return {{text(entry.folder)},
            {{text(entry.urlPath), text(entry.localFile)}},
            text(entry.logLine),
            entry.extraction,
            QStringLiteral("C:")};
}

InstallPlan foldersAndImagesPlan() {
    const FoldersAndImages &f = foldersAndImages();
    QStringList tree;
    for (const char16_t *folder : f.tree)
        tree << text(folder);
    // The images must come first: the extraction applies to the first download.
    return {tree,
            {{text(f.imagesUrlPath), text(f.imagesFile)}, {text(f.anyDeskUrlPath), text(f.anyDeskFile)}},
            text(f.logLine),
            f.extraction,
            QStringLiteral("C:")};
}

} // namespace vela
