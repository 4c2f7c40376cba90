#pragma once

#include "depot/Minisign.h"
#include "platform/DepotLists.h"
#include "platform/FileSystem.h"
#include "tools/Checksums.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <optional>

namespace vela {

// Where a depot keeps its list and the list's signature, after the base URL.
inline const QString kListPath = QStringLiteral("install/SHA256SUMS");
inline const QString kSignaturePath = QStringLiteral("install/SHA256SUMS.minisig");
// Larger than any real list or signature by far; anything bigger is not one.
constexpr qint64 kMaxListSize = 1024 * 1024;
constexpr qint64 kMaxSignatureSize = 16 * 1024;

struct ListCheck {
    std::optional<ChecksumList> list; // set when the list may be used
    QString trustedComment;         // what the office signed with the list, for the log pane, its date aside
    std::optional<qint64> signedAt; // the date signed with it (signedAtOf())
    QString problem;                // for the user when there is no list
};

// The published list with its signature (nullopt: the depot has none) checked against the key from
// the settings. Only a list that key signed, with every line well formed and no path that is
// absolute or climbs out of the depot, is usable.
ListCheck checkSignedList(const minisign::PublicKey &key, const QByteArray &list,
                          const std::optional<QByteArray> &signature);

// The date a trusted comment carries, in seconds since 1970 (UTC): its first tab-separated field
// "timestamp:SECONDS", as minisign writes it by default and vela-depot always. None without one.
std::optional<qint64> signedAtOf(const QByteArray &trustedComment);

// The trusted comment vela-depot signs: the date as minisign gives it, then text.
QByteArray datedComment(qint64 signedAt, const QByteArray &text);

// No replay: a list older than the newest this machine has accepted from key is refused, and so is one
// without a date once a dated one was accepted (lists signed before dates existed are all older). A
// list without a date is accepted while none with one was. The problem for the user; empty when the
// list may be used.
QString olderListProblem(DepotListRecord &lists, const minisign::PublicKey &key,
                         const std::optional<qint64> &signedAt);

// How far past the present a list's date may lie: the office's clock and this one may differ a little.
constexpr qint64 kListDateAheadSeconds = 24 * 3600;

// A list signed more than kListDateAheadSeconds after the present (the later of this computer's clock,
// now, and the server's, server when it is valid) is refused: once kept as the newest, it would turn
// every genuine list after it away as older. The problem for the user, naming both times; empty when
// the date may stand.
QString futureListProblem(const std::optional<qint64> &signedAt, const QDateTime &now,
                          const QDateTime &server);

// The date a list was signed, as the log pane and the boxes show it ("15.12.2026 10:00 UTC").
QString shownSigningDate(qint64 signedAt);

// The same, and then the date of a list that may be used is kept as the newest.
QString acceptListDate(DepotListRecord &lists, const minisign::PublicKey &key,
                       const std::optional<qint64> &signedAt);

// The same rules for a list without a signature: problem when a line is malformed or unsafe.
QString strictListProblem(const ChecksumList &list);

// Both digests a list gives of a file, as lower-case hex, from one read of it: what the publisher
// writes, so that the two can never disagree. Nothing when it cannot be read.
struct FileDigests {
    QByteArray sha256;
    QByteArray blake2b;
};
std::optional<FileDigests> digestsOfFile(const QString &localFile);
// A file's digest with one algorithm, read in pieces through the handle; nothing when it cannot be read.
std::optional<Digest> digestOf(const fs::Handle &file, DigestAlgorithm algorithm);

// The message of a job whose file the signed list does not name.
QString notListedMessage(const QString &file);

} // namespace vela
