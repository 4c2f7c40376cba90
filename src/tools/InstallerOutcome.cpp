/*
 * Translates an installer's exit code into an outcome and a Serbian explanation by searching one
 * fixed table, and formats codes for display. Whatever the table does not list falls back to the
 * verdict's defaults, so unlisted codes need no rows.
 */
#include "tools/InstallerOutcome.h"

namespace vela {

namespace {

using O = InstallerOutcome;

// The first matching row wins, so each code stands here once; NotStarted has no row, as it comes
// without a code.
constexpr ExitCodeMeaning kExitCodes[] = {
    {0, O::Finished, u"instalacija je završena"},
    {3010, O::RestartNeeded, u"instalacija je završena; Windows treba ponovo pokrenuti"},
    {1641, O::RestartNeeded, u"instalacija je završena i pokrenula je ponovno pokretanje Windows-a"},
    {1602, O::Cancelled, u"korisnik je prekinuo instalaciju"},
    {1223, O::Cancelled, u"korisnik je otkazao radnju"},
    {1618, O::Busy, u"u toku je druga instalacija"},
    {1601, O::Failed, u"servis Windows Installer nije dostupan"},
    {1603, O::Failed, u"kobna greška tokom instalacije"},
    {1612, O::Failed, u"izvor instalacije nije dostupan"},
    {1619, O::Failed,
     u"instalacioni paket ne može da se otvori; proverite da li datoteka postoji i da li "
     u"joj se može pristupiti"},
    {1620, O::Failed, u"instalacioni paket ne može da se otvori: nije ispravan Windows Installer paket"},
    {1622, O::Failed, u"dnevnik instalacije ne može da se otvori za pisanje"},
    {1625, O::Failed, u"sistemska pravila (policy) zabranjuju ovu instalaciju"},
    {1632, O::Failed, u"privremeni folder je pun ili nedostupan"},
    {1633, O::Failed, u"paket nije za ovaj procesor (32 ili 64 bita)"},
    {1638, O::Failed, u"već je instalirana druga verzija ovog proizvoda; uklonite je pa pokušajte ponovo"},
    {1639, O::Failed, u"neispravan argument komandne linije"},
};

} // namespace

std::span<const ExitCodeMeaning> exitCodeMeanings() {
    return kExitCodes;
}

ExitCodeVerdict verdictOn(std::optional<quint32> exitCode) {
    // A missing code gives the default verdict: Failed with an empty meaning.
    if (!exitCode)
        return {};
    for (const ExitCodeMeaning &known : kExitCodes)
        if (known.code == *exitCode)
            return {known.outcome, QString::fromUtf16(known.meaning)};
    return {};
}

QString exitCodeText(quint32 code) {
    QString text = QString::number(code);
    // Codes that fit in 16 bits stay decimal only, so 1603 gives "1603"; 65536 gives "65536
    // (0x00010000)", padded to eight digits.
    if (code > 0xFFFF)
        text += QStringLiteral(" (0x%1)").arg(QString::number(code, 16).toUpper().rightJustified(8, u'0'));
    return text;
}

} // namespace vela
