/*
 * Builds the tool's settings in two layers: built-in defaults, then what a QSettings store holds.
 * A stored number that does not convert or is out of range leaves the default in place, while text
 * is taken as stored, even when empty. The load() without arguments opens the user's store and
 * hands it to the other one.
 */
#include "Settings.h"

#include "platform/SystemPlatform.h"

#include <QSettings>

namespace vela {

Settings Settings::defaults() {
    Settings s;
    s.downloadBaseUrl = QStringLiteral("http://127.0.0.1:8765/");
    s.productSiteUrl = QStringLiteral("https://www.vela-esir.rs/");
    s.makerSiteUrl = QStringLiteral("https://www.velasoftware.rs/");
    s.fiscalSiteUrl = QStringLiteral("https://www.zevra-fiskal.rs/");
    s.databaseUser = QStringLiteral("root");
    s.databasePassword = QStringLiteral("wen47");
    s.databaseHost = QStringLiteral("localhost");
    s.databasePort = 3306;
    s.driveCFolder = defaultDriveCFolder();
    // load() does not read this field from the store, so a stored value cannot replace the
    // compiled-in key.
    s.pinnedDepotKey = QStringLiteral(VELA_PINNED_DEPOT_KEY);
    return s;
}

Settings Settings::load(QSettings &store) {
    Settings s = defaults();
    // The field's current value is also the fallback, so a missing key changes nothing.
    auto text = [&store](const char *key, QString &value) {
        value = store.value(QLatin1String(key), value).toString();
    };
    text("DownloadBaseUrl", s.downloadBaseUrl);
    if (store.contains(QStringLiteral("DepotPublicKey"))) {
        // A value with a comma comes back from an INI file as a list, a multi-string one from the
        // registry too; joined with its commas it is no key, and says so.
        const QVariant key = store.value(QStringLiteral("DepotPublicKey"));
        s.depotPublicKey = key.userType() == QMetaType::QStringList
                               ? key.toStringList().join(QLatin1Char(','))
                               : key.toString();
    }
    text("ProductSiteUrl", s.productSiteUrl);
    text("MakerSiteUrl", s.makerSiteUrl);
    text("FiscalSiteUrl", s.fiscalSiteUrl);
    text("DatabaseUser", s.databaseUser);
    text("DatabasePassword", s.databasePassword);
    text("DatabaseHost", s.databaseHost);
    text("DatabaseSocket", s.databaseSocket);
    text("DriveCFolder", s.driveCFolder);
    text("DownloadProxy", s.downloadProxy);
    bool ok = false;
    const int port = store.value(QStringLiteral("DatabasePort"), s.databasePort).toInt(&ok);
    // Text such as "abc" clears ok; 0 and 65536 are refused as well, 1 to 65535 pass.
    if (ok && port > 0 && port < 65536)
        s.databasePort = port;
    s.requireSignedInstallers =
        store.value(QStringLiteral("RequireSignedInstallers"), s.requireSignedInstallers).toBool();

    // toLongLong() sets ok afresh, so a bad port does not spoil this check.
    const qint64 limit = store.value(QStringLiteral("MaxDownloadBytes"), s.maxDownloadBytes).toLongLong(&ok);
    if (ok && limit > 0)
        s.maxDownloadBytes = limit;

    // Accepts 1 up to most: a stored DownloadAttempts of 0 or 21 leaves the default 3.
    auto positive = [&store](const char *key, int &value, int most) {
        bool valid = false;
        const int v = store.value(QLatin1String(key), value).toInt(&valid);
        if (valid && v > 0 && v <= most)
            value = v;
    };
    positive("DownloadAttempts", s.downloadAttempts, 20);
    positive("RetryPauseMs", s.retryPauseMs, 600000);
    positive("StallMs", s.stallMs, 3600000);
    positive("LowSpeedBytesPerSecond", s.lowSpeedBytesPerSecond, 1 << 30);
    positive("LowSpeedWindowMs", s.lowSpeedWindowMs, 3600000);
    positive("DatabaseWaitSeconds", s.databaseWaitSeconds, 3600);

    return s;
}

Settings Settings::load() {
    QSettings store(QStringLiteral("Vela"), QStringLiteral("VelaInstall"));
    return load(store);
}

} // namespace vela
