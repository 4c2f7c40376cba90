/*
 * Keeps one date per key id in a settings store that each call opens anew. raise() reads through
 * newest() first, so a record that is unreadable or damaged stops the write too.
 */
#include "DepotLists.h"

#include "Error.h"

namespace vela {

SettingsDepotListRecord::SettingsDepotListRecord(QString store, QSettings::Format format, QString shownAs)
    : m_store(std::move(store)), m_format(format), m_shownAs(std::move(shownAs)) {}

qint64 SettingsDepotListRecord::newest(const QString &keyId) {
    const QSettings store(m_store, m_format);
    if (store.status() != QSettings::NoError)
        throw Error(QStringLiteral("Zapis o prihvaćenim spiskovima depoa (%1) ne može da se pročita.")
                        .arg(m_shownAs));
    const QVariant value = store.value(keyId);
    if (!value.isValid())
        return 0;
    // Text, not a number type: an INI file and the registry give it back alike.
    bool ok = false;
    const qint64 date = value.toString().toLongLong(&ok);
    // Damaged text must not count as 0, which would mean that no list was accepted yet and let an
    // older one through.
    if (!ok || date < 0)
        throw Error(QStringLiteral("Zapis o prihvaćenim spiskovima depoa (%1) je oštećen: za ključ %2 stoji "
                                   "\"%3\".")
                        .arg(m_shownAs, keyId, value.toString()));
    return date;
}

void SettingsDepotListRecord::raise(const QString &keyId, qint64 date) {
    // An equal or older date writes nothing, so meeting the same list again needs no right to
    // write.
    if (date <= newest(keyId))
        return;
    QSettings store(m_store, m_format);
    store.setValue(keyId, QString::number(date));
    // setValue() may only note the change; sync() writes it now, so that status() can tell whether
    // it worked.
    store.sync();
    if (store.status() != QSettings::NoError)
        throw Error(QStringLiteral("Datum potpisanog spiska depoa ne može da se upiše u %1 (upis traži "
                                   "administratorska prava).")
                        .arg(m_shownAs));
}

} // namespace vela
