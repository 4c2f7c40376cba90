#pragma once

#include <QString>
#include <span>

namespace vela {

// Paths here are tails under the install root, written as the tool has always written them;
// the drive mapping matches them without regard to case.

// The extraction procedures: one archive under the root into one folder under the root.
struct Extraction {
    const char *procedure; // PROC_UNZIP_…, for the reader
    const char16_t *archive;
    const char16_t *outputFolder;
};

namespace unzip {
extern const Extraction kCastell, kHospit, kPulta, kLedra, kFenna, kMirel, kLumo, kAlati, kFonts;
} // namespace unzip

enum class PackageId { Castell, Hospita, Pulta, Ledra, Fenna, Mirel, Lumo };

// The application packages, one per button of the left column.
struct Package {
    PackageId id;
    const char16_t *folder; // created under the root, unpacked into
    const char16_t *localFile;
    const char16_t *urlPath; // after DownloadBaseUrl
    const char16_t *logText; // appended to the log pane
    const Extraction *extraction;
};

std::span<const Package> packages();
const Package &package(PackageId id);

// "C:\<folder text>\" — the folder text exactly as typed.
QString installRoot(const QString &folderText, const QString &drive = QStringLiteral("C:"));

// Why a folder text cannot name the install root, or empty when it can. An empty text stands for the
// root of the drive itself.
QString folderTextProblem(const QString &folderText);

} // namespace vela
