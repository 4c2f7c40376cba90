#include "platform/Sha256.h"
#include "tools/Checksums.h"

#include <QCryptographicHash>

#include <QTest>

using vela::ChecksumList;

namespace {

// Known digests: SHA-256 of "abc", of nothing, and of a million "a" (the standard test vectors).
const QByteArray kAbc = QByteArrayLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
const QByteArray kEmpty =
    QByteArrayLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
const QByteArray kMillionA =
    QByteArrayLiteral("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

using Expected = QList<QPair<QString, QByteArray>>; // path asked -> digest expected, empty for "not listed"
using Sizes = QList<QPair<QString, qint64>>;        // path asked -> size expected, -1 for "not given"

} // namespace

class TstChecksums : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void parse_data();
    void parse();
    void sha256_data();
    void sha256();
};

void TstChecksums::parse_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<Expected>("lookups");
    QTest::addColumn<QList<int>>("malformed");
    QTest::addColumn<Sizes>("sizes");

    const QString castell = QStringLiteral("install/ESIRVela/castell8.zip");
    const QString fonts = QStringLiteral("install/alati/fonts.zip");

    QTest::newRow("text and binary markers")
        << kAbc + "  install/ESIRVela/castell8.zip\n" + kEmpty + " *install/alati/fonts.zip\n"
        << Expected{{castell, kAbc}, {fonts, kEmpty}, {QStringLiteral("install/alati/images.zip"), {}}}
        << QList<int>{} << Sizes{};
    QTest::newRow("CRLF line ends, no final newline")
        << kAbc + "  install/ESIRVela/castell8.zip\r\n" + kEmpty + "  install/alati/fonts.zip"
        << Expected{{castell, kAbc}, {fonts, kEmpty}} << QList<int>{} << Sizes{};
    QTest::newRow("upper-case hex is stored lower-case")
        << kAbc.toUpper() + "  install/ESIRVela/castell8.zip\n"
        << Expected{{castell, kAbc}} << QList<int>{} << Sizes{};
    QTest::newRow("blank lines and comments skipped")
        << "\n# generated\n   \n" + kAbc + "  install/ESIRVela/castell8.zip\n\n"
        << Expected{{castell, kAbc}} << QList<int>{} << Sizes{};
    QTest::newRow("leading slash or ./ on either side")
        << kAbc + "  ./install/ESIRVela/castell8.zip\n" + kEmpty + "  install/alati/fonts.zip\n"
        << Expected{{castell, kAbc}, {QStringLiteral("/install/alati/fonts.zip"), kEmpty}} << QList<int>{}
        << Sizes{};
    QTest::newRow("paths are case-sensitive") << kAbc + "  install/ESIRVela/WS.zip\n"
                                              << Expected{{QStringLiteral("install/ESIRVela/WS.zip"), kAbc},
                                                          {QStringLiteral("install/ESIRVela/ws.zip"), {}}}
                                              << QList<int>{} << Sizes{};
    QTest::newRow("blank inside the name is kept")
        << kAbc + "  install/alati/my file.exe\n"
        << Expected{{QStringLiteral("install/alati/my file.exe"), kAbc}} << QList<int>{} << Sizes{};
    QTest::newRow("escaped name") << "\\" + kAbc + "  dir\\\\name\n"
                                  << Expected{{QStringLiteral("dir\\name"), kAbc}} << QList<int>{} << Sizes{};
    QTest::newRow("malformed lines left out, good ones kept")
        << kAbc.left(63) + "  short.zip\n"                  // 1: 63 digits
               + kAbc + "x  long.zip\n"                     // 2: 65 characters of digest
               + "g" + kAbc.mid(1) + "  nothex.zip\n"       // 3: not hex
               + kAbc + " one-blank.zip\n"                  // 4: text marker missing
               + kAbc + "\tinstall/tab.zip\n"               // 5: tab instead of blank
               + kAbc + "  \n"                              // 6: no name
               + kAbc + "  install/ESIRVela/castell8.zip\n" // 7: good
               + "\\" + kAbc + "  bad\\escape\n"            // 8: unknown escape
               + "just some text\n"                         // 9
        << Expected{{castell, kAbc}, {QStringLiteral("short.zip"), {}}, {QStringLiteral("one-blank.zip"), {}}}
        << QList<int>{1, 2, 3, 4, 5, 6, 8, 9} << Sizes{};
    QTest::newRow("conflicting duplicate keeps the first")
        << kAbc + "  install/ESIRVela/castell8.zip\n" + kAbc + "  install/ESIRVela/castell8.zip\n" + kEmpty +
               "  install/ESIRVela/castell8.zip\n"
        << Expected{{castell, kAbc}} << QList<int>{3} << Sizes{};
    QTest::newRow("nothing") << QByteArray() << Expected{{castell, {}}} << QList<int>{} << Sizes{};
    QTest::newRow("UTF-8 byte order mark, CRLF")
        << "\xEF\xBB\xBF" + kAbc + "  install/ESIRVela/castell8.zip\r\n" + kEmpty +
               " *install/alati/fonts.zip\r\n"
        << Expected{{castell, kAbc}, {fonts, kEmpty}} << QList<int>{} << Sizes{};
    QTest::newRow("a byte order mark elsewhere is no blank")
        << kAbc + "  install/alati/fonts.zip\n\xEF\xBB\xBF" + kEmpty + "  install/ESIRVela/castell8.zip\n"
        << Expected{{fonts, kAbc}, {castell, {}}} << QList<int>{2} << Sizes{};
    QTest::newRow("sizes") << "#size 3 install/ESIRVela/castell8.zip\r\n" + kAbc +
                                  "  install/ESIRVela/castell8.zip\n#size 0 ./install/alati/fonts.zip\n"
                           << Expected{{castell, kAbc}} << QList<int>{}
                           << Sizes{
                                  {castell, 3}, {fonts, 0}, {QStringLiteral("install/alati/images.zip"), -1}};
    QTest::newRow("sizes that do not parse or disagree")
        << QByteArray(
               "#size -1 a.zip\n#size 12x b.zip\n#size 5\n#size 7 c.zip\n#size 8 c.zip\n#size 7 c.zip\n"
               "# size 99 is a comment\n")
        << Expected{} << QList<int>{1, 2, 3, 5}
        << Sizes{{QStringLiteral("a.zip"), -1}, {QStringLiteral("b.zip"), -1}, {QStringLiteral("c.zip"), 7}};
}

