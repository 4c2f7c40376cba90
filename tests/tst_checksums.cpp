#include "tools/Checksums.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using vela::ChecksumList;
using vela::ChecksumResult;

Q_DECLARE_METATYPE(ChecksumResult)

namespace {

// Known digests: SHA-256 of "abc", of nothing, and of a million "a" (the standard test vectors).
const QByteArray kAbc = QByteArrayLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
const QByteArray kEmpty =
    QByteArrayLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
const QByteArray kMillionA =
    QByteArrayLiteral("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

using Expected = QList<QPair<QString, QByteArray>>; // path asked -> digest expected, empty for "not listed"

} // namespace

class TstChecksums : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void parse_data();
    void parse();
    void verify_data();
    void verify();
};

void TstChecksums::parse_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<Expected>("lookups");
    QTest::addColumn<QList<int>>("malformed");

    const QString castell = QStringLiteral("install/ESIRVela/castell8.zip");
    const QString fonts = QStringLiteral("install/alati/fonts.zip");

    QTest::newRow("text and binary markers")
        << kAbc + "  install/ESIRVela/castell8.zip\n" + kEmpty + " *install/alati/fonts.zip\n"
        << Expected{{castell, kAbc}, {fonts, kEmpty}, {QStringLiteral("install/alati/images.zip"), {}}}
        << QList<int>{};
    QTest::newRow("CRLF line ends, no final newline")
        << kAbc + "  install/ESIRVela/castell8.zip\r\n" + kEmpty + "  install/alati/fonts.zip"
        << Expected{{castell, kAbc}, {fonts, kEmpty}} << QList<int>{};
    QTest::newRow("upper-case hex is stored lower-case")
        << kAbc.toUpper() + "  install/ESIRVela/castell8.zip\n"
        << Expected{{castell, kAbc}} << QList<int>{};
    QTest::newRow("blank lines and comments skipped")
        << "\n# generated\n   \n" + kAbc + "  install/ESIRVela/castell8.zip\n\n"
        << Expected{{castell, kAbc}} << QList<int>{};
    QTest::newRow("leading slash or ./ on either side")
        << kAbc + "  ./install/ESIRVela/castell8.zip\n" + kEmpty + "  install/alati/fonts.zip\n"
        << Expected{{castell, kAbc}, {QStringLiteral("/install/alati/fonts.zip"), kEmpty}} << QList<int>{};
    QTest::newRow("paths are case-sensitive") << kAbc + "  install/ESIRVela/WS.zip\n"
                                              << Expected{{QStringLiteral("install/ESIRVela/WS.zip"), kAbc},
                                                          {QStringLiteral("install/ESIRVela/ws.zip"), {}}}
                                              << QList<int>{};
    QTest::newRow("blank inside the name is kept")
        << kAbc + "  install/alati/my file.exe\n"
        << Expected{{QStringLiteral("install/alati/my file.exe"), kAbc}} << QList<int>{};
    QTest::newRow("escaped name") << "\\" + kAbc + "  dir\\\\name\n"
                                  << Expected{{QStringLiteral("dir\\name"), kAbc}} << QList<int>{};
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
        << QList<int>{1, 2, 3, 4, 5, 6, 8, 9};
    QTest::newRow("conflicting duplicate keeps the first")
        << kAbc + "  install/ESIRVela/castell8.zip\n" + kAbc + "  install/ESIRVela/castell8.zip\n" + kEmpty +
               "  install/ESIRVela/castell8.zip\n"
        << Expected{{castell, kAbc}} << QList<int>{3};
    QTest::newRow("nothing") << QByteArray() << Expected{{castell, {}}} << QList<int>{};
}

void TstChecksums::parse() {
    QFETCH(QByteArray, text);
    QFETCH(Expected, lookups);
    QFETCH(QList<int>, malformed);

    const ChecksumList list = ChecksumList::parse(text);
    QCOMPARE(list.malformedLines(), malformed);
    for (const auto &[path, digest] : lookups) {
        const auto found = list.expectedFor(path);
        QVERIFY2(found.has_value() == !digest.isEmpty(), qPrintable(path));
        if (found)
            QCOMPARE(*found, digest);
    }
}

void TstChecksums::verify_data() {
    QTest::addColumn<QByteArray>("sums");
    QTest::addColumn<QString>("urlPath");
    QTest::addColumn<bool>("fileExists");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<ChecksumResult>("expected");

    const QByteArray sums = kAbc + "  install/alati/a.exe\n" + kEmpty + " *install/alati/empty.exe\n" +
                            kMillionA.toUpper() + "  install/alati/big.exe\n";
    QTest::newRow("match") << sums << QStringLiteral("install/alati/a.exe") << true << QByteArray("abc")
                           << ChecksumResult::Match;
    QTest::newRow("empty file, binary marker")
        << sums << QStringLiteral("install/alati/empty.exe") << true << QByteArray() << ChecksumResult::Match;
    QTest::newRow("streamed over many pieces") << sums << QStringLiteral("install/alati/big.exe") << true
                                               << QByteArray(1000000, 'a') << ChecksumResult::Match;
    QTest::newRow("one byte changed") << sums << QStringLiteral("install/alati/a.exe") << true
                                      << QByteArray("abd") << ChecksumResult::Mismatch;
    QTest::newRow("truncated download") << sums << QStringLiteral("install/alati/big.exe") << true
                                        << QByteArray(999999, 'a') << ChecksumResult::Mismatch;
    QTest::newRow("not listed, file not even needed") << sums << QStringLiteral("install/alati/other.exe")
                                                      << false << QByteArray() << ChecksumResult::NotListed;
    QTest::newRow("listed but missing") << sums << QStringLiteral("install/alati/a.exe") << false
                                        << QByteArray() << ChecksumResult::Unreadable;
    QTest::newRow("empty list") << QByteArray() << QStringLiteral("install/alati/a.exe") << true
                                << QByteArray("abc") << ChecksumResult::NotListed;
}

void TstChecksums::verify() {
    QFETCH(QByteArray, sums);
    QFETCH(QString, urlPath);
    QFETCH(bool, fileExists);
    QFETCH(QByteArray, content);
    QFETCH(ChecksumResult, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString local = dir.filePath(QStringLiteral("download.bin"));
    if (fileExists) {
        QFile file(local);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), content.size());
    }
    QCOMPARE(vela::verifyFile(ChecksumList::parse(sums), urlPath, local), expected);
}

QTEST_APPLESS_MAIN(TstChecksums)

#include "tst_checksums.moc"
