/*
 * Decides whether a depot's signed file list may be used, and computes the digests that files are
 * compared by. checkSignedList() takes the raw list and signature through parsing, signature
 * verification and line checks, and hands back the parsed list with the date signed into its
 * comment. That date is then judged on its own: futureListProblem() against the clocks,
 * olderListProblem() and acceptListDate() against the newest date kept for the key in
 * DepotListRecord. Problems travel as user-ready text, and an empty string means no objection. The
 * publisher shares strictListProblem(), datedComment() and digestsOfFile(), so both sides keep one
 * format.
 */
#include "SignedList.h"

#include "platform/Digest.h"
#include "platform/Error.h"

#include <QDateTime>
#include <QFile>
#include <QStringList>

#include <algorithm>

namespace vela {

namespace {

QString lineNumbers(const QList<int> &lines) {
    QStringList numbers;
    for (const int n : lines)
        numbers << QString::number(n);
    return numbers.join(QStringLiteral(", "));
}

// Kept as an array, not a pointer, because signedAtOf() takes its length from sizeof, which also
// counts the closing NUL: 11 - 1 = 10 characters to skip.
constexpr char kDateField[] = "timestamp:";

// The comment goes into the log pane as one line of text, without its dates: the one that counts is
// shown in words beside it, and a later one would only pass for it.
QString printable(const QByteArray &comment) {
    QList<QByteArray> fields = comment.split('\t');
    fields.erase(std::remove_if(fields.begin(), fields.end(),
                                [](const QByteArray &field) {
                                    // Only a field that parses as a date is dropped.
                                    // "timestamp:1700000000" goes, while "timestamp:abc" stays
                                    // visible as ordinary text.
                                    return field.startsWith(kDateField) && signedAtOf(field).has_value();
                                }),
                 fields.end());
    QString text = QString::fromUtf8(fields.join('\t'));
    for (QChar &c : text) {
        // Line breaks and other control characters become spaces, which is what keeps the comment
        // on one line; tabs survive as the field separators.
        if (c.category() == QChar::Other_Control && c != QLatin1Char('\t'))
            c = QLatin1Char(' ');
    }
    return text;
}

QString shownTime(const QDateTime &time) {
    // Everything shown is converted to UTC first, so the local clock, the server's and the signing
    // date can be compared directly within one message.
    return time.toUTC().toString(QStringLiteral("dd.MM.yyyy HH:mm")) + QStringLiteral(" UTC");
}

QString shownDate(qint64 date) {
    return shownTime(QDateTime::fromSecsSinceEpoch(date, Qt::UTC));
}

} // namespace

QString shownSigningDate(qint64 signedAt) {
    return shownDate(signedAt);
}

QString futureListProblem(const std::optional<qint64> &signedAt, const QDateTime &now,
                          const QDateTime &server) {
    // A list without a date passes here; whether it is acceptable is up to olderListProblem().
    if (!signedAt)
        return {};
    // Taking the later clock keeps a computer whose clock is behind from refusing a good list.
    // With now at 10:00 and the server at 12:00, dates up to 12:00 the next day pass; exactly 24
    // hours ahead is still allowed.
    const QDateTime present = server.isValid() && server > now ? server : now;
    if (*signedAt - present.toSecsSinceEpoch() <= kListDateAheadSeconds)
        return {};
    const QString clocks = server.isValid()
                               ? QStringLiteral("sat ovog računara pokazuje %1, a server %2")
                                     .arg(shownTime(now), shownTime(server))
                               : QStringLiteral("sat ovog računara pokazuje %1").arg(shownTime(now));
    return QStringLiteral("Spisak datoteka na serveru (%1) potpisan je %2, više od jednog dana posle "
                          "sadašnjeg trenutka: %3. Spisak sa datumom iz budućnosti bi posle sebe odbijao "
                          "svaki ispravan spisak kao stariji, pa nije prihvaćen. Proverite sat računara na "
                          "kome je spisak potpisan; ništa nije preuzeto.")
        .arg(kListPath, shownDate(*signedAt), clocks);
}

std::optional<qint64> signedAtOf(const QByteArray &trustedComment) {
    for (const QByteArray &field : trustedComment.split('\t')) {
        // The first field with the prefix settles the answer: if its digits are bad the result is
        // no date, even when a later field holds a valid one.
        if (!field.startsWith(kDateField))
            continue;
        const QByteArray digits = field.mid(qsizetype(sizeof kDateField) - 1);
        // Digits only: no sign, no spaces, nothing that toLongLong() would let pass. Twelve of them
        // reach far past any real date without overflowing anything.
        if (digits.isEmpty() || digits.size() > 12 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        return digits.toLongLong();
    }
    return std::nullopt;
}

QByteArray datedComment(qint64 signedAt, const QByteArray &text) {
    // The date has to stand first, since signedAtOf() stops at the first such field; a
    // "timestamp:" inside text therefore cannot replace signedAt.
    return kDateField + QByteArray::number(signedAt) + '\t' + text;
}

QString olderListProblem(DepotListRecord &lists, const minisign::PublicKey &key,
                         const std::optional<qint64> &signedAt) {
    qint64 newest = 0;
    try {
        newest = lists.newest(key.keyIdText());
    } catch (const Error &error) {
        // A record that cannot be read refuses the list, because without it an older list could
        // not be told apart.
        return error.text() + QStringLiteral(" Ništa nije preuzeto.");
    }
    // Zero stands for no dated list accepted yet. An equal date passes, so the same list can be
    // used again and again; with newest at 2000, 2000 passes and 1999 is refused.
    if (newest == 0 || (signedAt && *signedAt >= newest))
        return {};
    if (!signedAt)
        return QStringLiteral("Spisak datoteka na serveru (%1) nema datum potpisa, a ovaj računar je već "
                              "prihvatio spisak istog ključa potpisan %2. Server nudi stariji depo; ništa "
                              "nije preuzeto.")
            .arg(kListPath, shownDate(newest));
    return QStringLiteral("Spisak datoteka na serveru (%1) potpisan je %2, a ovaj računar je već prihvatio "
                          "noviji spisak istog ključa, potpisan %3. Server nudi stariji depo; ništa nije "
                          "preuzeto.")
        .arg(kListPath, shownDate(*signedAt), shownDate(newest));
}

// Does not look at the future limit, so futureListProblem() has to be asked before this: a date
// raised here becomes the bar for every later list of the key.
QString acceptListDate(DepotListRecord &lists, const minisign::PublicKey &key,
                       const std::optional<qint64> &signedAt) {
    if (QString problem = olderListProblem(lists, key, signedAt); !problem.isEmpty())
        return problem;
    // An undated list that got this far is usable but leaves the record as it was.
    if (!signedAt)
        return {};
    try {
        lists.raise(key.keyIdText(), *signedAt);
    } catch (const Error &error) {
        // The list is refused when its date cannot be stored, otherwise an older one could be
        // accepted next time.
        return error.text() + QStringLiteral(" Ništa nije preuzeto.");
    }
    return {};
}

// Unsafe lines are reported ahead of malformed ones, one kind per message. The text leaves out the
// outcome, because each caller appends its own sentence about what was not done.
QString strictListProblem(const ChecksumList &list) {
    if (!list.unsafeLines().isEmpty())
        return QStringLiteral(
                   "Spisak datoteka na serveru (%1) nije ispravan: red %2 navodi putanju van servera "
                   "(apsolutnu ili sa \"..\").")
            .arg(kListPath, lineNumbers(list.unsafeLines()));
    if (!list.malformedLines().isEmpty())
        return QStringLiteral(
                   "Spisak datoteka na serveru (%1) nije ispravan: red %2 nije u obliku \"SHA-256  "
                   "putanja\".")
            .arg(kListPath, lineNumbers(list.malformedLines()));
    return {};
}

// Every early return leaves check.list unset and check.problem filled, so callers can tell the
// result by the list alone.
ListCheck checkSignedList(const minisign::PublicKey &key, const QByteArray &list,
                          const std::optional<QByteArray> &signature) {
    ListCheck check;
    if (!signature) {
        check.problem =
            QStringLiteral("Na serveru nema potpisa spiska datoteka (%1), a podešavanje DepotPublicKey "
                           "ga traži. Ništa nije preuzeto.")
                .arg(kSignaturePath);
        return check;
    }
    QString why;
    const auto parsed = minisign::Signature::parse(*signature, &why);
    if (!parsed) {
        check.problem = QStringLiteral("Potpis spiska datoteka (%1) nije ispravan: %2. Ništa nije preuzeto.")
                            .arg(kSignaturePath, why);
        return check;
    }
    // Verification runs over the exact bytes received and comes before they are parsed, so the
    // list parser only sees content the key has signed. Every verdict but Valid returns.
    switch (minisign::verify(key, *parsed, list)) {
    case minisign::Verdict::Valid:
        break;
    case minisign::Verdict::OtherKey:
        check.problem = QStringLiteral("Spisak datoteka na serveru (%1) nije potpisan ključem iz podešavanja "
                                       "DepotPublicKey. Ništa nije preuzeto.")
                            .arg(kListPath);
        return check;
    case minisign::Verdict::BadSignature:
        check.problem = QStringLiteral("Potpis spiska datoteka (%1) se ne slaže sa spiskom: spisak je menjan "
                                       "posle potpisivanja ili je potpis oštećen. Ništa nije preuzeto.")
                            .arg(kListPath);
        return check;
    case minisign::Verdict::TrustedCommentTampered:
        check.problem =
            QStringLiteral("Potpis spiska datoteka (%1) nije ispravan: potpisani komentar je menjan. "
                           "Ništa nije preuzeto.")
                .arg(kSignaturePath);
        return check;
    }
    ChecksumList parsedList = ChecksumList::parse(list);
    const QString problem = strictListProblem(parsedList);
    if (!problem.isEmpty()) {
        check.problem = problem + QStringLiteral(" Ništa nije preuzeto.");
        return check;
    }
    check.list = std::move(parsedList);
    check.trustedComment = printable(parsed->trustedComment);
    // Read from the raw comment, since printable() has already removed the dates from the shown
    // one.
    check.signedAt = signedAtOf(parsed->trustedComment);
    return check;
}

std::optional<Digest> digestOf(const fs::Handle &file, DigestAlgorithm algorithm) {
    Hasher hash(algorithm);
    QByteArray piece(1024 * 1024, Qt::Uninitialized);
    fs::Status status;
    // A read may return less than a full piece, so the offset moves by what arrived. A file of 2.5
    // MiB read in full pieces goes at 0, 1 and 2 MiB, then a read of 0 bytes ends the loop; an
    // empty file gives the digest of no data.
    for (qint64 at = 0, n = 0; (n = fs::readAt(file, piece.data(), piece.size(), at, &status)) != 0;
         at += n) {
        // A failed read gives nothing at all, never the digest of the part read so far.
        if (n < 0)
            return std::nullopt;
        hash.addData(piece.constData(), n);
    }
    return hash.result();
}

std::optional<FileDigests> digestsOfFile(const QString &localFile) {
    // For the office's own files as it publishes them; a job hashes through the handles it holds.
    QFile file(localFile);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    Hasher sha256(DigestAlgorithm::Sha256);
    Hasher blake2b(DigestAlgorithm::Blake2b);
    QByteArray piece(1024 * 1024, Qt::Uninitialized);
    for (qint64 n = 0; (n = file.read(piece.data(), piece.size())) != 0;) {
        if (n < 0)
            return std::nullopt;
        // Both hashers take the same n bytes of the buffer; what lies beyond n is uninitialized or
        // left from the previous piece.
        sha256.addData(piece.constData(), n);
        blake2b.addData(piece.constData(), n);
    }
    return FileDigests{sha256.result().hex, blake2b.result().hex};
}

QString notListedMessage(const QString &file) {
    return QStringLiteral(
               "Datoteka %1 nije na potpisanom spisku datoteka servera (%2). Datoteka nije sačuvana.")
        .arg(file, kListPath);
}

} // namespace vela
