// Start-up, the main window's own handlers and the access gate.
#include "support/BoxRecorder.h"
#include "support/FakePlatform.h"
#include "support/Wait.h"

#include "gate/AccessCode.h"
#include "platform/RegionalSetup.h"
#include "platform/portable/PortablePlatform.h"
#include "ui/kod_F_Vela_Install.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSettings>
#include <QStackedWidget>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

using namespace vela;

namespace {

// Codes below are worked out by hand for the offsets the build has by default.
bool builtWithDefaultOffsets() {
    // Compares all eight offsets. Tests that need a known code to be accepted skip themselves when
    // this is false, since their numbers would not fit the build.
    return accessCodeOffsets() == std::array<int, 8>{3, 1, 4, 1, 5, 9, 2, 6};
}

} // namespace

// Most tests here build a window on a fake platform with a fixed date, then drive it by calling a
// handler or by sending clicks and keys. What the window did is read back from its controls, from
// the calls the platform recorded and from the boxes that BoxRecorder collected. Checks on the
// window look controls up by object name, so renaming a control breaks them.
class TestGate : public QObject {
    Q_OBJECT

    struct Window {
        // With no arguments the day is 15.12.2026, whose code under the default offsets is
        // 465380924; the tests that build a plain window rely on that pair.
        explicit Window(const FormatSettings &formats = {}, QDate today = QDate(2026, 12, 15),
                        Settings given = Settings::defaults())
            : settings(std::move(given)), date(today) {
            platform.formats = formats;
            w = std::make_unique<ui::TF_Vela_Install>(platform, settings, formats);
            // The clock reads the date member through this at each call, so a Window has to stay
            // at the address where it was built.
            w->setClock([this] { return date; });
        }
        // Searches all levels below the window and gives null when the name is missing or belongs
        // to another type. The callers use the result without checking, so a wrong name crashes
        // the test instead of failing it.
        template <typename T> T *find(const char *name) const {
            return w->findChild<T *>(QLatin1String(name));
        }
        QLineEdit *edit1() const { return find<QLineEdit>("Edit1"); }
        // The gate counts as passed when the notebook shows Page2; the edit for the code is not
        // looked at.
        bool onWorkPage() const {
            return find<QStackedWidget>("Notebook1")->currentWidget()->objectName() == QLatin1String("Page2");
        }

        test::FakePlatform platform;
        Settings settings;
        QDate date;
        // Declared last and so destroyed first: the platform, settings and date it was built with
        // are still alive while the window goes away.
        std::unique_ptr<ui::TF_Vela_Install> w;
    };

private Q_SLOTS:
    // The formats have to be read before the six writes, otherwise the caller would get back the
    // tool's own values instead of the machine's. The broadcast comes last, so that programs told
    // of the change find all six items written.
    void startupWritesSixItemsAfterReadingOwnFormats() {
        test::FakePlatform platform;
        platform.formats.decimalSeparator = QLatin1Char(',');
        platform.formats.shortDateFormat = QStringLiteral("M/d/yyyy");
        const FormatSettings own = applyRegionalSettings(platform);

        QCOMPARE(own.decimalSeparator, QLatin1Char(','));
        QCOMPARE(own.shortDateFormat, QStringLiteral("M/d/yyyy"));
        QCOMPARE(platform.calls.first(), QStringLiteral("currentFormats"));
        QCOMPARE(platform.calls.last(), QStringLiteral("broadcast"));
        QCOMPARE(platform.broadcasts, 1);
        const struct {
            quint32 lcid;
            LocaleItem item;
            QByteArray value;
        } expected[] = {
            {platform.userLcid, LocaleItem::ThousandSeparator, ","},
            {platform.userLcid, LocaleItem::DecimalSeparator, "."},
            {platform.userLcid, LocaleItem::FractionalDigits, "2"},
            {platform.userLcid, LocaleItem::TimeFormat, "HH:mm:ss"},
            {platform.systemLcid, LocaleItem::DateSeparator, "."},
            {platform.userLcid, LocaleItem::ShortDateFormat, "dd.MM.yyyy"},
        };
        // The count is checked first because the loop indexes up to 5. Position matters as well:
        // the writes are compared in order, and the date separator is the one item that goes to
        // the system locale.
        QCOMPARE(platform.writes.size(), 6);
        for (int i = 0; i < 6; ++i) {
            QCOMPARE(platform.writes[i].lcid, expected[i].lcid);
            QCOMPARE(platform.writes[i].item, expected[i].item);
            QCOMPARE(platform.writes[i].value, expected[i].value);
        }
    }

