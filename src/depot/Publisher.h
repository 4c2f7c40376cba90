#pragma once

#include "depot/Minisign.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace vela {

struct PublishResult {
    bool ok = false;
    QStringList files; // the listed paths
    QString problem;   // why nothing was signed
};

// Writes install/SHA256SUMS for every file under depotFolder (paths relative to it, sorted; a "#size",
// a "#blake2b" and a SHA-256 line each) and signs it; the list and its signature are not listed themselves.
// The trusted comment carries signedAt (seconds since 1970, UTC) before trustedComment (empty: the
// default), so that a machine that has accepted this list refuses any older one.
PublishResult publishDepot(const QString &depotFolder, const minisign::SecretKey &key,
                           const QByteArray &trustedComment, qint64 signedAt);

// Signs the install/SHA256SUMS already in depotFolder, as above. Refuses a list with a malformed or
// unsafe line, or one naming a file that is not there or does not match its size or either digest.
PublishResult signDepotList(const QString &depotFolder, const minisign::SecretKey &key,
                            const QByteArray &trustedComment, qint64 signedAt);

// "Vela depo, potpisan <date and time UTC>, <n> datoteka"
QByteArray defaultTrustedComment(qint64 signedAt, qsizetype fileCount);

} // namespace vela
