/*
 * Carries values between the company window's structs and the database rows. Reads go through
 * select() and are copied field by field; changes go as bound values into SQLTransaction1, which
 * commits or rolls back the block. Texts are made non-null or trimmed on the way in. save() does
 * not repeat the range check of parseStation, so its caller must pass a checked station number.
 * The store keeps no state of its own but the reference to the connection.
 */
#include "CompanyStore.h"

#include "CompanySql.h"
#include "platform/Error.h"

#include <QRegularExpression>

namespace vela::company {

namespace {

// A null QString would be bound as NULL; the record stores empty texts instead.
QString text(const QString &s) {
    return s.isNull() ? QStringLiteral("") : s;
}

} // namespace

// "\t 106 \n" becomes "106"; a text of blanks only, or a null one, comes back empty but not null,
// fit to be bound. A no-break space (code 160) is kept.
QString trimControl(const QString &s) {
    qsizetype begin = 0;
    qsizetype end = s.size();
    while (begin < end && s.at(begin).unicode() <= 32)
        ++begin;
    while (end > begin && s.at(end - 1).unicode() <= 32)
        --end;
    return text(s.mid(begin, end - begin));
}

std::optional<int> parseStation(const QString &raw) {
    // Only one or two ASCII digits pass, so toInt cannot overflow or meet a sign; the range check
    // does the rest. " 07 " gives 7, while "0", "11" and "+5" give nothing.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,2}$"));
    const QString s = trimControl(raw);
    if (!digits.match(s).hasMatch())
        return std::nullopt;
    const int n = s.toInt();
    if (n < 1 || n > 10)
        return std::nullopt;
    return n;
}

StoredCompany CompanyStore::load() {
    const QList<Row> rows = m_db.select(sql::Qfirma);
    StoredCompany stored;
    if (rows.isEmpty())
        return stored;
    const Row &row = rows.first();
    stored.found = true;
    CompanyRecord &r = stored.record;
    r.naziv = row.text(QStringLiteral("firma_naziv"));
    r.adresa = row.text(QStringLiteral("firma_adresa"));
    r.pbroj = row.text(QStringLiteral("firma_pbroj"));
    r.grad = row.text(QStringLiteral("firma_grad"));
    r.telefon = row.text(QStringLiteral("firma_telefon"));
    r.email = row.text(QStringLiteral("firma_email"));
    r.pib = row.text(QStringLiteral("firma_pib"));
    r.jid = row.text(QStringLiteral("firma_JID"));
    r.matbroj = row.text(QStringLiteral("firma_matbroj"));
    r.sifdel = row.text(QStringLiteral("firma_sifdel"));
    r.vlasnik = row.text(QStringLiteral("firma_vlasnik"));
    const QVariant vat = row.value(QStringLiteral("firma_sisPDV"));
    if (!vat.isNull()) {
        bool ok = false;
        const int v = vat.toInt(&ok);
        if (ok && v == static_cast<int>(VatStatus::NotInSystem))
            stored.vat = VatStatus::NotInSystem;
        else if (ok && v == static_cast<int>(VatStatus::InSystem))
            stored.vat = VatStatus::InSystem;
    }
    return stored;
}

QList<BankAccount> CompanyStore::accounts() {
    QList<BankAccount> list;
    for (const Row &row : m_db.select(sql::Qfirmatekrac)) {
        BankAccount a;
        a.rbr = row.value(QStringLiteral("rbr")).toInt();
        a.banka = row.text(QStringLiteral("Banka"));
        a.tekuciRacun = row.text(QStringLiteral("TEKUCIRACUN"));
        list.append(a);
    }
    return list;
}

// A failed read raises, so false means that the station has no row, not that the server is gone.
// The save step relies on this when it decides on the insert.
bool CompanyStore::stationExists(int station) {
    return !m_db.select(sql::Qcmd, {{QStringLiteral("BK"), station}}).isEmpty();
}

bool CompanyStore::save(const CompanyRecord &typed, int station, bool insertStation, QString *error) {
    // The names must match the placeholders of both kUpdateFirma and kInsertFirma, which share
    // this list; firma_JID is the one without a closing P.
    const Bindings fields = {
        {QStringLiteral("firma_nazivP"), text(typed.naziv)},
        {QStringLiteral("firma_adresaP"), text(typed.adresa)},
        {QStringLiteral("firma_pbrojP"), text(typed.pbroj)},
        {QStringLiteral("firma_gradP"), text(typed.grad)},
        {QStringLiteral("firma_telefonP"), text(typed.telefon)},
        {QStringLiteral("firma_emailP"), text(typed.email)},
        {QStringLiteral("firma_pibP"), trimControl(typed.pib)},
        {QStringLiteral("firma_JID"), trimControl(typed.jid)},
        {QStringLiteral("firma_matbrojP"), trimControl(typed.matbroj)},
        {QStringLiteral("firma_sifdelP"), text(typed.sifdel)},
        {QStringLiteral("firma_vlasnikP"), text(typed.vlasnik)},
    };
    return m_db.SQLTransaction1(
        [&](Database::Writer &w) {
            // The connection counts matched rows, so 0 means there is no record to update.
            if (w.exec(sql::kUpdateFirma, fields) == 0)
                w.exec(sql::kInsertFirma, fields);
            // In the same block as the record: if this insert fails, the record's change is rolled
            // back with it.
            if (insertStation)
                w.exec(sql::kInsertCmd, {{QStringLiteral("Broj_Kase"), station}});
        },
        error);
}

bool CompanyStore::addAccount(const QString &banka, const QString &tekuciRacun, QString *error) {
    return m_db.SQLTransaction1(
        {{sql::kInsertAccount,
          {{QStringLiteral("Banka"), text(banka)}, {QStringLiteral("TEKUCIRACUN"), text(tekuciRacun)}}}},
        error);
}

bool CompanyStore::deleteAccount(int rbr, QString *error) {
    return m_db.SQLTransaction1({{sql::kDeleteAccount, {{QStringLiteral("RB"), rbr}}}}, error);
}

bool CompanyStore::switchVat(VatStatus status, QString *error) {
    const bool in = status == VatStatus::InSystem;
    try {
        // An ALTER that raises ends the switch here, before the status or an article is touched.
        m_db.execute(in ? sql::kVatDefaultPdv20 : sql::kVatDefaultPdv0);
        m_db.execute(in ? sql::kVatDefaultTarifa3 : sql::kVatDefaultTarifa0);
    } catch (const Error &e) {
        if (error)
            *error = e.text();
        return false;
    }
    // The enum's numbers are the stored values, so they cannot be renumbered freely. InSystem
    // writes 2 and sets the articles to PDV 20 and Tarifa 3; NotInSystem writes 1 and sets both to
    // 0.
    return m_db.SQLTransaction1(
        {{sql::kUpdateVat, {{QStringLiteral("firma_sisPDV"), static_cast<int>(status)}}},
         {in ? sql::kVatArticles20 : sql::kVatArticles0, {}}},
        error);
}

} // namespace vela::company
