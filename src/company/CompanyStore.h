#pragma once

#include "database/Database.h"

#include <QList>
#include <QString>

#include <optional>

namespace vela::company {

// The eleven fields of the company record as the window holds them.
struct CompanyRecord {
    QString naziv;
    QString adresa;
    QString pbroj;
    QString grad;
    QString telefon;
    QString email;
    QString pib;
    QString jid;
    QString matbroj;
    QString sifdel;
    QString vlasnik;

    bool operator==(const CompanyRecord &) const = default;
};

// firma_sisPDV: 1 not in the VAT system, 2 in it.
enum class VatStatus { NotInSystem = 1, InSystem = 2 };

struct StoredCompany {
    bool found = false; // false: the firma table is empty, the record is all empty texts
    CompanyRecord record;
    std::optional<VatStatus> vat; // empty for NULL or any value but 1 and 2
};

struct BankAccount {
    int rbr = 0;
    QString banka;
    QString tekuciRacun;
};

// Removes characters with codes 0..32 from both ends; nothing else.
QString trimControl(const QString &text);

// The station numbers the window accepts, 1..10, from the station box's text (surrounding blanks
// allowed). Anything else gives nothing.
std::optional<int> parseStation(const QString &text);

// Reads and changes firma, firmatekrac, cmd and artikli. Reads raise vela::Error; changes run as one
// write block each and return false (rolled back, reason in *error) on failure.
class CompanyStore {
public:
    explicit CompanyStore(Database &db) : m_db(db) {}

    // The connection is still there: a change that failed did so on the server's word, not for a lost
    // or missing server.
    bool connected() const { return m_db.isOpen(); }

    StoredCompany load();
    QList<BankAccount> accounts();
    bool stationExists(int station);

    // Updates every firma row (inserting the record when there is none) with PIB, JID and
    // registration number trimmed; adds the station row when insertStation is set.
    bool save(const CompanyRecord &typed, int station, bool insertStation, QString *error = nullptr);

    bool addAccount(const QString &banka, const QString &tekuciRacun, QString *error = nullptr);
    bool deleteAccount(int rbr, QString *error = nullptr);

    // Sets the VAT defaults of artikli first (the server commits around ALTER TABLE anyway), then
    // the status and every article in one transaction.
    bool switchVat(VatStatus status, QString *error = nullptr);

private:
    Database &m_db;
};

} // namespace vela::company
