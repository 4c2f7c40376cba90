// A technician's whole visit, through the real windows, against the demo depot served by a real
// static HTTP server and a real MariaDB server.
#include "support/BoxRecorder.h"
#include "support/FakePlatform.h"
#include "support/TestDatabase.h"
#include "support/Wait.h"

#include "gate/AccessCode.h"
#include "install/Preflight.h"
#include "ui/kod_FFirma.h"
#include "ui/kod_F_Vela_Install.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QToolButton>

using namespace vela;

// Drives the main window and then the company window by widget name, with a temporary folder
// posing as drive C, and judges each step by the log pane, the files, the programs started, the
// message boxes and the database rows. The steps build on one another: the access code opens the
// page with the downloads, the downloads bring the installers and the SQL scripts, and the scripts
// make the database that the company window fills. The box recorder is emptied once, after the
// wrong code, so every later check of it sees all boxes since then.
class TestJourney : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A failed check in the body ends the visit there. One inside a helper lambda such as settle
    // or press returns from the lambda alone: the test is marked failed, but the next step still
    // runs.
    void wholeVisit() {
        QElapsedTimer clock;
        clock.start();

        // The servers the CTest fixtures started.
        QFile baseUrlFile(QStringLiteral(VELA_TEST_DEPOT_DIR "/base-url"));
        QVERIFY2(baseUrlFile.open(QIODevice::ReadOnly), "the depot fixture is not running");
        QString error;
        const ConnectionSettings server = test::TestDatabase::settings(&error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        {
            // The connection goes to the mysql database, because the one about to be dropped may
            // not exist yet.
            ConnectionSettings admin = server;
            admin.databaseName = QStringLiteral("mysql");
            QSqlDatabase db = openConnection(admin, QStringLiteral("journey-admin"));
            // Without the drop, rows from an earlier run would stay, and the exact counts further
            // down (one company, one account left, one cmd row) would not hold.
            executeStatement(db, QStringLiteral("DROP DATABASE IF EXISTS tavor"));
            db.close();
        }
        // Qt wants no QSqlDatabase object still using a connection when it is removed, which is
        // why db lives in the block above.
        QSqlDatabase::removeDatabase(QStringLiteral("journey-admin"));

        // Trimmed because a line end at the close of the file would otherwise become part of the
        // address.
        const Settings settings =
            test::settingsFor(server, QString::fromUtf8(baseUrlFile.readAll().trimmed()));

        // The order of these locals matters: they are destroyed in reverse, so the window goes
        // first, while the platform, the date its clock reads by reference and the folder are
        // still there.
        QTemporaryDir driveC;
        test::FakePlatform platform(driveC.path());
        // Fixed because the code typed at the gate below belongs to one day; another date here
        // needs another code there.
        const QDate today(2026, 12, 15);
        test::BoxRecorder boxes;
        ui::TF_Vela_Install window(platform, settings, FormatSettings{});
        window.setClock([&] { return today; });
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Widgets are reached by object name, so a renamed widget still compiles and shows up only
        // when this test runs.
        auto find = [&window](const char *name) { return window.findChild<QWidget *>(QLatin1String(name)); };
        auto c = [&driveC](const QString &tail) { return driveC.filePath(tail); };
        auto settle = [&window] { QVERIFY(test::waitUntil([&window] { return !window.isJobRunning(); })); };
        auto trigger = [&window, &settle](const char *name) {
            // Submenu entries are found through the submenu, which is a child of the menu.
            const auto actions = window.PopupMenu1()->findChildren<QAction *>(QLatin1String(name));
            // The search goes down through the submenus. A name that is missing or used twice
            // fails here, before first() is taken from the list.
            QCOMPARE(actions.size(), 1);
            actions.first()->trigger();
            settle();
        };
        // The order of both arrays is the order of the lines expected in the log: seven buttons
        // give the seven application lines, ten menu entries the ten lines after them.
        const char *const buttons[] = {"SpeedButton3", "SpeedButton4",  "SpeedButton5", "SpeedButton6",
                                       "SpeedButton9", "SpeedButton13", "SpeedButton14"};
        const char *const tools[] = {"MenuItem4",  "MenuItem5",  "MenuItem1",  "MenuItem2",  "MenuItem3",
                                     "MenuItem12", "MenuItem13", "MenuItem10", "MenuItem14", "MenuItem15"};

        // The gate: a wrong code, then the code of the day.
        auto *edit1 = qobject_cast<QLineEdit *>(find("Edit1"));
        QTest::keyClicks(edit1, QStringLiteral("1234"));
        QTest::keyClick(edit1, Qt::Key_Return);
        QCOMPARE(boxes.texts(), QStringList{QStringLiteral("Password nije ispravan")});
        boxes.clear();
        // Worked out by hand for the default offsets.
        if (accessCodeOffsets() != std::array<int, 8>{3, 1, 4, 1, 5, 9, 2, 6})
            QSKIP("built with other offsets");
        // Nothing here empties the field after the wrong code, so this relies on the window having
        // dropped or selected the 1234.
        QTest::keyClicks(edit1, QStringLiteral("465380924"));
        QTest::keyClick(edit1, Qt::Key_Return);
        QCOMPARE(qobject_cast<QStackedWidget *>(find("Notebook1"))->currentWidget(), find("Page2"));
        // The checks before the visit say what they find on this machine, if anything, before the first
        // download.
        QVERIFY(test::waitUntil([&window] { return !window.findChild<Preflight *>(); }));
        // An empty pane reads as a list of one empty string. Kept as it is, it would add an entry
        // to the 36 expected below (18 lines, each after a blank one) and the comparison would
        // fail, so it counts as no lines at all.
        const QStringList checked =
            window.logLines() == QStringList{QString()} ? QStringList() : window.logLines();

        // The install tree, every application, every tool; each line of the log pane follows a blank one.
        trigger("MenuItem6");
        for (const char *button : buttons) {
            qobject_cast<QToolButton *>(find(button))->click();
            settle();
        }
        for (const char *tool : tools)
            trigger(tool);
        // This entry adds no line to the log; its effect is the one opened address compared
        // further down.
        trigger("MenuItem11");
        QCOMPARE(boxes.texts(), QStringList());
        QStringList expectedLog;
        for (const char *line :
             {"- Završen je download ikonica", "- Završen je download aplikacije Castell",
              "- Završen je download aplikacije Hospitanta", "- Završen je download aplikacije Pulta",
              "- Završen je download aplikacije Ledra", "- Završen je download aplikacije Fenna",
              "- Završen je download aplikacije Mirel", "- Završen je download aplikacije Lumo",
              "- Završen je download TotalCommander 951x32", "- Završen je download TotalCommander 951x64",
              "- Završen je download MariaDB 10.1.11 winx32", "- Završen je download MariaDB 10.1.11 winx64",
              "- Završen je download Python python-3.7.0", "- Završen je download baze podataka",
              "- Završen je download tabela", "- Završen je download HeidiSQL",
              "- Završen je download AnyDesk", "- Završen je download IBM Plex Mono fontova"})
            expectedLog << QString() << QString::fromUtf8(line);
        QCOMPARE(window.logLines(), checked + expectedLog);
        QCOMPARE(platform.openedUrls, QStringList{settings.fiscalSiteUrl});

        // An unpacked application shows by its config/app.ini, and its archive must be gone from
        // the folder.
        for (const char *name : {"Castell", "Hospita", "Pulta", "Ledra", "Fenna", "WS", "Lumo"}) {
            const QString folder = c(QStringLiteral("Castell/") + QLatin1String(name));
            QVERIFY2(QFile::exists(folder + QStringLiteral("/config/app.ini")), qPrintable(folder));
            QVERIFY2(QDir(folder)
                         .entryList({QStringLiteral("*.zip"), QStringLiteral("*.ZIP")}, QDir::Files)
                         .isEmpty(),
                     qPrintable(folder));
        }
        for (const char *folder : {"Velasoftware", "IMAGES", "Castell", "Hospita", "Pulta", "tools", "Ledra",
                                   "Ledra_III", "Fenna", "Python", "WS", "Lumo"})
            QVERIFY2(QFileInfo(c(QStringLiteral("Castell/") + QLatin1String(folder))).isDir(), folder);
        QVERIFY(QFile::exists(c(QStringLiteral("Castell/IMAGES/vela.ico"))));
        QVERIFY(QFile::exists(c(QStringLiteral("Castell/tools/fonts/DejaVuSansMono.ttf"))));
        QVERIFY(!QFile::exists(c(QStringLiteral("Castell/tools/fonts/fonts.zip"))));
        // QFileInfo gives size 0 for a file that does not exist, so this one check catches both a
        // missing and an empty installer.
        for (const char *file :
             {"tcmd951x32.exe", "tcmd951x64.exe", "mariadb-10.1.11-win32.msi", "mariadb-10.1.11-winx64.msi",
              "python-3.7.0.exe", "HeidiSQL_9.3.0.4984_Setup.exe", "AnyDesk.exe"})
            QVERIFY2(QFileInfo(c(QStringLiteral("Castell/tools/") + QLatin1String(file))).size() > 0, file);
        // Hidden is needed for the names that begin with a dot, and AllEntries makes the search
        // cover folders as well as files.
        QDirIterator leftovers(
            driveC.path(),
            {QStringLiteral("*.part*"), QStringLiteral("*.verify"), QStringLiteral(".*unpacking*")},
            QDir::AllEntries | QDir::Hidden, QDirIterator::Subdirectories);
        QVERIFY2(!leftovers.hasNext(), qPrintable(leftovers.hasNext() ? leftovers.next() : QString()));

        // The installer links, each used once.
        for (const char *link : {"Label23", "Label24", "Label25", "Label32"}) {
            auto *label = qobject_cast<QLabel *>(find(link));
            QVERIFY(label->isVisible());
            QTest::mouseClick(label, Qt::LeftButton);
            // The green background is the sign that the link was used; it may come some time after
            // the click, hence the wait.
            QVERIFY(test::waitUntil(
                [&] { return label->palette().color(QPalette::Window) == QColor(0, 128, 0); }));
        }
        QCOMPARE(platform.starts.size(), 4);
        // Only the first four arguments are compared. What follows /l*v is the path of the
        // installer's log, which is not checked here.
        QCOMPARE(platform.starts[0].arguments.mid(0, 4),
                 (QStringList{QStringLiteral("/i"),
                              QStringLiteral("C:\\Castell\\tools\\mariadb-10.1.11-win32.msi"),
                              QStringLiteral("/passive"), QStringLiteral("/l*v")}));
        // The installers end as they would on site; the pane's lines give way to the creation below.
        for (const QPointer<test::FakeProgram> &program : platform.programs)
            program->end(0);
        QVERIFY(test::waitUntil([&window] { return window.installersRunning() == 0; }));

        // The database from the downloaded scripts.
        QTest::mouseClick(find("Label26"), Qt::LeftButton);
        // Being enabled again marks the end of the creation only because the label is disabled
        // within the click itself; if that came later, this check would pass at once.
        QTRY_VERIFY_WITH_TIMEOUT(find("Label26")->isEnabled(), 30000);
        QCOMPARE(boxes.texts(), QStringList());
        // Its output in place of the visit's lines.
        const QStringList creationLog = window.logLines();
        // One heading, one line for the server and one for each script, the database script before
        // the tables it has to hold.
        QCOMPARE(creationLog.size(), 4);
        QVERIFY2(creationLog[0].startsWith(QStringLiteral("- Pravljenje baze tavor, ")) &&
                     creationLog[1].startsWith(QStringLiteral("Server: ")) &&
                     creationLog[2].startsWith(QStringLiteral("ESIR_database.sql: ")) &&
                     creationLog[3].startsWith(QStringLiteral("ESIR_tables.sql: ")),
                 qPrintable(creationLog.join(QLatin1Char('\n'))));
        QVERIFY(!creationLog.join(QLatin1Char('\n')).contains(settings.databasePassword));

        // The company record, two accounts of which one is deleted, VAT yes then no.
        QTest::mouseClick(find("Panel9"), Qt::LeftButton);
        // The window is modal, yet the click above has returned. It must therefore be opened
        // without a nested event loop, or the test would hang there.
        TFFirma *firma = window.companyWindow();
        QVERIFY(firma && firma->isVisible() && firma->isModal());
        auto box = [firma](const char *name) { return firma->findChild<QLineEdit *>(QLatin1String(name)); };
        // A step can outlast the click that starts it, so the fields, the grid and the database
        // are read only once none is running.
        auto press = [firma](const char *name) {
            firma->findChild<QAbstractButton *>(QLatin1String(name))->click();
            QVERIFY(test::waitUntil([firma] { return !firma->stepRunning(); }));
        };
        // The values are chosen to be awkward: quotes and an apostrophe that would break SQL put
        // together by hand, letters outside ASCII, and blanks at the ends of Edit8 and Edit11.
        const QList<QPair<const char *, QString>> record{{"Edit2", QStringLiteral("Kafana \"Kod Mike's\"")},
                                                         {"Edit3", QStringLiteral("Njegoševa 12")},
                                                         {"Edit4", QStringLiteral("11000")},
                                                         {"Edit5", QStringLiteral("Beograd")},
                                                         {"Edit6", QStringLiteral("011/123-456")},
                                                         {"Edit7", QStringLiteral("kafana@example.rs")},
                                                         {"Edit8", QStringLiteral("  100200300 ")},
                                                         {"Edit9", QStringLiteral("12345678")},
                                                         {"Edit13", QStringLiteral("JID123")},
                                                         {"Edit10", QStringLiteral("5610")},
                                                         {"Edit11", QStringLiteral("Mika Mikić ")}};
        for (const auto &[name, text] : record)
            box(name)->setText(text);
        // This 3 is what the query on Broj_Kase looks for near the end.
        firma->findChild<QComboBox *>(QStringLiteral("ComboBox1"))->setEditText(QStringLiteral("3"));
        press("OPCIJA54");
        QCOMPARE(boxes.texts(), QStringList());
        // Overwritten so that the texts compared next can only have come from the database, not
        // from what was typed before.
        for (const auto &[name, text] : record)
            box(name)->setText(QStringLiteral("x"));
        press("OPCIJA52");
        for (const auto &[name, text] : record) {
            // Edit8 alone loses its outer blanks: "  100200300 " comes back as "100200300", while
            // the blank after "Mika Mikić" in Edit11 is kept.
            const bool trimmed = QByteArray(name) == "Edit8";
            QCOMPARE(box(name)->text(), trimmed ? text.trimmed() : text);
        }

        for (const auto &[account, bank] :
             {std::pair{QStringLiteral("160-1234-56"), QStringLiteral("Banka Intesa")},
              std::pair{QStringLiteral("265-777-88"), QStringLiteral("Raiffeisen")}}) {
            box("Edit23")->setText(account);
            box("Edit24")->setText(bank);
            press("OPCIJA55");
        }
        auto *grid = firma->findChild<QAbstractItemView *>(QStringLiteral("DBGrid4"));
        QCOMPARE(grid->model()->rowCount(), 2);
        // Makes the first row, account 160-1234-56, both current and selected, so the deletion
        // must leave 265-777-88, as the query on firmatekrac confirms.
        grid->selectionModel()->setCurrentIndex(
            grid->model()->index(0, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        press("OPCIJA51");
        QCOMPARE(boxes.ids(), QStringList{ui::box::kConfirmDeleteAccount});
        QCOMPARE(grid->model()->rowCount(), 1);

        test::TestDatabase db;
        // Each choice gives the expected firma_sisPDV, PDV and Tarifa: 2, 20 and 3 for yes, 1, 0
        // and 0 for no. No comes last, which is why Label3 ends up as "nije".
        for (const auto &[radio, status, vat, tariff] :
             {std::tuple{"RadioGroup2Da", 2, 20.0, 3}, std::tuple{"RadioGroup2Ne", 1, 0.0, 0}}) {
            firma->findChild<QRadioButton *>(QLatin1String(radio))->setChecked(true);
            press("SpeedButton1");
            QCOMPARE(db.scalar(QStringLiteral("SELECT firma_sisPDV FROM firma")).toInt(), status);
            QCOMPARE(db.scalar(QStringLiteral("SELECT COUNT(*) FROM artikli WHERE PDV <> %1 OR Tarifa <> %2")
                                   .arg(vat)
                                   .arg(tariff))
                         .toInt(),
                     0);
            // In an empty table the count of differing rows would be 0 too, so the check above
            // means something only when there are articles.
            QVERIFY(db.scalar(QStringLiteral("SELECT COUNT(*) FROM artikli")).toInt() > 0);
        }
        QCOMPARE(firma->findChild<QLabel *>(QStringLiteral("Label3"))->text(), QStringLiteral("nije"));

        QCOMPARE(
            db.rows(QStringLiteral("SELECT firma_naziv, firma_pib, firma_JID, firma_vlasnik FROM firma")),
            (QList<QStringList>{{record[0].second, QStringLiteral("100200300"), QStringLiteral("JID123"),
                                 QStringLiteral("Mika Mikić ")}}));
        QCOMPARE(db.rows(QStringLiteral("SELECT TEKUCIRACUN, Banka FROM firmatekrac")),
                 (QList<QStringList>{{QStringLiteral("265-777-88"), QStringLiteral("Raiffeisen")}}));
        // Exactly one row, although several steps ran after the save: none of them may add a
        // second.
        QCOMPARE(db.scalar(QStringLiteral("SELECT COUNT(*) FROM cmd WHERE Broj_Kase = 3")).toInt(), 1);

        // Quit the company window: the leftover files go, the main window takes input again.
        const QStringList pythonFiles = TFFirma::leftoverFiles();
        // value(0) gives an empty string for an empty list, so that case fails as a comparison
        // instead of reading past the end.
        QCOMPARE(pythonFiles.value(0), QStringLiteral("c:\\Castell\\Python\\Py_Prodati_Artikli.py"));
        // Opening a file for writing does not make its folder. Where the open fails, mkpath makes
        // the folder, and the second loop can then create every file.
        for (const QString &file : pythonFiles)
            QVERIFY(QFile(platform.nativePath(file)).open(QIODevice::WriteOnly) ||
                    QDir().mkpath(QFileInfo(platform.nativePath(file)).path()));
        for (const QString &file : pythonFiles) {
            QFile f(platform.nativePath(file));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        press("OPCIJA21");
        // The window is still asked after it has closed, here and in press, so closing must hide
        // it and not delete it.
        QVERIFY(!firma->isVisible());
        // Removed off the window's thread.
        QVERIFY(QThreadPool::globalInstance()->waitForDone(10000));
        for (const QString &file : pythonFiles)
            QVERIFY2(!QFile::exists(platform.nativePath(file)), qPrintable(file));
        QVERIFY(boxes.ids().size() == 3); // the delete and the two VAT confirmations
        qInfo("the visit took %lld ms", clock.elapsed());
    }
};

// Widgets need a QApplication, which this macro sets up when the test is built with Qt Widgets.
QTEST_MAIN(TestJourney)
#include "tst_journey.moc"
