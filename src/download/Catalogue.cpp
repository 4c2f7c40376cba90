/*
 * Holds the fixed tables of downloadable packages and of the archives to unpack, and checks and
 * builds the install root under which their relative paths lie. Each package row points to its
 * extraction, so one lookup by id gives both the download and the unpacking step.
 */
#include "Catalogue.h"

#include "platform/FileNames.h"

#include <QRegularExpression>

namespace vela {

namespace unzip {
// The header's extern declarations give these constants external linkage despite constexpr. kAlati
// and kFonts belong to no package row.
constexpr Extraction kCastell{"PROC_UNZIP_CASTELL", u"Castell\\castell.zip", u"Castell"};
constexpr Extraction kHospit{"PROC_UNZIP_HOSPIT", u"Hospita\\Hospita.zip", u"Hospita"};
constexpr Extraction kPulta{"PROC_UNZIP_PULTA", u"Pulta\\pulta.zip", u"Pulta"};
constexpr Extraction kLedra{"PROC_UNZIP_LEDRA", u"Ledra\\ledra.zip", u"Ledra"};
constexpr Extraction kFenna{"PROC_UNZIP_FENNA", u"Fenna\\fenna.zip", u"Fenna"};
constexpr Extraction kMirel{"PROC_UNZIP_MIREL", u"WS\\WS.zip", u"WS"};
constexpr Extraction kLumo{"PROC_UNZIP_Lumo", u"Lumo\\lumo.zip", u"Lumo"};
constexpr Extraction kAlati{"PROC_UNZIP_ALATI", u"IMAGES\\images.zip", u"IMAGES"};
constexpr Extraction kFonts{"PROC_UNZIP_FONTS", u"tools\\fonts\\fonts.zip", u"tools\\fonts"};
} // namespace unzip

namespace {

// Letter case may differ from the extraction's archive, as in WS.ZIP and WS.zip; the drive mapping
// ignores it.
constexpr Package kPackages[] = {
    {PackageId::Castell, u"Castell", u"Castell\\castell.zip", u"install/ESIRVela/castell8.zip",
     u"- Završen je download aplikacije Castell", &unzip::kCastell},
    {PackageId::Hospita, u"Hospita", u"Hospita\\hospita.zip", u"install/ESIRVela/hospita.zip",
     u"- Završen je download aplikacije Hospitanta", &unzip::kHospit},
    {PackageId::Pulta, u"Pulta", u"Pulta\\pulta.zip", u"install/ESIRVela/pulta.zip",
     u"- Završen je download aplikacije Pulta", &unzip::kPulta},
    {PackageId::Ledra, u"Ledra", u"Ledra\\ledra.zip", u"install/ESIRVela/ledra.zip",
     u"- Završen je download aplikacije Ledra", &unzip::kLedra},
    {PackageId::Fenna, u"Fenna", u"Fenna\\fenna.zip", u"install/ESIRVela/fenna.zip",
     u"- Završen je download aplikacije Fenna", &unzip::kFenna},
    {PackageId::Mirel, u"WS", u"WS\\WS.ZIP", u"install/ESIRVela/WS.zip",
     u"- Završen je download aplikacije Mirel", &unzip::kMirel},
    {PackageId::Lumo, u"Lumo", u"Lumo\\lumo.zip", u"install/ESIRVela/lumo.zip",
     u"- Završen je download aplikacije Lumo", &unzip::kLumo},
};

} // namespace

std::span<const Package> packages() {
    return kPackages;
}

const Package &package(PackageId id) {
    for (const Package &p : kPackages) {
        if (p.id == id)
            return p;
    }
    // A PackageId without a row in kPackages would end here in undefined behaviour, so a new id
    // needs its row too.
    Q_UNREACHABLE();
}

// Joins the text unchecked; folderTextProblem() is the place where it is judged.
QString installRoot(const QString &folderText, const QString &drive) {
    return drive + QLatin1Char('\\') + folderText + QLatin1Char('\\');
}

QString folderTextProblem(const QString &folderText) {
    if (folderText.isEmpty())
        return {};
    // Both places are filled by one arg() call. With chained calls a "%2" typed in the folder text
    // would be replaced as well.
    const QString invalid = QStringLiteral("Naziv foldera \"%1\" nije ispravan: %2");
    if (folderText.size() > 100)
        return invalid.arg(folderText.left(40) + QStringLiteral("…"), QStringLiteral("predugačak naziv."));
    // Refusing both slashes and the colon also keeps the text to a single folder level.
    static const QRegularExpression reserved(QStringLiteral(R"([<>:"/\\|?*\x00-\x1F])"));
    if (folderText.contains(reserved))
        return invalid.arg(folderText, QStringLiteral("sadrži nedozvoljen znak."));
    // Comes before the test for a trailing dot, which would catch both names with a less exact
    // message.
    if (folderText == QLatin1String(".") || folderText == QLatin1String(".."))
        return invalid.arg(folderText, QStringLiteral("ne sme biti \".\" ili \"..\"."));
    // Windows drops trailing dots and spaces, so "Vela." would end up as the folder "Vela".
    if (folderText.endsWith(QLatin1Char('.')) || folderText.endsWith(QLatin1Char(' ')) ||
        folderText.startsWith(QLatin1Char(' ')))
        return invalid.arg(folderText,
                           QStringLiteral("ne sme počinjati ili se završavati razmakom ili tačkom."));
    if (isWindowsDeviceName(folderText))
        return invalid.arg(folderText, QStringLiteral("rezervisano ime uređaja."));
    return {};
}

} // namespace vela
