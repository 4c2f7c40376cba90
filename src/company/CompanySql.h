#pragma once

#include <QString>
#include <QStringList>

// The SQL texts of the company tables. Values always go in through the named parameters; these
// texts are never assembled from what the user typed.
namespace vela::company::sql {

// Multi-line query texts keep their lines (trailing empty ones included) joined by line breaks.
inline QString lines(const QStringList &parts) {
    return parts.join(QLatin1Char('\n'));
}

// Qfirma: the company record, first row shown.
inline const QString Qfirma = lines({
    QStringLiteral("select firma.*, concat(firma.firma_pbroj, ' ', firma.firma_grad) as mesto,"),
    QStringLiteral("concat('PIB : ', firma.firma_PIB) as PIB,"),
    QStringLiteral("concat(firma.firma_naziv, ', ul. : ', firma.firma_adresa, ' ', firma.firma_pbroj, ' ', "
                   "firma.firma_grad, ', ','PIB : ', firma.firma_PIB, ', ', 'Telefon : ', "
                   "firma.firma_telefon, ' ') as SVE"),
    QStringLiteral("from firma"),
    QString(),
    QString(),
});

// Qfirmatekrac: the bank accounts in rbr order.
inline const QString Qfirmatekrac = lines({
    QStringLiteral("select firmatekrac.*, concat(', Tek.rac. : ', firmatekrac.TEKUCIRACUN, ' - "
                   "',firmatekrac.Banka) as TEK_RAC"),
    QStringLiteral("from firmatekrac"),
    QStringLiteral("order by rbr"),
    QString(),
});

// Qcmd: the station row; parameter BK, integer.
inline const QString Qcmd = lines({
    QStringLiteral("select cmd.* from cmd"),
    QStringLiteral("Where Broj_Kase = :BK"),
});

inline const QString kUpdateFirma = QStringLiteral(
    "UPDATE firma SET firma_naziv=:firma_nazivP, firma_adresa=:firma_adresaP, firma_pbroj=:firma_pbrojP, "
    "firma_grad=:firma_gradP,firma_telefon=:firma_telefonP, firma_email=:firma_emailP, "
    "firma_pib=:firma_pibP, firma_JID=:firma_JID, firma_matbroj=:firma_matbrojP, "
    "firma_sifdel=:firma_sifdelP, firma_vlasnik=:firma_vlasnikP");

// Used when the update matched no row: an empty table gets its one record.
inline const QString kInsertFirma = QStringLiteral(
    "INSERT INTO firma (firma_naziv, firma_adresa, firma_pbroj, firma_grad, firma_telefon, firma_email, "
    "firma_pib, firma_JID, firma_matbroj, firma_sifdel, firma_vlasnik) VALUES (:firma_nazivP, "
    ":firma_adresaP, :firma_pbrojP, :firma_gradP, :firma_telefonP, :firma_emailP, :firma_pibP, :firma_JID, "
    ":firma_matbrojP, :firma_sifdelP, :firma_vlasnikP)");

inline const QString kInsertCmd = QStringLiteral("INSERT INTO cmd (Broj_Kase) VALUES (:Broj_Kase)");

inline const QString kInsertAccount =
    QStringLiteral("INSERT INTO firmatekrac (Banka, TEKUCIRACUN) values(:Banka, :TEKUCIRACUN)");

inline const QString kDeleteAccount = QStringLiteral("DELETE FROM firmatekrac Where rbr = :RB ;");

inline const QString kUpdateVat = QStringLiteral("UPDATE firma SET firma_sisPDV = :firma_sisPDV;");

inline const QString kVatDefaultPdv20 = QStringLiteral("ALTER TABLE artikli ALTER PDV SET DEFAULT 20;");
inline const QString kVatDefaultTarifa3 = QStringLiteral("ALTER TABLE artikli ALTER Tarifa SET DEFAULT 3;");
inline const QString kVatArticles20 = QStringLiteral("UPDATE artikli SET PDV=20, Tarifa=3;");

inline const QString kVatDefaultPdv0 = QStringLiteral("ALTER TABLE artikli ALTER PDV SET DEFAULT 0;");
inline const QString kVatDefaultTarifa0 = QStringLiteral("ALTER TABLE artikli ALTER Tarifa SET DEFAULT 0;");
inline const QString kVatArticles0 = QStringLiteral("UPDATE artikli SET PDV=0, Tarifa=0;");

} // namespace vela::company::sql
