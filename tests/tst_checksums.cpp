/*
 * Tests two things: the parser that turns a checksum list into lookups by path, and the hasher
 * that computes the digests such a list holds. The parsing rows pair a text with the digests and
 * sizes to be found in it and the numbers of the lines to be rejected; one function parses the
 * text once and checks all three. The hashing rows give an algorithm and an input, which is hashed
 * whole and then again in pieces on a reused object, and both results must match the same
 * reference.
 */
#include "platform/Digest.h"
#include "platform/Sha256.h"
#include "tools/Checksums.h"

#include <QCryptographicHash>

#include <QTest>

using vela::ChecksumList;

// QTest::addColumn and QFETCH need a metatype for the enum. The list aliases below need no such
// line, since Qt declares QList and QPair of known types itself.
Q_DECLARE_METATYPE(vela::DigestAlgorithm)

namespace {

// Known digests: SHA-256 of "abc", of nothing, and of a million "a" (the standard test vectors).
const QByteArray kAbc = QByteArrayLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
const QByteArray kEmpty =
    QByteArrayLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
const QByteArray kMillionA =
    QByteArrayLiteral("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
// BLAKE2b-512 of "abc" and of nothing (RFC 7693, and what b2sum prints).
const QByteArray kBlakeAbc =
    QByteArrayLiteral("ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5"
                      "de4533cc9518d38aa8dbf1925ab92386edd4009923");
const QByteArray kBlakeEmpty =
    QByteArrayLiteral("786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee5853138964"
                      "44934eb04b903a685b1448b755d56f701afe9be2ce");

// path asked -> digest expected (128 hex digits: BLAKE2b, 64: SHA-256), empty for "not listed"
using Expected = QList<QPair<QString, QByteArray>>;
using Sizes = QList<QPair<QString, qint64>>; // path asked -> size expected, -1 for "not given"

} // namespace

class TstChecksums : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void parse_data();
    void parse();
    void hasher_data();
    void hasher();
};

