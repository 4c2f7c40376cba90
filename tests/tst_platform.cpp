// The platform the tool gets on this machine: Windows itself in a Windows build, the stand-in
// elsewhere. What the tool and the code-of-the-day printer read from it and start through it.
#include "gate/AccessCode.h"
#include "platform/Error.h"
#include "platform/RegionalSetup.h"
#include "platform/Settings.h"
#include "platform/SystemPlatform.h"
#include "platform/portable/PortablePlatform.h"

#include <QDate>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

using namespace vela;

// Runs the platform layer against the real machine: it writes to the system's own settings store,
// changes the user's date format and starts real programs, so what it alters has to be put back.
// Scope guards do that, because a failed check returns from the slot at once. Slots ending in
// _data fill the table for the slot of the same name, which then runs once per row. The two helper
// programs are reached through paths compiled in as macros and judged by their output, exit code
// or the file they leave.
class TestSystemPlatform : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // This computer's record of the depot lists it took keeps the newest date per key, for the next run
    // too; one that is damaged is not taken for "none taken".
    void depotListRecordKeepsTheNewest() {
        // A random 64-bit key keeps the test away from entries the machine already holds, since
        // the record is the real one.
        const QString key = QString::number(QRandomGenerator::global()->generate64(), 16).toUpper();
        // Set up before the first write so the key is also removed when a check below fails. The
        // store differs by system: the registry on Windows, an INI file elsewhere.
        const auto cleanUp = qScopeGuard([&key] {
            if (QSysInfo::productType() == QLatin1String("windows"))
                QSettings(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Vela\\VelaInstall\\DepotLists"),
                          QSettings::NativeFormat)
                    .remove(key);
            else
                QSettings(PortablePlatform::defaultDepotListStore(), QSettings::IniFormat).remove(key);
        });
        {
            // The inner block destroys this object before the record is opened again, so the later
            // read has to come from the store and not from this object's memory.
            const std::unique_ptr<DepotListRecord> lists = makeSystemDepotLists();
            // A key that was never raised reads as 0, not as an error.
            QCOMPARE(lists->newest(key), 0);
            lists->raise(key, 2000);
            // An older date must leave the record alone: after 2000, raising to 1000 still reads
            // 2000.
            lists->raise(key, 1000);
            QCOMPARE(lists->newest(key), 2000);
        }
        QCOMPARE(makeSystemDepotLists()->newest(key), 2000);

        QTemporaryDir dir;
        const QString store = dir.filePath(QStringLiteral("depot-lists.ini"));
        QFile damaged(store);
        QVERIFY(damaged.open(QIODevice::WriteOnly));
        // QSettings reads keys of the [General] section without a group prefix, so the lookup
        // finds this entry, and its value is not a number.
        damaged.write("[General]\n" + key.toLatin1() + "=yesterday\n");
        // Closing flushes the buffered text to disk before the record reads the file.
        damaged.close();
        try {
            SettingsDepotListRecord(store, QSettings::IniFormat, store).newest(key);
            // Reached when no exception came, for instance if the unreadable value had been turned
            // into 0.
            QFAIL("a damaged record read as a date");
        } catch (const Error &error) {
            QVERIFY2(error.text().contains(QStringLiteral("je oštećen")), qPrintable(error.text()));
        }
    }

    // The oldest Windows the tool runs on is 7 with Service Pack 1; anything older gets the box.
    void windowsOlderThanSevenSp1IsRefused_data() {
        QTest::addColumn<quint32>("major");
        QTest::addColumn<quint32>("minor");
        QTest::addColumn<quint32>("servicePack");
        QTest::addColumn<QString>("shown"); // empty: runs
        // The full stop belongs to the expected text: "Windows 6.1." would not match a message
        // saying "Windows 6.1 SP1.", so a missing service pack must be left out, not shown as SP0.
        QTest::newRow("XP SP3") << 5u << 1u << 3u << QStringLiteral("Windows 5.1 SP3.");
        QTest::newRow("Vista SP2") << 6u << 0u << 2u << QStringLiteral("Windows 6.0 SP2.");
        QTest::newRow("7 without SP1") << 6u << 1u << 0u << QStringLiteral("Windows 6.1.");
        QTest::newRow("7 SP1") << 6u << 1u << 1u << QString();
        QTest::newRow("8") << 6u << 2u << 0u << QString();
        QTest::newRow("8.1") << 6u << 3u << 0u << QString();
        QTest::newRow("10 and 11") << 10u << 0u << 0u << QString();
    }
    void windowsOlderThanSevenSp1IsRefused() {
        QFETCH(quint32, major);
        QFETCH(quint32, minor);
        QFETCH(quint32, servicePack);
        QFETCH(QString, shown);
        // An empty result means the version is accepted; otherwise the result is the message to
        // show.
        const QString text = unsupportedWindowsText(WindowsVersion{major, minor, servicePack});
        if (shown.isEmpty()) {
            QVERIFY2(text.isEmpty(), qPrintable(text));
        } else {
            QVERIFY2(text.contains(QStringLiteral("Na ovom računaru je ") + shown), qPrintable(text));
            QVERIFY(text.startsWith(QStringLiteral("Install Vela radi na Windows 7 sa servisnim paketom 1")));
        }
    }

    // The running system: Windows reports a version the tool accepts (Wine is set to Windows 7 SP1
    // for the suite); elsewhere there is none.
    void runningWindowsIsSupported() {
        const auto version = runningWindowsVersion();
        if (QSysInfo::productType() == QLatin1String("windows")) {
            QVERIFY(version.has_value());
            QCOMPARE(unsupportedWindowsText(*version), QString());
        } else {
            QVERIFY(!version.has_value());
        }
    }

    // The printer's code depends on the date alone: the office's machine may have any regional
    // settings, and the tool on the customer's builds the same code on its first start.
    void codeOfTheDayIgnoresRegionalSettings_data() {
        QTest::addColumn<QString>("picture");
        QTest::addColumn<QString>("separator");
        QTest::newRow("what the tool writes") << QStringLiteral("dd.MM.yyyy") << QStringLiteral(".");
        QTest::newRow("one-digit day and month") << QStringLiteral("d.M.yyyy") << QStringLiteral(".");
        QTest::newRow("Serbian with blanks") << QStringLiteral("d. M. yyyy.") << QStringLiteral(".");
        QTest::newRow("month first") << QStringLiteral("M/d/yyyy") << QStringLiteral("/");
        QTest::newRow("year first") << QStringLiteral("yyyy-MM-dd") << QStringLiteral("-");
    }
    void codeOfTheDayIgnoresRegionalSettings() {
        QFETCH(QString, picture);
        QFETCH(QString, separator);
        // The expected codes below hold for these eight offsets alone, so a build with others
        // skips.
        if (accessCodeOffsets() != std::array<int, 8>{3, 1, 4, 1, 5, 9, 2, 6})
            QSKIP("built with other offsets; the codes below are for the default ones");
        const std::unique_ptr<Platform> platform = makeSystemPlatform(Settings::load());
        const quint32 user = platform->userDefaultLcid();
        // Read before the first change, as the guard restores from this copy.
        const FormatSettings saved = platform->currentFormats();
        // The separator first: Windows rewrites the short date picture to a newly set separator.
        const auto restore = qScopeGuard([&] {
            platform->setLocaleInfo(user, LocaleItem::DateSeparator, QString(saved.dateSeparator).toLatin1());
            platform->setLocaleInfo(user, LocaleItem::ShortDateFormat, saved.shortDateFormat.toLatin1());
        });
        // Same order as in the guard: a separator set last could alter the picture just written.
        QVERIFY(platform->setLocaleInfo(user, LocaleItem::DateSeparator, separator.toLatin1()));
        QVERIFY(platform->setLocaleInfo(user, LocaleItem::ShortDateFormat, picture.toLatin1()));
        // Reading the picture back proves the setting took hold; otherwise the codes would be
        // compared under the old format.
        QCOMPARE(platform->currentFormats().shortDateFormat, picture);

        // A timeout or a non-zero exit comes back as text starting with "failed: ", so the
        // comparison fails and shows the printer's own error output.
        const auto print = [](const QStringList &arguments) {
            QProcess printer;
            printer.start(QStringLiteral(VELA_CODE_PRINTER), arguments);
            if (!printer.waitForFinished(60000) || printer.exitCode() != 0)
                return QStringLiteral("failed: ") + QString::fromUtf8(printer.readAllStandardError());
            return QString::fromUtf8(printer.readAllStandardOutput()).trimmed();
        };
        // Worked out by hand, as in the gate's tests.
        QCOMPARE(print({QStringLiteral("05.03.2026")}), QStringLiteral("364479915"));
        // Two-digit day and month, next to the zero-padded 05.03. above, where a picture such as
        // d.M.yyyy would drop the zeros.
        QCOMPARE(print({QStringLiteral("15.12.2026")}), QStringLiteral("465380924"));
        // Without a date: today's code, the same as when today is named.
        const QDate today = QDate::currentDate();
        // Today is read before and after this run; if midnight fell between, the two dates could
        // differ and the comparison would mean nothing.
        const QString todays = print({});
        if (QDate::currentDate() != today)
            QSKIP("the date changed while the printer ran");
        QCOMPARE(todays, print({today.toString(QStringLiteral("dd.MM.yyyy"))}));
    }

    void codeOfTheDayRefusesOtherDateTexts_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("one-digit day") << QStringList{QStringLiteral("5.3.2026")};
        QTest::newRow("no such day") << QStringList{QStringLiteral("30.02.2026")};
        QTest::newRow("two dates") << QStringList{QStringLiteral("05.03.2026"), QStringLiteral("06.03.2026")};
    }
    void codeOfTheDayRefusesOtherDateTexts() {
        QFETCH(QStringList, arguments);
        QProcess printer;
        printer.start(QStringLiteral(VELA_CODE_PRINTER), arguments);
        QVERIFY(printer.waitForFinished(60000));
        QCOMPARE(printer.exitCode(), 2);
        // Nothing may reach standard output on refusal, so a caller reading it cannot take an
        // error for a code.
        QCOMPARE(printer.readAllStandardOutput(), QByteArray());
        QVERIFY(QString::fromUtf8(printer.readAllStandardError()).contains(QLatin1String("dd.MM.yyyy")));
    }

    // Programs are started without a shell: each argument arrives as it was given.
    void startedProgramGetsItsArguments_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("none") << QStringList{};
        QTest::newRow("installer options")
            << QStringList{QStringLiteral("/i"), QStringLiteral("C:\\Castell\\tools\\setup 1.msi"),
                           QStringLiteral("/passive")};
        // Cases where Windows command line quoting goes wrong easily: a backslash before the
        // closing quote would escape it, and two backslashes before a quote must be doubled and
        // the quote escaped, giving five backslashes and the quote. The last two would change if a
        // shell expanded them.
        QTest::newRow("quotes and backslashes")
            << QStringList{QStringLiteral("say \"hi\""), QStringLiteral("C:\\dir with space\\"),
                           QStringLiteral("a\\\\\"b"), QStringLiteral("%PATH%"), QStringLiteral("&|<>^")};
        // An empty argument must still arrive as one, not vanish, and blanks must not be trimmed.
        QTest::newRow("empty and non-ASCII")
            << QStringList{QString(), QStringLiteral("Njegoševa ćirilica Ђ"), QStringLiteral("  ")};
    }
    void startedProgramGetsItsArguments() {
        QFETCH(QStringList, arguments);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("arguments.txt"));
        const std::unique_ptr<Platform> platform = makeSystemPlatform(Settings::load());
        QString error;
        QVERIFY2(
            platform->startDetached(QStringLiteral(VELA_ECHO_ARGS), QStringList{file} + arguments, &error),
            qPrintable(error));
        QFile back(file);
        // The start gives nothing to wait on, so the output file is polled for up to 600 × 50 ms,
        // or 30 seconds; if it never appears, the open below fails.
        for (int i = 0; i < 600 && !back.exists(); ++i)
            QThread::msleep(50);
        QVERIFY(back.open(QIODevice::ReadOnly));
        QStringList got = QString::fromUtf8(back.readAll()).split(QLatin1Char('\n'));
        // Each argument ends with a line break, so the split leaves one extra empty piece. No
        // arguments gives an empty file, which splits into one empty piece and becomes an empty
        // list.
        got.removeLast();
        QCOMPARE(got, arguments);
    }

    void missingProgramIsReportedWithTheSystemsReason() {
        const std::unique_ptr<Platform> platform = makeSystemPlatform(Settings::load());
        QString error;
        QVERIFY(!platform->startDetached(QStringLiteral("C:\\no\\such\\folder\\setup.exe"), {}, &error));
        // Just the fixed parts of the message are compared, as the reason between them comes from
        // the system.
        QVERIFY2(error.startsWith(QLatin1String("Failed to execute ")) &&
                     error.contains(QLatin1String(", error code: ")),
                 qPrintable(error));
    }
};

// Gives the test a core application without a display, so it can run on a machine that has none.
QTEST_GUILESS_MAIN(TestSystemPlatform)
#include "tst_platform.moc"
