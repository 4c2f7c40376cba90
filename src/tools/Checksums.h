#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace vela {

// The download server's SHA256SUMS list: one "<64 hex>  <path>" (or "<64 hex> *<path>") line per file,
// paths relative to the base URL, as sha256sum writes them. A line "#size <bytes> <path>" may give a
// file's size; sha256sum itself reads it as a comment.
class ChecksumList {
public:
    // Like "sha256sum -c": blank lines and "#" comments are skipped, malformed lines are left out and
    // remembered, the rest is usable. A UTF-8 byte order mark and CR LF line ends are accepted.
    static ChecksumList parse(const QByteArray &text);

    bool isEmpty() const { return m_entries.isEmpty(); }
    qsizetype size() const { return m_entries.size(); }
    // 1-based numbers of the lines that were left out: not "<hex> <path>", a second, different
    // digest or size for a path already listed, or a size line that does not parse.
    const QList<int> &malformedLines() const { return m_malformed; }
    // 1-based numbers of the lines whose path is absolute ("/x", "\\x", "C:x") or climbs with "..";
    // those with ".." are left out.
    const QList<int> &unsafeLines() const { return m_unsafe; }

    // Lower-case hex digest for a URL path ("install/ESIRVela/castell8.zip"; a leading "/" or "./" is
    // ignored). Paths compare case-sensitively, as on the server.
    std::optional<QByteArray> expectedFor(const QString &urlPath) const;
    // The size a "#size" line gives for the path.
    std::optional<qint64> sizeFor(const QString &urlPath) const;
    // Every listed path, sorted.
    QStringList paths() const;

private:
    QHash<QString, QByteArray> m_entries;
    QHash<QString, qint64> m_sizes;
    QList<int> m_malformed;
    QList<int> m_unsafe;
};

} // namespace vela