    // The stand-in store: the first start keeps the machine's old formats, the next one gets ours.
    void portableStoreFirstAndSecondStart() {
        QTemporaryDir dir;
        const QString store = dir.filePath(QStringLiteral("regional.ini"));
        {
            // The inner block ends the life of this QSettings, which writes its values to the file
            // before the platform opens the same store.
            QSettings ini(store, QSettings::IniFormat);
            ini.setValue(QStringLiteral("LOCALE_STHOUSAND"), QStringLiteral("."));
            ini.setValue(QStringLiteral("LOCALE_SDECIMAL"), QStringLiteral(","));
            ini.setValue(QStringLiteral("LOCALE_SDATE"), QStringLiteral("/"));
            ini.setValue(QStringLiteral("LOCALE_SSHORTDATE"), QStringLiteral("M/d/yyyy"));
        }
        // The returned formats are the ones found in the store, so 5 March 2026 is still written
        // 3/5/2026 although the store has been changed by then.
        PortablePlatform first(store, dir.filePath(QStringLiteral("c")));
        const FormatSettings old = applyRegionalSettings(first);
        QCOMPARE(old.thousandSeparator, QLatin1Char('.'));
        QCOMPARE(old.decimalSeparator, QLatin1Char(','));
        QCOMPARE(formatShortDate(2026, 3, 5, old), QStringLiteral("3/5/2026"));

        // A new object on the same store plays the next start. It can know the new formats only
        // through what the first one saved, and the same date now reads 05.03.2026.
        PortablePlatform second(store, dir.filePath(QStringLiteral("c")));
        const FormatSettings now = applyRegionalSettings(second);
        QCOMPARE(now.thousandSeparator, QLatin1Char(','));
        QCOMPARE(now.decimalSeparator, QLatin1Char('.'));
        QCOMPARE(formatShortDate(2026, 3, 5, now), QStringLiteral("05.03.2026"));
        // The time format and the number of decimals are looked up in the store itself, as the
        // formats compared above do not show them.
        QSettings ini(store, QSettings::IniFormat);
        QCOMPARE(ini.value(QStringLiteral("LOCALE_STIMEFORMAT")).toString(), QStringLiteral("HH:mm:ss"));
        QCOMPARE(ini.value(QStringLiteral("LOCALE_IDIGITS")).toString(), QStringLiteral("2"));
    }

    // The rule itself, with offsets other than the build's.
    void codeRule_data() {
        QTest::addColumn<QString>("dateText");
        QTest::addColumn<QList<int>>("offsets");
        QTest::addColumn<QString>("code");
        // 01012027 + 0101
        QTest::newRow("zero offsets") << QStringLiteral("01.01.2027") << QList<int>{0, 0, 0, 0, 0, 0, 0, 0}
                                      << QStringLiteral("1012128");
        // 11|18|9|18|11|9|11|18 + 2909: every sum but the zeros has two digits
        QTest::newRow("two-digit sums") << QStringLiteral("29.09.2029") << QList<int>{9, 9, 9, 9, 9, 9, 9, 9}
                                        << QStringLiteral("11189181194027");
        // 3|11|3|6|7|6|9|16 + 2902
        QTest::newRow("leap day") << QStringLiteral("29.02.2028") << QList<int>{1, 2, 3, 4, 5, 6, 7, 8}
                                  << QStringLiteral("3113679818");
    }

