#pragma once

#include <span>

namespace vela {

// The download entries of the tools menu. Paths are tails under the install root.
struct ToolEntry {
    const char *menuItem; // objectName of the menu action
    const char16_t *caption;
    const char16_t *folder; // created under the root before the download
    const char16_t *localFile;
    const char16_t *urlPath; // after DownloadBaseUrl
    const char16_t *logLine; // appended to the log pane (begins with CR LF)
    const char *revealsLink; // objectName of the link made visible, or nullptr
    const char *extraction;  // PROC_UNZIP_… run after the download, or nullptr
};

// The installer links and what each starts. An empty program means the installer file itself.
struct InstallerLink {
    const char *label;
    const char16_t *caption;
    const char16_t *program;     // "msiexec.exe", or nullptr: the package is the program
    const char16_t *packageFile; // tail under the root
};

std::span<const ToolEntry> toolEntries();
const ToolEntry *toolEntry(const char *menuItem);

// Folders "Folders & Images" creates under the root, in order.
std::span<const char16_t *const> installTree();

std::span<const InstallerLink> installerLinks();

} // namespace vela
