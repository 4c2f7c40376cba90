#include "Checksums.h"

#include <QCryptographicHash>
#include <QFile>

namespace vela {

namespace {

constexpr qsizetype kHexLength = 64;

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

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

struct Line {
    QByteArray digest;
    QString path;
};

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
    const QString path = normalisedPath(QString::fromUtf8(name));
    if (path.isEmpty())
        return std::nullopt;
    return Line{digest.toLower(), path};
}

} // namespace

ChecksumList ChecksumList::parse(const QByteArray &text) {
    ChecksumList list;
    const QList<QByteArray> lines = text.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QByteArray line = lines.at(i);
        if (line.endsWith('\r'))
            line.chop(1);
        const QByteArray trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith('#'))
            continue;
        const int number = static_cast<int>(i + 1);
        const auto parsed = parseLine(line);
        if (!parsed) {
            list.m_malformed.append(number);
            continue;
        }
        const auto known = list.m_entries.constFind(parsed->path);
        if (known != list.m_entries.cend()) {
            if (*known != parsed->digest)
                list.m_malformed.append(number);
            continue;
        }
        list.m_entries.insert(parsed->path, parsed->digest);
    }
    return list;
}

std::optional<QByteArray> ChecksumList::expectedFor(const QString &urlPath) const {
    const auto it = m_entries.constFind(normalisedPath(urlPath));
    if (it == m_entries.cend())
        return std::nullopt;
    return *it;
}

std::optional<QByteArray> sha256OfFile(const QString &localFile) {
    QFile file(localFile);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return std::nullopt;
    return hash.result().toHex();
}

ChecksumResult verifyFile(const ChecksumList &list, const QString &urlPath, const QString &localFile) {
    const auto expected = list.expectedFor(urlPath);
    if (!expected)
        return ChecksumResult::NotListed;
    const auto actual = sha256OfFile(localFile);
    if (!actual)
        return ChecksumResult::Unreadable;
    return *actual == *expected ? ChecksumResult::Match : ChecksumResult::Mismatch;
}

} // namespace vela