void TstChecksums::parse_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<Expected>("lookups");
    // Numbers count from 1 and include the good lines, in ascending order, because the lists are
    // compared element by element.
    QTest::addColumn<QList<int>>("malformed");
    QTest::addColumn<Sizes>("sizes");

    const QString castell = QStringLiteral("install/ESIRVela/castell8.zip");
    const QString fonts = QStringLiteral("install/alati/fonts.zip");

    // The third lookup asks for a path the text does not have; its empty digest means that no
    // entry may be found.
    QTest::newRow("text and binary markers")
        << kAbc + "  install/ESIRVela/castell8.zip\n" + kEmpty + " *install/alati/fonts.zip\n"
        << Expected{{castell, kAbc}, {fonts, kEmpty}, {QStringLiteral("install/alati/images.zip"), {}}}
        << QList<int>{} << Sizes{};
    // The carriage return must not become part of the name, or the lookup of the first path would
    // fail. The last line counts even though nothing ends it.
    QTest::newRow("CRLF line ends, no final newline")
        << kAbc + "  install/ESIRVela/castell8.zip\r\n" + kEmpty + "  install/alati/fonts.zip"
        << Expected{{castell, kAbc}, {fonts, kEmpty}} << QList<int>{} << Sizes{};
    QTest::newRow("upper-case hex is stored lower-case")
        << kAbc.toUpper() + "  install/ESIRVela/castell8.zip\n"
        << Expected{{castell, kAbc}} << QList<int>{} << Sizes{};
    // A line holding only blanks is skipped like an empty one, and none of the skipped lines is
    // reported as malformed.
    QTest::newRow("blank lines and comments skipped")
        << "\n# generated\n   \n" + kAbc + "  install/ESIRVela/castell8.zip\n\n"
        << Expected{{castell, kAbc}} << QList<int>{} << Sizes{};
    // The prefix is dropped both when the list is read and when a path is asked for: the first
    // entry has it in the text, the second in the lookup.
    QTest::newRow("leading slash or ./ on either side")
        << kAbc + "  ./install/ESIRVela/castell8.zip\n" + kEmpty + "  install/alati/fonts.zip\n"
        << Expected{{castell, kAbc}, {QStringLiteral("/install/alati/fonts.zip"), kEmpty}} << QList<int>{}
        << Sizes{};
    QTest::newRow("paths are case-sensitive") << kAbc + "  install/ESIRVela/WS.zip\n"
                                              << Expected{{QStringLiteral("install/ESIRVela/WS.zip"), kAbc},
                                                          {QStringLiteral("install/ESIRVela/ws.zip"), {}}}
                                              << QList<int>{} << Sizes{};
    // The name runs to the end of the line; only the two characters right after the digest
    // separate it.
    QTest::newRow("blank inside the name is kept")
        << kAbc + "  install/alati/my file.exe\n"
        << Expected{{QStringLiteral("install/alati/my file.exe"), kAbc}} << QList<int>{} << Sizes{};
    // A backslash before the digest marks a name with escapes, as sha256sum writes it. With the
    // C++ escapes resolved, the text holds dir, two backslashes, name, and the parsed path has
    // just one.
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
    // Without skipping the mark, the first line would not begin with a hex digit and would be
    // rejected.
    QTest::newRow("UTF-8 byte order mark, CRLF")
        << "\xEF\xBB\xBF" + kAbc + "  install/ESIRVela/castell8.zip\r\n" + kEmpty +
               " *install/alati/fonts.zip\r\n"
        << Expected{{castell, kAbc}, {fonts, kEmpty}} << QList<int>{} << Sizes{};
    QTest::newRow("a byte order mark elsewhere is no blank")
        << kAbc + "  install/alati/fonts.zip\n\xEF\xBB\xBF" + kEmpty + "  install/ESIRVela/castell8.zip\n"
        << Expected{{fonts, kAbc}, {castell, {}}} << QList<int>{2} << Sizes{};
    // A size line may come before the digest line or stand without one, as for the fonts archive.
    // Size 0 is a real value and must stay distinct from -1, which stands for no size.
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

    // A file with a BLAKE2b line is checked by it, before or after its SHA-256 line; one without keeps
    // its SHA-256.
    QTest::newRow("BLAKE2b where the list gives it")
        << "#size 3 install/ESIRVela/castell8.zip\n#blake2b " + kBlakeAbc +
               " install/ESIRVela/castell8.zip\n" + kAbc + "  install/ESIRVela/castell8.zip\n" + kEmpty +
               "  ./install/alati/fonts.zip\n#blake2b " + kBlakeEmpty.toUpper() +
               " /install/alati/fonts.zip\n" + kAbc + "  install/alati/images.zip\n"
        << Expected{{castell, kBlakeAbc},
                    {fonts, kBlakeEmpty},
                    {QStringLiteral("install/alati/images.zip"), kAbc}}
        << QList<int>{} << Sizes{{castell, 3}};
    QTest::newRow("malformed BLAKE2b lines")
        << "#blake2b " + kBlakeAbc.left(127) + " a.zip\n"                       // 1: 127 digits
               + "#blake2b " + kBlakeAbc + "0 a.zip\n"                          // 2: 129 digits
               + "#blake2b g" + kBlakeAbc.mid(1) + " a.zip\n"                   // 3: not hex
               + "#blake2b " + kBlakeAbc + "\n"                                 // 4: no path
               + "#blake2b " + kBlakeAbc + "\ta.zip\n"                          // 5: tab instead of blank
               + "#blake2b " + kBlakeAbc + " install/ESIRVela/castell8.zip\n"   // 6: good
               + "#blake2b " + kBlakeEmpty + " install/ESIRVela/castell8.zip\n" // 7: another value
               + "#blake2b " + kBlakeAbc + " install/ESIRVela/castell8.zip\n"   // 8: the same again
               + "#blake2b " + kBlakeAbc + " install/alati/only-blake.zip\n"    // 9: no SHA-256 line
               + "#blake2bx and #blake2b-less comments are comments\n"          // 10
               + kAbc + "  install/ESIRVela/castell8.zip\n" + kAbc + "  a.zip\n"
        << Expected{{castell, kBlakeAbc},
                    {QStringLiteral("a.zip"), kAbc},
                    {QStringLiteral("install/alati/only-blake.zip"), {}}}
        << QList<int>{1, 2, 3, 4, 5, 7, 9} << Sizes{};
}

void TstChecksums::parse() {
    QFETCH(QByteArray, text);
    QFETCH(Expected, lookups);
    QFETCH(QList<int>, malformed);
    QFETCH(Sizes, sizes);

    const ChecksumList list = ChecksumList::parse(text);
    // The -1 cannot be mistaken for a listed size, because negative sizes are rejected as
    // malformed.
    for (const auto &[path, size] : sizes)
        QCOMPARE(list.sizeFor(path).value_or(-1), size);
    QCOMPARE(list.malformedLines(), malformed);
    for (const auto &[path, digest] : lookups) {
        const auto found = list.expectedFor(path);
        // Presence is checked first, so that the digest is read only where one was found; a row
        // expecting none is done here.
        QVERIFY2(found.has_value() == !digest.isEmpty(), qPrintable(path));
        if (!found)
            continue;
        QCOMPARE(found->hex, digest);
        // The algorithm is not a column of its own: 128 hex digits can only be BLAKE2b here, and
        // the rest are SHA-256.
        QCOMPARE(found->algorithm,
                 digest.size() == 128 ? vela::DigestAlgorithm::Blake2b : vela::DigestAlgorithm::Sha256);
        // The SHA-256 must stay available even where the BLAKE2b digest is the one preferred.
        QVERIFY(list.sha256For(path).has_value());
    }
}

