#include "SignedList.h"

#include "platform/Sha256.h"

#include <QFile>
#include <QStringList>

namespace vela {

namespace {

QString lineNumbers(const QList<int> &lines) {
    QStringList numbers;
    for (const int n : lines)
        numbers << QString::number(n);
    return numbers.join(QStringLiteral(", "));
}

// The comment goes into the log pane as one line of text.
QString printable(const QByteArray &comment) {
    QString text = QString::fromUtf8(comment);
    for (QChar &c : text) {
        if (c.category() == QChar::Other_Control && c != QLatin1Char('\t'))
            c = QLatin1Char(' ');
    }
    return text;
}

} // namespace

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
    return check;
}

std::optional<QByteArray> sha256OfFile(const QString &localFile) {
    QFile file(localFile);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    Sha256 hash;
    QByteArray piece(1024 * 1024, Qt::Uninitialized);
    for (qint64 n = 0; (n = file.read(piece.data(), piece.size())) != 0;) {
        if (n < 0)
            return std::nullopt;
        hash.addData(piece.constData(), n);
    }
    return hash.hexResult();
}

QString notListedMessage(const QString &file) {
    return QStringLiteral(
               "Datoteka %1 nije na potpisanom spisku datoteka servera (%2). Datoteka nije sačuvana.")
        .arg(file, kListPath);
}

} // namespace vela
