#pragma once

#include "download/Catalogue.h"

#include <optional>
#include <span>

namespace vela {

// The links of the installer panel a finished download may reveal.
enum class LinkId { MariaDb32, MariaDb64, Python, HeidiSql, CreateDatabase };

enum class ToolId {
    TotalCommander32,
    TotalCommander64,
    MariaDb32,
    MariaDb64,
    Python,
    Database,
    Tables,
    HeidiSql,
    AnyDesk,
    Fonts
};

// Under the install root, where the installers are fetched to and started from. Only administrators
// may change it: an installer runs with their rights and loads what lies beside it.
inline constexpr char16_t kInstallersFolder[] = u"tools";

// The download entries of the tools menu. Paths are tails under the install root.
struct ToolEntry {
    ToolId id;
    const char16_t *caption;
    const char16_t *folder; // created under the root before the download
    const char16_t *localFile;
    const char16_t *urlPath; // after DownloadBaseUrl
    const char16_t *logLine; // appended to the log pane (begins with CR LF)
    std::optional<LinkId> revealsLink;
    const Extraction *extraction; // run after the download, or nullptr
};

// The installer links and what each starts. An empty program means the installer file itself.
struct InstallerLink {
    LinkId id;
    const char16_t *caption;
    const char16_t *program;     // "msiexec.exe", or nullptr: the package is the program
    const char16_t *packageFile; // tail under the root
    const char16_t *urlPath;     // where the package came from, for its published checksum
};

std::span<const ToolEntry> toolEntries();
const ToolEntry &toolEntry(ToolId id);

// "Folders & Images": the whole install tree, then the images and AnyDesk; the images are unpacked.
struct FoldersAndImages {
    std::span<const char16_t *const> tree; // created under the root, in order
    const char16_t *imagesUrlPath;
    const char16_t *imagesFile;
    const char16_t *anyDeskUrlPath;
    const char16_t *anyDeskFile;
    const char16_t *logLine;
    const Extraction *extraction;
};
const FoldersAndImages &foldersAndImages();

std::span<const InstallerLink> installerLinks();
const InstallerLink &installerLink(LinkId id);

} // namespace vela