QTEST_APPLESS_MAIN(TstChecksums)

// Each hasher against a reference, around the block and padding edges (64 bytes for SHA-256, 128 for
// BLAKE2b, whose last block is treated apart), fed in uneven pieces, and used again after a result and
// after a reset. SHA-256 is checked against Qt's; BLAKE2b (libsodium) against the standard values and
// against itself fed whole, since Qt 5 has no BLAKE2b (b2sum checks it in depot-standard-tools.sh).
void TstChecksums::hasher_data() {
    QTest::addColumn<vela::DigestAlgorithm>("algorithm");
    QTest::addColumn<int>("length");
    QTest::addColumn<QByteArray>("expected"); // for the bytes of that length, when known
    // SHA-256 padding takes at least 9 bytes, so 55 is the longest input that fits one 64-byte
    // block and 56 already needs a second. The other small lengths lie at or beside the block
    // sizes.
    for (const int length : {0, 1, 55, 56, 63, 64, 65, 127, 128, 129, 1000, 1024 * 1024 + 3}) {
        QTest::addRow("SHA-256, %d bytes", length) << vela::DigestAlgorithm::Sha256 << length << QByteArray();
        QTest::addRow("BLAKE2b, %d bytes", length)
            << vela::DigestAlgorithm::Blake2b << length << QByteArray();
    }
    // Negative lengths select fixed inputs: -1 leaves the input empty and -2 makes it "abc". These
    // rows bring their own digest, so the reference does not come from the code under test.
    QTest::newRow("BLAKE2b of nothing") << vela::DigestAlgorithm::Blake2b << -1 << kBlakeEmpty;
    QTest::newRow("BLAKE2b of abc") << vela::DigestAlgorithm::Blake2b << -2 << kBlakeAbc;
    QTest::newRow("SHA-256 of abc") << vela::DigestAlgorithm::Sha256 << -2 << kAbc;
}

void TstChecksums::hasher() {
    QFETCH(vela::DigestAlgorithm, algorithm);
    QFETCH(int, length);
    QFETCH(QByteArray, expected);
    QByteArray bytes;
    if (length == -2)
        bytes = "abc";
    // The bytes i * 31 alone would repeat every 256; adding i / 251 shifts later stretches, so
    // byte 0 is 0 but byte 256 is 1. Blocks swapped or hashed twice would then change the digest.
    for (int i = 0; i < length; ++i)
        bytes.append(char(i * 31 + i / 251));
    // Only rows without a known digest get one computed here. For BLAKE2b it comes from the same
    // call as the whole digest below, so there the comparison that counts is the last one, with
    // the pieces.
    if (expected.isEmpty()) {
        expected = algorithm == vela::DigestAlgorithm::Sha256
                       ? QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()
                       : vela::Hasher::of(algorithm, bytes).hex;
    }
    QCOMPARE(expected.size(), vela::digestHexLength(algorithm));
    const vela::Digest whole = vela::Hasher::of(algorithm, bytes);
    QCOMPARE(whole.algorithm, algorithm);
    QCOMPARE(whole.hex, expected);
    // One object is taken through a result, more data and a reset before the real input. If
    // anything of the earlier text remained, the final digest would differ.
    vela::Hasher hash(algorithm);
    hash.addData("left over from before");
    (void)hash.result();
    hash.addData("dropped by a restart");
    hash.reset();
    // Pieces grow as 1, 4, 13, 40, 121 and so on, so they cross block edges at uneven places. The
    // last is cut to what is left: 65 bytes go in as 1, 4, 13, 40 and 7. Empty input adds nothing,
    // which checks a result taken straight after a reset.
    for (qsizetype at = 0, step = 1; at < bytes.size(); at += step, step = step * 3 + 1)
        hash.addData(bytes.constData() + at, std::min(step, bytes.size() - at));
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    QCOMPARE(hash.result(), (vela::Digest{algorithm, expected}));
}

#include "tst_checksums.moc"
