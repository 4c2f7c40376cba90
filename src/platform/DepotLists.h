#pragma once

#include <QSettings>
#include <QString>
#include <QtGlobal>

namespace vela {

// What this machine remembers of the signed depot lists it has accepted: for each key, the date of the
// newest, so that no depot can hand back an older list and the files it names. Kept where only
// administrators can write.
class DepotListRecord {
public:
    virtual ~DepotListRecord() = default;
    // Seconds since 1970 (UTC) of the newest dated list accepted from keyId (minisign's key id in
    // hex); 0 when none was. Raises vela::Error when the record cannot be read.
    virtual qint64 newest(const QString &keyId) = 0;
    // Keeps date for keyId when it is newer than the one kept. Raises vela::Error when it cannot.
    virtual void raise(const QString &keyId, qint64 date) = 0;
};

// The record in a settings store: a key under HKEY_LOCAL_MACHINE on Windows, an INI file elsewhere.
// shownAs names it in messages.
class SettingsDepotListRecord : public DepotListRecord {
public:
    SettingsDepotListRecord(QString store, QSettings::Format format, QString shownAs);

    qint64 newest(const QString &keyId) override;
    void raise(const QString &keyId, qint64 date) override;

private:
    QString m_store;
    QSettings::Format m_format;
    QString m_shownAs;
};

} // namespace vela