    // Passes date text and offsets in directly, so it holds for any build and needs no skip.
    void codeRule() {
        QFETCH(QString, dateText);
        QFETCH(QList<int>, offsets);
        QFETCH(QString, code);
        QCOMPARE(accessCodeOfDay(dateText, offsets), code);
    }

    // The gate with the build's offsets.
    void codeOfTheDay_data() {
        QTest::addColumn<QDate>("date");
        QTest::addColumn<QString>("code");
        // 4|6|5|3|7|9|4|12 + 1512
        QTest::newRow("15.12.2026") << QDate(2026, 12, 15) << QStringLiteral("465380924");
        // 3|6|4|4|7|9|4|12 + 0503
        QTest::newRow("05.03.2026") << QDate(2026, 3, 5) << QStringLiteral("364479915");
        // 5|10|4|3|7|9|4|14 + 2902
        QTest::newRow("leap day") << QDate(2028, 2, 29) << QStringLiteral("5104382316");
        // 6|2|5|3|7|9|4|12 + 3112
        QTest::newRow("last day of year") << QDate(2026, 12, 31) << QStringLiteral("625382524");
        // 3|2|4|2|7|9|4|13 + 0101
        QTest::newRow("first day of year") << QDate(2027, 1, 1) << QStringLiteral("324279514");
    }

    void codeOfTheDay() {
        QFETCH(QDate, date);
        QFETCH(QString, code);
        if (!builtWithDefaultOffsets())
            QSKIP("built with other offsets");
        ui::MessageBoxes::clearAnswerer();
        test::BoxRecorder boxes;
        Window win(FormatSettings{}, date);
        // Both controls are filled beforehand, so finding them empty after the right code shows
        // that opening the gate clears what an earlier use left behind.
        win.find<QPlainTextEdit>("Memo1")->setPlainText(QStringLiteral("old lines"));
        win.find<QLabel>("Label3")->setText(QStringLiteral("old status"));

        win.edit1()->setText(code);
        win.w->SpeedButton2Click();
        QVERIFY(boxes.boxes.isEmpty());
        QVERIFY(win.onWorkPage());
        QVERIFY(win.find<QPlainTextEdit>("Memo1")->toPlainText().isEmpty());
        QVERIFY(win.find<QLabel>("Label3")->text().isEmpty());
    }

    // The date text is "dd.MM.yyyy" whatever format the machine had when the tool started, so the
    // office's code opens the gate on a computer's first start too.
    void regionalFormatDoesNotChangeTheCode_data() {
        // In these pictures 5 March 2026 would give other text: "5.3.2026" has six digits instead
        // of eight, and "05/03/26" loses the century. A code worked out from such text would not
        // match 364479915.
        QTest::addColumn<QString>("picture");
        QTest::addColumn<QChar>("separator");
        QTest::newRow("what the tool writes") << QStringLiteral("dd.MM.yyyy") << QChar(u'.');
        QTest::newRow("one-digit day and month") << QStringLiteral("d.M.yyyy") << QChar(u'.');
        QTest::newRow("Serbian with blanks") << QStringLiteral("d. M. yyyy.") << QChar(u'.');
        QTest::newRow("month first") << QStringLiteral("M/d/yyyy") << QChar(u'/');
        QTest::newRow("year first") << QStringLiteral("yyyy-MM-dd") << QChar(u'-');
        QTest::newRow("two-digit year") << QStringLiteral("dd/MM/yy") << QChar(u'/');
    }

    void regionalFormatDoesNotChangeTheCode() {
        QFETCH(QString, picture);
        QFETCH(QChar, separator);
        if (!builtWithDefaultOffsets())
            QSKIP("built with other offsets");
        test::BoxRecorder boxes;
        FormatSettings formats;
        formats.shortDateFormat = picture;
        formats.dateSeparator = separator;
        // The window gets the foreign format while the expected code stays the same in each row,
        // so the gate must take its text from the date alone.
        Window win(formats, QDate(2026, 3, 5));
        QCOMPARE(accessCodeDateText(win.date), QStringLiteral("05.03.2026"));
        win.edit1()->setText(QStringLiteral("364479915"));
        win.find<QToolButton>("SpeedButton2")->click();
        QCOMPARE(boxes.texts(), QStringList());
        QVERIFY(win.onWorkPage());
    }

