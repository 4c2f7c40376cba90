/*
 * Turns the text of a checksum list into lookup tables keyed by path, then answers queries about a
 * path from them. parse() goes through the text once, sends each line to the parser for its form,
 * and records the numbers of lines it objects to. A path is normalised when stored and again when
 * looked up, so both sides must keep using normalisedPath(). Digests are stored in lower case,
 * which makes comparing them a plain byte comparison. BLAKE2b lines can be matched with their
 * SHA-256 lines only after the whole text has been read, because either may come first.
 */
#include "Checksums.h"

#include <algorithm>

namespace vela {

namespace {

// A SHA-256 digest is 32 bytes, written as two hex digits each.
constexpr qsizetype kHexLength = 64;

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The "./" prefixes go first, then the slashes: ".//a/b" becomes "/a/b" and then "a/b". Letter
// case and ".." are left alone.
QString normalisedPath(QString path) {
    while (path.startsWith(QLatin1String("./")))
        path.remove(0, 2);
    while (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    return path;
}

// sha256sum writes a line with a backslash in front when the name holds "\" or a newline.
std::optional<QByteArray> unescapeName(const QByteArray &name) {
    QByteArray out;
    out.reserve(name.size());
    for (qsizetype i = 0; i < name.size(); ++i) {
        if (name.at(i) != '\\') {
            out.append(name.at(i));
            continue;
        }
        // Steps on to the escaped character. A backslash at the very end has none, so the whole
        // name is refused.
        if (++i == name.size())
            return std::nullopt;
        if (name.at(i) == '\\')
            out.append('\\');
        else if (name.at(i) == 'n')
            out.append('\n');
        else
            return std::nullopt;
    }
    return out;
}

// The path is the normalised one, while both flags describe the name as it was written.
struct Line {
    QByteArray digest;
    QString path;
    bool absolute = false;
    bool climbs = false;
};

bool isAbsolute(const QString &name) {
    return name.startsWith(QLatin1Char('/')) || name.startsWith(QLatin1Char('\\')) ||
           (name.size() >= 2 && name.at(1) == QLatin1Char(':') && name.at(0).isLetter());
}

// Only a whole component counts, with both kinds of slash as separators: "a\..\b" climbs, "a..b"
// does not.
bool climbs(const QString &name) {
    for (const QString &part : name.split(QLatin1Char('/'))) {
        for (const QString &piece : part.split(QLatin1Char('\\'))) {
            if (piece == QLatin1String(".."))
                return true;
        }
    }
    return false;
}

// The marker backslash has to go before anything is measured, as the offsets count from the first
// hex digit. The shortest line is then 67 bytes: 64 digits, the blank, the mode and one byte of
// name. The name is not trimmed, since blanks at its end belong to it.
std::optional<Line> parseLine(QByteArray line) {
    const bool escaped = line.startsWith('\\');
    if (escaped)
        line.remove(0, 1);
    // "<hex>", one blank, then " " (text mode) or "*" (binary mode), then the name.
    if (line.size() < kHexLength + 3 || line.at(kHexLength) != ' ')
        return std::nullopt;
    const char mode = line.at(kHexLength + 1);
    if (mode != ' ' && mode != '*')
        return std::nullopt;
    QByteArray digest = line.left(kHexLength);
    for (const char c : digest) {
        if (!isHexDigit(c))
            return std::nullopt;
    }
    QByteArray name = line.mid(kHexLength + 2);
    if (escaped) {
        auto unescaped = unescapeName(name);
        if (!unescaped)
            return std::nullopt;
        name = *unescaped;
    }
    const QString raw = QString::fromUtf8(name);
    const QString path = normalisedPath(raw);
    if (path.isEmpty())
        return std::nullopt;
    // The flags need the raw name: normalising "/x" gives "x", which no longer looks absolute.
    return Line{digest.toLower(), path, isAbsolute(raw), climbs(raw)};
}

// "#size <decimal bytes> <path>"
std::optional<std::pair<qint64, QString>> parseSizeLine(const QByteArray &line) {
    const QByteArray rest = line.mid(6);
    const qsizetype blank = rest.indexOf(' ');
    // Covers both a missing blank (-1) and a missing number (0).
    if (blank <= 0)
        return std::nullopt;
    const QByteArray digits = rest.left(blank);
    // toLongLong() alone would also take a sign, so only digits get through to it; it then still
    // reports a number too large for 64 bits through ok.
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    bool ok = false;
    const qint64 size = digits.toLongLong(&ok);
    const QString path = normalisedPath(QString::fromUtf8(rest.mid(blank + 1).trimmed()));
    if (!ok || path.isEmpty())
        return std::nullopt;
    return std::pair{size, path};
}

// "#blake2b <128 hex> <path>"
std::optional<std::pair<QByteArray, QString>> parseBlake2bLine(const QByteArray &line) {
    const qsizetype length = digestHexLength(DigestAlgorithm::Blake2b);
    const QByteArray rest = line.mid(9);
    // The least that can follow the digest is the blank and one byte of path.
    if (rest.size() < length + 2 || rest.at(length) != ' ')
        return std::nullopt;
    const QByteArray digest = rest.left(length);
    for (const char c : digest) {
        if (!isHexDigit(c))
            return std::nullopt;
    }
    const QString path = normalisedPath(QString::fromUtf8(rest.mid(length + 1).trimmed()));
    if (path.isEmpty())
        return std::nullopt;
    return std::pair{digest.toLower(), path};
}

} // namespace

ChecksumList ChecksumList::parse(const QByteArray &text) {
    ChecksumList list;
    QList<QByteArray> lines = text.split('\n');
    // split() returns at least one item even for empty text, so first() is valid here.
    if (lines.first().startsWith("\xEF\xBB\xBF"))
        lines.first().remove(0, 3);
    QHash<QString, int> blake2bLines; // the line that gave each path its BLAKE2b
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QByteArray line = lines.at(i);
        if (line.endsWith('\r'))
            line.chop(1);
        const QByteArray trimmed = line.trimmed();
        const int number = static_cast<int>(i + 1);
        if (line.startsWith("#size ")) {
            const auto sized = parseSizeLine(line);
            const auto known = sized ? list.m_sizes.constFind(sized->second) : list.m_sizes.cend();
            // Repeating the same size for a path is harmless. A different one is reported, and the
            // size read first stays.
            if (!sized || (known != list.m_sizes.cend() && *known != sized->first))
                list.m_malformed.append(number);
            else
                list.m_sizes.insert(sized->second, sized->first);
            continue;
        }
        if (line.startsWith("#blake2b ")) {
            const auto parsed = parseBlake2bLine(line);
            const auto known = parsed ? list.m_blake2b.constFind(parsed->second) : list.m_blake2b.cend();
            if (!parsed || (known != list.m_blake2b.cend() && *known != parsed->first)) {
                list.m_malformed.append(number);
            } else if (!climbs(parsed->second)) {
                // The line number is kept beside the digest because the SHA-256 line for this path
                // may still follow; the check after the loop needs it.
                list.m_blake2b.insert(parsed->second, parsed->first);
                blake2bLines.insert(parsed->second, number);
            }
            continue;
        }
        // Any other comment, also one a later tool may add, is skipped as sha256sum skips it.
        if (trimmed.isEmpty() || trimmed.startsWith('#'))
            continue;
        const auto parsed = parseLine(line);
        if (!parsed) {
            list.m_malformed.append(number);
            continue;
        }
        // An absolute path is reported but still stored under its stripped name, so "/x" is found
        // as "x". One with ".." is reported and dropped.
        if (parsed->absolute || parsed->climbs)
            list.m_unsafe.append(number);
        if (parsed->climbs)
            continue;
        // The first digest for a path wins. A later line with the same digest passes silently, one
        // with another digest is reported.
        const auto known = list.m_entries.constFind(parsed->path);
        if (known != list.m_entries.cend()) {
            if (*known != parsed->digest)
                list.m_malformed.append(number);
            continue;
        }
        list.m_entries.insert(parsed->path, parsed->digest);
    }
    // A BLAKE2b line vouches for a file the older readers see listed, never for one only it names.
    for (auto it = blake2bLines.cbegin(); it != blake2bLines.cend(); ++it) {
        if (!list.m_entries.contains(it.key()))
            list.m_malformed.append(it.value());
    }
    // The loop above appended its numbers after those of the main pass and in hash order, so line
    // order has to be restored.
    std::sort(list.m_malformed.begin(), list.m_malformed.end());
    return list;
}

// The list is signed as a whole, so one of its two digests is enough, and BLAKE2b is the faster: an
// attacker cannot strip a "#blake2b" line from a signed list, and on an unsigned depot either line only
// catches damage.
std::optional<Digest> ChecksumList::expectedFor(const QString &urlPath) const {
    // A BLAKE2b without a SHA-256 line is reported by parse() but stays in its table, hence the
    // second condition.
    if (const auto blake2b = blake2bFor(urlPath); blake2b && m_entries.contains(normalisedPath(urlPath)))
        return Digest{DigestAlgorithm::Blake2b, *blake2b};
    if (const auto sha256 = sha256For(urlPath))
        return Digest{DigestAlgorithm::Sha256, *sha256};
    return std::nullopt;
}

std::optional<QByteArray> ChecksumList::sha256For(const QString &urlPath) const {
    const auto it = m_entries.constFind(normalisedPath(urlPath));
    if (it == m_entries.cend())
        return std::nullopt;
    return *it;
}

std::optional<QByteArray> ChecksumList::blake2bFor(const QString &urlPath) const {
    const auto it = m_blake2b.constFind(normalisedPath(urlPath));
    if (it == m_blake2b.cend())
        return std::nullopt;
    return *it;
}

QStringList ChecksumList::paths() const {
    // A QHash has no dependable order; sorting gives the same list each time.
    QStringList all = m_entries.keys();
    all.sort();
    return all;
}

std::optional<qint64> ChecksumList::sizeFor(const QString &urlPath) const {
    const auto it = m_sizes.constFind(normalisedPath(urlPath));
    if (it == m_sizes.cend())
        return std::nullopt;
    return *it;
}

} // namespace vela