void TstChecksums::parse() {
    QFETCH(QByteArray, text);
    QFETCH(Expected, lookups);
    QFETCH(QList<int>, malformed);
    QFETCH(Sizes, sizes);

    const ChecksumList list = ChecksumList::parse(text);
    for (const auto &[path, size] : sizes)
        QCOMPARE(list.sizeFor(path).value_or(-1), size);
    QCOMPARE(list.malformedLines(), malformed);
    for (const auto &[path, digest] : lookups) {
        const auto found = list.expectedFor(path);
        QVERIFY2(found.has_value() == !digest.isEmpty(), qPrintable(path));
        if (found)
            QCOMPARE(*found, digest);
    }
}

QTEST_APPLESS_MAIN(TstChecksums)

// The platform's SHA-256 against Qt's, around the block and padding edges, fed in uneven pieces, and
// used again after a result and after a reset.
void TstChecksums::sha256_data() {
    QTest::addColumn<int>("length");
    for (const int length : {0, 1, 55, 56, 63, 64, 65, 1000, 1024 * 1024 + 3})
        QTest::addRow("%d bytes", length) << length;
}

void TstChecksums::sha256() {
    QFETCH(int, length);
    QByteArray bytes(length, Qt::Uninitialized);
    for (int i = 0; i < length; ++i)
        bytes[i] = char(i * 31 + i / 251);
    const QByteArray expected = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
    QCOMPARE(vela::Sha256::hexOf(bytes), expected);
    vela::Sha256 hash;
    hash.addData("left over from before");
    (void)hash.hexResult();
    hash.addData("dropped by a restart");
    hash.reset();
    for (qsizetype at = 0, step = 1; at < bytes.size(); at += step, step = step * 3 + 1)
        hash.addData(bytes.constData() + at, std::min(step, bytes.size() - at));
    QCOMPARE(hash.hexResult(), expected);
}

#include "tst_checksums.moc"