    // The offsets were once a setting that anyone on site could change. A settings file that still
    // has the key changes nothing: the code those offsets would give is refused, the build's opens.
    void oldOffsetsSettingIsIgnored_data() {
        // The same offsets are stored in two shapes because QSettings treats commas in an INI
        // value as list separators unless the text is quoted. A hand-written file may therefore
        // arrive as a list.
        QTest::addColumn<QVariant>("stored");
        QTest::newRow("text") << QVariant(QStringLiteral("0,0,0,0,0,0,0,0"));
        QTest::newRow("list") << QVariant(QStringLiteral("0,0,0,0,0,0,0,0").split(QLatin1Char(',')));
    }

    void oldOffsetsSettingIsIgnored() {
        QFETCH(QVariant, stored);
        if (!builtWithDefaultOffsets())
            QSKIP("built with other offsets");
        QTemporaryDir dir;
        QSettings store(dir.filePath(QStringLiteral("VelaInstall.conf")), QSettings::IniFormat);
        store.setValue(QStringLiteral("AccessCodeOffsets"), stored);
        test::BoxRecorder boxes;
        // The settings are loaded from the store that holds the old key, so this takes the same
        // path as a real settings file.
        Window win(FormatSettings{}, QDate(2026, 12, 15), Settings::load(store));

        // 15122026 + 1512: the date's digits unchanged, plus day and month
        win.edit1()->setText(QStringLiteral("15123538"));
        win.w->SpeedButton2Click();
        QCOMPARE(boxes.ids(), QStringList{ui::box::kWrongPassword});
        QVERIFY(!win.onWorkPage());

        win.edit1()->setText(QStringLiteral("465380924"));
        win.w->SpeedButton2Click();
        // Still one entry, the one from the refused code: the accepted code added no box.
        QCOMPARE(boxes.ids(), QStringList{ui::box::kWrongPassword});
        QVERIFY(win.onWorkPage());
    }

    // The typed text must match exactly. A blank at the end or a zero in front is refused although
    // the number would be the same, and 455380824 is the code of 14.12.2026, one day before the
    // window's date.
    void refusedCodes_data() {
        QTest::addColumn<QString>("typed");
        QTest::newRow("wrong") << QStringLiteral("12345");
        QTest::newRow("empty") << QString();
        QTest::newRow("trailing blank") << QStringLiteral("465380924 ");
        QTest::newRow("leading zero") << QStringLiteral("0465380924");
        QTest::newRow("yesterday") << QStringLiteral("455380824");
    }

    void refusedCodes() {
        QFETCH(QString, typed);
        test::BoxRecorder boxes;
        Window win;
        win.w->show();
        // Focus is given only to a window that is really on screen, so the check further down
        // needs the window shown and exposed first.
        QVERIFY(QTest::qWaitForWindowExposed(win.w.get()));
        win.edit1()->setText(typed);
        win.w->SpeedButton2Click();
        QCOMPARE(boxes.ids(), QStringList{ui::box::kWrongPassword});
        QCOMPARE(boxes.texts(), QStringList{QStringLiteral("Password nije ispravan")});
        QVERIFY(win.edit1()->text().isEmpty());
        // Focus may arrive through the event loop, after the handler has returned, so the check is
        // repeated until it holds or times out.
        QTRY_VERIFY(win.edit1()->hasFocus());
        QVERIFY(!win.onWorkPage());
    }

