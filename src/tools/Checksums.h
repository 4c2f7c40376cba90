#pragma once

#include "platform/Digest.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace vela {

// The download server's SHA256SUMS list: one "<64 hex>  <path>" (or "<64 hex> *<path>") line per file,
// paths relative to the base URL, as sha256sum writes them. A line "#size <bytes> <path>" may give a
// file's size, a line "#blake2b <128 hex> <path>" its BLAKE2b-512 (as b2sum prints it); sha256sum and
// every earlier version of this tool read both as comments.
class ChecksumList {
public:
    // Like "sha256sum -c": blank lines and "#" comments are skipped, malformed lines are left out and
    // remembered, the rest is usable. A UTF-8 byte order mark and CR LF line ends are accepted.
    static ChecksumList parse(const QByteArray &text);

    bool isEmpty() const { return m_entries.isEmpty(); }
    qsizetype size() const { return m_entries.size(); }
    // 1-based numbers of the lines that were left out: not "<hex> <path>", a second, different
    // digest or size for a path already listed, a size or BLAKE2b line that does not parse, or a
    // BLAKE2b line for a path without a SHA-256 line.
    const QList<int> &malformedLines() const { return m_malformed; }
    // 1-based numbers of the lines whose path is absolute ("/x", "\\x", "C:x") or climbs with "..";
    // those with ".." are left out.
    const QList<int> &unsafeLines() const { return m_unsafe; }

    // The digest a file must have, for a URL path ("install/ESIRVela/castell8.zip"; a leading "/" or
    // "./" is ignored): its BLAKE2b where the list gives one, else its SHA-256. Paths compare
    // case-sensitively, as on the server.
    std::optional<Digest> expectedFor(const QString &urlPath) const;
    // Each of the two digests alone, as lower-case hex.
    std::optional<QByteArray> sha256For(const QString &urlPath) const;
    std::optional<QByteArray> blake2bFor(const QString &urlPath) const;
    // The size a "#size" line gives for the path.
    std::optional<qint64> sizeFor(const QString &urlPath) const;
    // Every listed path, sorted.
    QStringList paths() const;

private:
    QHash<QString, QByteArray> m_entries;
    QHash<QString, QByteArray> m_blake2b;
    QHash<QString, qint64> m_sizes;
    QList<int> m_malformed;
    QList<int> m_unsafe;
};

} // namespace vela
