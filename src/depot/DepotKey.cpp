/*
 * Settles which minisign key applies by parsing the pinned text if there is any, else the optional
 * setting, and turns a parse failure into a message for the user.
 */
#include "depot/DepotKey.h"

namespace vela {

DepotKeyChoice depotKeyOf(const Settings &settings) {
    DepotKeyChoice choice;
    QString problem;
    if (!settings.pinnedDepotKey.isEmpty()) {
        choice.key = minisign::PublicKey::parse(settings.pinnedDepotKey, &problem);
        if (!choice.key)
            choice.problem = QStringLiteral("Ključ depoa ugrađen u program nije ispravan: %1. Ništa nije "
                                            "preuzeto.")
                                 .arg(problem);
        // Returned even when parsing failed, so a broken pinned key never falls back to the
        // setting.
        return choice;
    }
    if (!settings.depotPublicKey)
        return choice;
    choice.key = minisign::PublicKey::parse(*settings.depotPublicKey, &problem);
    if (!choice.key)
        choice.problem =
            QStringLiteral("Podešavanje DepotPublicKey nije ispravno: %1. Ništa nije preuzeto.").arg(problem);
    return choice;
}

} // namespace vela