    void enterKeyChecksLikeTheButton() {
        if (!builtWithDefaultOffsets())
            QSKIP("built with other offsets");
        test::BoxRecorder boxes;
        Window win;
        win.w->show();
        QVERIFY(QTest::qWaitForWindowExposed(win.w.get()));
        QTest::keyClicks(win.edit1(), QStringLiteral("999"));
        QTest::keyClick(win.edit1(), Qt::Key_Return);
        QCOMPARE(boxes.ids(), QStringList{ui::box::kWrongPassword});

        // The refusal before this has emptied the edit. If it had not, the text would now be
        // 999465380924 and the gate would stay shut.
        QTest::keyClicks(win.edit1(), QStringLiteral("465380924"));
        QCOMPARE(win.edit1()->echoMode(), QLineEdit::Password);
        QCOMPARE(win.edit1()->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, win.edit1()),
                 int('*'));
        // Key_Enter is the key on the number pad and Key_Return the one on the main block; between
        // them the two attempts cover both.
        QTest::keyClick(win.edit1(), Qt::Key_Enter);
        QVERIFY(win.onWorkPage());
    }

    // The code opens the work page at once; what the checks before the visit find follows in the log
    // pane, each line after a blank one, what to do included.
    void checksBeforeTheVisitFollowTheCode() {
        if (!builtWithDefaultOffsets())
            QSKIP("built with other offsets");
        test::BoxRecorder boxes;
        Window win;
        // Both answers are set after the window is built and before the click. A restart answer
        // without a value carries the reason instead, which must turn up word for word in the
        // second log entry.
        win.platform.administrator = {false, {}};
        win.platform.restart = {std::nullopt, QStringLiteral("HKLM\\x: Access is denied.")};
        win.edit1()->setText(QStringLiteral("465380924"));
        win.w->SpeedButton2Click();
        QVERIFY(win.onWorkPage());
        // An empty pane reads as one empty line, so this shows that no finding was in the log yet
        // when the click returned.
        QVERIFY(win.w->logLines() == QStringList{QString()});
        // Two entries of a blank and a text line fill indexes 0 to 3, the highest one read below.
        // Waiting for more than four lines makes sure both entries are there before the copy is
        // taken.
        QVERIFY(test::waitUntil([&win] { return win.w->logLines().size() > 4; }, 8000));
        const QStringList lines = win.w->logLines();
        // Each entry a blank line and its "- " line; a line of the system's words may follow one.
        for (qsizetype i = 0; i < lines.size(); ++i)
            QVERIFY2(lines[i].isEmpty() || lines[i].startsWith(QLatin1String("- ")) ||
                         (i >= 2 && lines[i - 1].startsWith(QLatin1String("- ")) && lines[i - 2].isEmpty()),
                     qPrintable(lines.join(u'|')));
        QVERIFY2(lines.first().isEmpty(), qPrintable(lines.join(u'|')));
        QVERIFY2(lines[1].startsWith(QLatin1String("- Program nije pokrenut kao administrator")),
                 qPrintable(lines[1]));
        QCOMPARE(lines[3], QStringLiteral("- Provera da li Windows čeka ponovno pokretanje nije urađena: "
                                          "HKLM\\x: Access is denied."));
        QCOMPARE(boxes.texts(), QStringList());
    }

    // The clear button only empties the edit; it neither checks the code nor leaves the first
    // page.
    void clearButtonEmptiesTheEdit() {
        Window win;
        win.edit1()->setText(QStringLiteral("123"));
        win.find<QToolButton>("SpeedButton8")->click();
        QVERIFY(win.edit1()->text().isEmpty());
        QVERIFY(!win.onWorkPage());
    }

    void headingShowsConnectionState_data() {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("connected") << true << QStringLiteral("is connected") << QColor(0, 128, 0);
        QTest::newRow("offline") << false << QStringLiteral("no  connection") << QColor(255, 0, 0);
    }

    void headingShowsConnectionState() {
        QFETCH(bool, connected);
        QFETCH(QString, text);
        QFETCH(QColor, colour);
        Window win;
        // The state is set after the window is built and before it is shown, so the heading must
        // ask the platform at show time or later, not in the constructor.
        win.platform.connected = connected;
        win.w->show();
        auto *heading = win.find<QLabel>("Label2");
        QCOMPARE(heading->text(), text);
        QCOMPARE(heading->palette().color(QPalette::WindowText), colour);
    }

    void webLinksOpenConfiguredAddressesEvenOffline() {
        Window win;
        win.platform.connected = false;
        win.w->show();
        // Real mouse events are sent, so this also covers the connection from the label to its
        // handler. The order of the two clicks must match the order of the recorded addresses.
        QTest::mouseClick(win.find<QLabel>("StaticText1"), Qt::LeftButton);
        QTest::mouseClick(win.find<QLabel>("StaticText2"), Qt::LeftButton);
        QCOMPARE(win.platform.openedUrls,
                 (QStringList{win.settings.productSiteUrl, win.settings.makerSiteUrl}));
    }

    // A site setting that is a path or a file: address is refused where the user clicked.
    void webLinkSettingThatIsNoWebAddressIsRefused() {
        test::BoxRecorder boxes;
        // Platform and settings are declared before the window, so they outlive it.
        test::FakePlatform platform;
        Settings settings = Settings::defaults();
        settings.productSiteUrl = QStringLiteral("file:///C:/Windows/System32/calc.exe");
        settings.makerSiteUrl = QStringLiteral("\\\\server\\share\\setup.exe");
        ui::TF_Vela_Install w(platform, settings, {});
        w.show();
        QTest::mouseClick(w.findChild<QLabel *>(QStringLiteral("StaticText1")), Qt::LeftButton);
        QTest::mouseClick(w.findChild<QLabel *>(QStringLiteral("StaticText2")), Qt::LeftButton);
        QVERIFY(platform.openedUrls.isEmpty());
        // Each click gives its own box, and the second link is still answered after the first was
        // refused. The first text has to name the refused setting, so the user can see which value
        // is meant.
        QCOMPARE(boxes.ids(), (QStringList{ui::box::kHandlerError, ui::box::kHandlerError}));
        QVERIFY2(boxes.texts().first().contains(settings.productSiteUrl), qPrintable(boxes.texts().first()));
        QVERIFY(boxes.texts().last().contains(QStringLiteral("nije internet adresa")));
    }

    void quitButtonClosesTheWindow() {
        Window win;
        win.w->show();
        // Checked before the click too, since a window that never appeared would pass the last
        // check for the wrong reason.
        QVERIFY(win.w->isVisible());
        win.find<QToolButton>("SpeedButton7")->click();
        QVERIFY(!win.w->isVisible());
    }

    void windowHasTheNamedControls() {
        Window win;
        QCOMPARE(win.w->windowTitle(), QStringLiteral("Install Vela - 3.0"));
        QCOMPARE(win.w->objectName(), QStringLiteral("F_Vela_Install"));
        // Looks the names up as plain QWidget, so this list fixes only that a control exists, not
        // its type. A failure prints the missing name.
        for (const char *name :
             {"Notebook1",    "Page1",         "Page2",         "Edit1",        "SpeedButton2",
              "SpeedButton8", "Label1",        "StaticText1",   "StaticText2",  "Label2",
              "Panel2",       "ProgressBar1",  "Label3",        "Panel1",       "Edit2",
              "SpeedButton1", "SpeedButton3",  "SpeedButton4",  "SpeedButton5", "SpeedButton6",
              "SpeedButton9", "SpeedButton13", "SpeedButton14", "SpeedButton7", "Panel3",
              "Memo1",        "Panel8",        "Label23",       "Label24",      "Label25",
              "Label26",      "Label32",       "Panel10",       "Panel4",       "Panel9"})
            QVERIFY2(win.w->findChild<QWidget *>(QLatin1String(name)), name);
        QCOMPARE(win.find<QLabel>("Label1")->text(), QStringLiteral("Enter password for downloads"));
        QCOMPARE(win.find<QLineEdit>("Edit2")->text(), QStringLiteral("Castell"));
        for (const char *link : {"Label23", "Label24", "Label25", "Label26", "Label32"})
            QVERIFY(win.find<QLabel>(link)->isHidden());
    }
};

// This test needs the main with a full application object because it builds widgets; the variant
// without a GUI gives only a core application, on which creating a widget aborts.
QTEST_MAIN(TestGate)
#include "tst_gate.moc"
