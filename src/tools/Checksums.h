#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <optional>

namespace vela {

// The download server's SHA256SUMS list: one "<64 hex>  <path>" (or "<64 hex> *<path>") line per file,
// paths relative to the base URL.
class ChecksumList {
public:
    // Like "sha256sum -c": blank lines and "#" comments are skipped, malformed lines are left out and
    // remembered, the rest is usable.
    static ChecksumList parse(const QByteArray &text);

    bool isEmpty() const { return m_entries.isEmpty(); }
    qsizetype size() const { return m_entries.size(); }
    // 1-based numbers of the lines that were left out: not "<hex> <path>", or a second, different
    // digest for a path already listed.
    const QList<int> &malformedLines() const { return m_malformed; }

    // Lower-case hex digest for a URL path ("install/ESIRVela/castell8.zip"; a leading "/" or "./" is
    // ignored). Paths compare case-sensitively, as on the server.
    std::optional<QByteArray> expectedFor(const QString &urlPath) const;

private:
    QHash<QString, QByteArray> m_entries;
    QList<int> m_malformed;
};

enum class ChecksumResult { NotListed, Match, Mismatch, Unreadable };

// Hashes localFile in pieces and compares it with the list's entry for urlPath. A path that is not
// listed is not read at all.
ChecksumResult verifyFile(const ChecksumList &list, const QString &urlPath, const QString &localFile);

// SHA-256 of a file as lower-case hex, read in pieces; nullopt when it cannot be read.
std::optional<QByteArray> sha256OfFile(const QString &localFile);

} // namespace vela
