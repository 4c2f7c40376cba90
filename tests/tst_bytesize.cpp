/*
 * Checks the text FormatByteSize makes of a byte count: whole bytes below 1024, then KB, MB and GB
 * with one decimal. The data function supplies one count per row with the text expected under two
 * separator pairs, and the test function runs once for each row, passing the thousands separator
 * before the decimal one.
 */
#include "download/ByteSize.h"

#include <QTest>

using vela::FormatByteSize;

class TstByteSize : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void format_data();
    void format();
};

void TstByteSize::format_data() {
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("english");  // ',' thousands, '.' decimal
    QTest::addColumn<QString>("european"); // '.' thousands, ',' decimal

    auto row = [](const char *name, qint64 bytes, const char *english, const char *european) {
        QTest::newRow(name) << bytes << QString::fromLatin1(english) << QString::fromLatin1(european);
    };
    row("zero", 0, "0 Bytes", "0 Bytes");
    row("one", 1, "1 Bytes", "1 Bytes");
    row("999", 999, "999 Bytes", "999 Bytes");
    row("1000 grouped", 1000, "1,000 Bytes", "1.000 Bytes");
    row("largest bytes", 1023, "1,023 Bytes", "1.023 Bytes");
    row("smallest KB", 1024, "1.0 KB", "1,0 KB");
    row("1.5 KB", 1536, "1.5 KB", "1,5 KB");
    // 1.25 and 1.75 are exact: halves round away from zero, not to even.
    row("half rounds up", 1280, "1.3 KB", "1,3 KB");
    row("other half rounds up", 1792, "1.8 KB", "1,8 KB");
    row("just below half", 1279, "1.2 KB", "1,2 KB");
    row("999.95 KB rounds to 1,000.0", 1023949, "1,000.0 KB", "1.000,0 KB");
    // The unit is chosen from the byte count before rounding: 1048575 / 1024 is about 1023.999,
    // which rounds to 1,024.0 and still stays in KB.
    row("largest KB", 1048575, "1,024.0 KB", "1.024,0 KB");
    row("smallest MB", 1048576, "1.0 MB", "1,0 MB");
    row("1.25 MB", 1310720, "1.3 MB", "1,3 MB");
    row("largest MB", 1073741823, "1,024.0 MB", "1.024,0 MB");
    row("smallest GB", 1073741824, "1.0 GB", "1,0 GB");
    row("5 TiB", 5LL << 40, "5,120.0 GB", "5.120,0 GB");
    // 2^63 - 1 bytes is just under 2^33 GB and rounds up to it; there is no unit above GB.
    row("largest value", std::numeric_limits<qint64>::max(), "8,589,934,592.0 GB", "8.589.934.592,0 GB");
    row("minus one", -1, "-1 Bytes", "-1 Bytes");
    // Negative counts stay in Bytes whatever their size, and the sign is not counted as a digit
    // when grouping.
    row("negative grouped", -1234567, "-1,234,567 Bytes", "-1.234.567 Bytes");
    row("negative 999", -999, "-999 Bytes", "-999 Bytes");
    // This value has no positive counterpart in qint64, so it cannot be formatted by negating it
    // first.
    row("smallest value", std::numeric_limits<qint64>::min(), "-9,223,372,036,854,775,808 Bytes",
        "-9.223.372.036.854.775.808 Bytes");
}

void TstByteSize::format() {
    QFETCH(qint64, bytes);
    QFETCH(QString, english);
    QFETCH(QString, european);
    QCOMPARE(FormatByteSize(bytes, u',', u'.'), english);
    QCOMPARE(FormatByteSize(bytes, u'.', u','), european);
}

QTEST_APPLESS_MAIN(TstByteSize)

#include "tst_bytesize.moc"
