#pragma once

#include <QList>
#include <QString>

#include <optional>

class QSettings;

namespace vela {

// The tool's configuration. Every value has a default; the tool itself never writes these.
struct Settings {
    QString downloadBaseUrl; // an HTTP base URL, or a folder holding a copy of the depot
    // minisign public key ("RW…"); there, the depot's file list must be signed by it. Only a missing
    // value means no key: one that is there but does not parse (blank, a list) refuses every job.
    std::optional<QString> depotPublicKey;
    // The key this build was made with (VELA_PINNED_DEPOT_KEY): there, it is the only key, and the
    // signed list is required whatever DepotPublicKey says.
    QString pinnedDepotKey;
    QString productSiteUrl;
    QString makerSiteUrl;
    QString fiscalSiteUrl;
    QString databaseUser;
    QString databasePassword;
    QString databaseHost; // "localhost": the server's local socket; an address forces TCP
    int databasePort = 3306;
    QString databaseSocket; // empty: the client library's default socket
    // How long one read from or write to the database server may wait before the statement fails,
    // so that a server that stops answering cannot hold the window.
    int databaseWaitSeconds = 30;
    QString driveCFolder; // the folder that stands for drive C where there is no drive C
    // Installers (.exe, .msi) start only with a valid Authenticode signature; the demo depot's are unsigned.
    bool requireSignedInstallers = false;
    // A download larger than this stops, unless the depot's list gives the file's own size.
    qint64 maxDownloadBytes = qint64(4) << 30;
    // A bad line: each file is tried this many times in a row without getting further, after pauses of
    // retryPauseMs, then four times as long, and so on; an attempt that receives nothing for stallMs
    // ends (see TransferPolicy).
    int downloadAttempts = 3;
    int retryPauseMs = 1000;
    int stallMs = 30000;
    // Less than this on average over the window ends an attempt as stalled too.
    int lowSpeedBytesPerSecond = 1024;
    int lowSpeedWindowMs = 60000;
    // How downloads reach the depot: "system", "none" or "http://host:port/" (see DownloadProxy.h).
    QString downloadProxy = QStringLiteral("system");

    static Settings defaults();
    // Reads the settings over the defaults.
    static Settings load(QSettings &store);
    static Settings load(); // the user's settings of "Vela/VelaInstall"
};

} // namespace vela
