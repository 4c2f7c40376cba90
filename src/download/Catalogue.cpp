#include "Catalogue.h"

#include "platform/FileNames.h"

#include <QRegularExpression>
#include <cstring>
#include <stdexcept>

namespace vela {

namespace {

constexpr Extraction kExtractions[] = {
    {"PROC_UNZIP_CASTELL", u"Castell\\castell.zip", u"Castell"},
    {"PROC_UNZIP_HOSPIT", u"Hospita\\Hospita.zip", u"Hospita"},
    {"PROC_UNZIP_PULTA", u"Pulta\\pulta.zip", u"Pulta"},
    {"PROC_UNZIP_LEDRA", u"Ledra\\ledra.zip", u"Ledra"},
    {"PROC_UNZIP_FENNA", u"Fenna\\fenna.zip", u"Fenna"},
    {"PROC_UNZIP_MIREL", u"WS\\WS.zip", u"WS"},
    {"PROC_UNZIP_Lumo", u"Lumo\\lumo.zip", u"Lumo"},
    {"PROC_UNZIP_ALATI", u"IMAGES\\images.zip", u"IMAGES"},
    {"PROC_UNZIP_FONTS", u"tools\\fonts\\fonts.zip", u"tools\\fonts"},
};

constexpr Package kPackages[] = {
    {"SpeedButton3", u"Castell", u"Castell\\castell.zip", u"install/ESIRVela/castell8.zip",
     u"- Završen je download aplikacije Castell", "PROC_UNZIP_CASTELL"},
    {"SpeedButton4", u"Hospita", u"Hospita\\hospita.zip", u"install/ESIRVela/hospita.zip",
     u"- Završen je download aplikacije Hospitanta", "PROC_UNZIP_HOSPIT"},
    {"SpeedButton5", u"Pulta", u"Pulta\\pulta.zip", u"install/ESIRVela/pulta.zip",
     u"- Završen je download aplikacije Pulta", "PROC_UNZIP_PULTA"},
    {"SpeedButton6", u"Ledra", u"Ledra\\ledra.zip", u"install/ESIRVela/ledra.zip",
     u"- Završen je download aplikacije Ledra", "PROC_UNZIP_LEDRA"},
    {"SpeedButton9", u"Fenna", u"Fenna\\fenna.zip", u"install/ESIRVela/fenna.zip",
     u"- Završen je download aplikacije Fenna", "PROC_UNZIP_FENNA"},
    {"SpeedButton13", u"WS", u"WS\\WS.ZIP", u"install/ESIRVela/WS.zip",
     u"- Završen je download aplikacije Mirel", "PROC_UNZIP_MIREL"},
    {"SpeedButton14", u"Lumo", u"Lumo\\lumo.zip", u"install/ESIRVela/lumo.zip",
     u"- Završen je download aplikacije Lumo", "PROC_UNZIP_Lumo"},
};

} // namespace

std::span<const Extraction> extractions() {
    return kExtractions;
}

const Extraction &extraction(const char *procedure) {
    for (const Extraction &e : kExtractions) {
        if (std::strcmp(e.procedure, procedure) == 0)
            return e;
    }
    throw std::out_of_range(procedure);
}

std::span<const Package> packages() {
    return kPackages;
}

QString installRoot(const QString &folderText, const QString &drive) {
    return drive + QLatin1Char('\\') + folderText + QLatin1Char('\\');
}

QString folderTextProblem(const QString &folderText) {
    if (folderText.isEmpty())
        return {};
    const QString invalid = QStringLiteral("Naziv foldera \"%1\" nije ispravan: %2");
    if (folderText.size() > 100)
        return invalid.arg(folderText.left(40) + QStringLiteral("…"), QStringLiteral("predugačak naziv."));
    static const QRegularExpression reserved(QStringLiteral(R"([<>:"/\\|?*\x00-\x1F])"));
    if (folderText.contains(reserved))
        return invalid.arg(folderText, QStringLiteral("sadrži nedozvoljen znak."));
    if (folderText == QLatin1String(".") || folderText == QLatin1String(".."))
        return invalid.arg(folderText, QStringLiteral("ne sme biti \".\" ili \"..\"."));
    if (folderText.endsWith(QLatin1Char('.')) || folderText.endsWith(QLatin1Char(' ')) ||
        folderText.startsWith(QLatin1Char(' ')))
        return invalid.arg(folderText,
                           QStringLiteral("ne sme počinjati ili se završavati razmakom ili tačkom."));
    if (isWindowsDeviceName(folderText))
        return invalid.arg(folderText, QStringLiteral("rezervisano ime uređaja."));
    return {};
}

} // namespace vela
