// The application buttons, the tools menu and the installer links against a local HTTP server.
#include "platform/QtCompat.h"
#include "support/BoxRecorder.h"
#include "support/FakePlatform.h"
#include "support/HttpFixtureServer.h"
#include "support/Tree.h"
#include "support/Wait.h"
#include "support/Wine.h"
#include "support/WorkPage.h"
#include "support/ZipBuilder.h"

#include "download/ByteSize.h"
#include "download/Catalogue.h"
#include "download/Downloader.h"
#include "download/ZipProbe.h"
#include "platform/FileHolders.h"
#include "tools/ToolCatalogue.h"
#include "ui/kod_F_Vela_Install.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <atomic>

using namespace vela;
using Server = test::HttpFixtureServer;
using namespace Qt::StringLiterals;

namespace {

// The golden tables hold char16_t literals so that they can be constexpr. This reads one up to its
// terminating null, so it fits the string fields of a row but not binary data.
QString u16(const char16_t *text) {
    return QString::fromUtf16(text);
}

using test::treeOf;

// What each button and tool entry does, written out as the tool's description gives it: the server
// path, the file under the install root, the folder, the log line and, for the tools, the link that
// the download reveals and its caption.
struct GoldenPackage {
    // Object name of the button. It also serves as the name of the data row, so one package can be
    // run alone from the test's command line.
    const char *button;
    const char16_t *folder;
    // Relative to the install root, which the tests add as "Castell/". "Castell/castell.zip" is
    // therefore Castell/Castell/castell.zip on drive C.
    const char16_t *localFile;
    // Without a leading slash; the tests put "/" before it for the fixture server's routes and for
    // the request paths they compare.
    const char16_t *urlPath;
    const char16_t *logLine;
};
// The names in a row need not agree with each other, so none may be derived from another:
// castell8.zip on the server is stored as castell.zip, WS.zip becomes WS.ZIP, and the log line for
// WS names Mirel.
constexpr GoldenPackage kGoldenPackages[] = {
    {"SpeedButton3", u"Castell", u"Castell/castell.zip", u"install/ESIRVela/castell8.zip",
     u"- Završen je download aplikacije Castell"},
    {"SpeedButton4", u"Hospita", u"Hospita/hospita.zip", u"install/ESIRVela/hospita.zip",
     u"- Završen je download aplikacije Hospitanta"},
    {"SpeedButton5", u"Pulta", u"Pulta/pulta.zip", u"install/ESIRVela/pulta.zip",
     u"- Završen je download aplikacije Pulta"},
    {"SpeedButton6", u"Ledra", u"Ledra/ledra.zip", u"install/ESIRVela/ledra.zip",
     u"- Završen je download aplikacije Ledra"},
    {"SpeedButton9", u"Fenna", u"Fenna/fenna.zip", u"install/ESIRVela/fenna.zip",
     u"- Završen je download aplikacije Fenna"},
    {"SpeedButton13", u"WS", u"WS/WS.ZIP", u"install/ESIRVela/WS.zip",
     u"- Završen je download aplikacije Mirel"},
    {"SpeedButton14", u"Lumo", u"Lumo/lumo.zip", u"install/ESIRVela/lumo.zip",
     u"- Završen je download aplikacije Lumo"},
};

// One row per menu entry that fetches a single file. The caption has a second use: Visit serves
// "demo " plus the caption as the file's body, and toolEntry reads that text back from disk.
struct GoldenTool {
    const char *action;
    const char16_t *caption;
    const char16_t *folder;
    const char16_t *localFile;
    const char16_t *urlPath;
    const char16_t *logLine;
    // The null pointer is tested before the field is used. linkCaption is null in the same rows
    // and is converted only for a revealed link.
    const char *link; // revealed, or nullptr
    const char16_t *linkCaption;
};
// The last row, MenuItem15, is the only archive here. toolEntry treats it apart by its action
// name, so another entry that unpacks its download needs the same handling there and a real zip
// among the routes of Visit.
constexpr GoldenTool kGoldenTools[] = {
    {"MenuItem4", u"TotalCommander 32 bit", u"tools", u"tools/tcmd951x32.exe",
     u"install/alati/tcmd951x32.exe", u"- Završen je download TotalCommander 951x32", nullptr, nullptr},
    {"MenuItem5", u"TotalCommander 64 bit", u"tools", u"tools/tcmd951x64.exe",
     u"install/alati/tcmd951x64.exe", u"- Završen je download TotalCommander 951x64", nullptr, nullptr},
    {"MenuItem1", u"MarioDB 32 bit", u"tools", u"tools/mariadb-10.1.11-win32.msi",
     u"install/alati/mariadb-10.1.11-win32.msi", u"- Završen je download MariaDB 10.1.11 winx32", "Label23",
     u"Install MariaDB 32 bit"},
    {"MenuItem2", u"MarioDB 64 bit", u"tools", u"tools/mariadb-10.1.11-winx64.msi",
     u"install/alati/mariadb-10.1.11-winx64.msi", u"- Završen je download MariaDB 10.1.11 winx64", "Label24",
     u"Install MariaDB 64 bit"},
    {"MenuItem3", u"Python 3.7.0", u"tools", u"tools/python-3.7.0.exe", u"install/alati/python-3.7.0.exe",
     u"- Završen je download Python python-3.7.0", "Label25", u"Install Python 32 bit"},
    {"MenuItem12", u"Database", u"Velasoftware", u"Velasoftware/ESIR_database.sql",
     u"install/database/ESIR_database.sql", u"- Završen je download baze podataka", "Label26",
     u"Create tavor database"},
    {"MenuItem13", u"Tables", u"Velasoftware", u"Velasoftware/ESIR_tables.sql",
     u"install/database/ESIR_tables.sql", u"- Završen je download tabela", nullptr, nullptr},
    {"MenuItem10", u"Heidi SQL", u"tools", u"tools/HeidiSQL_9.3.0.4984_Setup.exe",
     u"install/alati/HeidiSQL_9.3.0.4984_Setup.exe", u"- Završen je download HeidiSQL", "Label32",
     u"Heidi SQL"},
    {"MenuItem14", u"AnyDesk", u"tools", u"tools/AnyDesk.exe", u"install/alati/AnyDesk.exe",
     u"- Završen je download AnyDesk", nullptr, nullptr},
    {"MenuItem15", u"Fonts", u"tools/fonts", u"tools/fonts/fonts.zip", u"install/alati/fonts.zip",
     u"- Završen je download IBM Plex Mono fontova", nullptr, nullptr},
};

// The labels named in the link column above, gathered so that a test can also check the ones that
// must stay hidden. A new link in the table has to be added here and to the list written out in
// faultMatrix.
constexpr const char *kLinks[] = {"Label23", "Label24", "Label25", "Label26", "Label32"};

// A small archive with a file at its top, one in a folder and one two folders deep, so that
// unpacking has to create nested folders. The same name must give the same size each time, because
// noSpaceStopsBeforeWriting builds the package again to learn how many bytes the message should
// ask for.
QByteArray packageZip(const QString &name) {
    return test::makeZip({{name + QStringLiteral(".exe"), "MZ demo " + name.toUtf8()},
                          {QStringLiteral("config/app.ini"), "[app]\nname=" + name.toUtf8() + '\n'},
                          {QStringLiteral("data/sub/readme.txt"), QByteArray(5000, 'r')}});
}

} // namespace

// Each test makes its own Visit, so routes, files and window state do not carry over to the next
// one or between data rows. The BoxRecorder is declared before the Visit where both are used, and
// so outlives the window whose boxes it records.
class TestPackages : public QObject {
    Q_OBJECT

    // A depot on the fixture server, a drive C folder and the main window on its work page.
    struct Visit : test::WorkPageVisit {
        // Sets the usual routes before the window opens. A test that needs a fault calls setRoute
        // again for the same path, which replaces the good answer.
        Visit() {
            for (const GoldenPackage &p : kGoldenPackages)
                server.setRoute(QLatin1Char('/') + u16(p.urlPath), {.body = packageZip(u16(p.folder))});
            // A distinct body per tool, for example "demo AnyDesk", lets a test see that the right
            // file landed under the right name.
            for (const GoldenTool &t : kGoldenTools)
                server.setRoute(QLatin1Char('/') + u16(t.urlPath),
                                {.body = "demo " + u16(t.caption).toUtf8()});
            // The loop above has already given this path the plain text "demo Fonts". It is
            // replaced because the Fonts entry unpacks what it downloads and would fail on a body
            // that is no zip.
            server.setRoute(
                QStringLiteral("/install/alati/fonts.zip"),
                {.body = test::makeZip({{QStringLiteral("DemoMono-Regular.ttf"), QByteArray(3000, 'f')}})});
            // Neither table lists this archive; MenuItem6 fetches it. One file in a folder and one
            // at the top show that both kinds arrive under IMAGES.
            server.setRoute(
                QStringLiteral("/install/alati/images.zip"),
                {.body = test::makeZip({{QStringLiteral("icons/castell.png"), QByteArray(300, 'p')},
                                        {QStringLiteral("logo.ico"), QByteArray(200, 'i')}})});
            // A short pause between tries, as faultMatrix goes through two retries in each row
            // whose fault may mend itself.
            settings.retryPauseMs = 20;
            open();
        }
        // Clicks and then lets the job run its course, so the caller can check results straight
        // away. A test that has to act while the job runs either clicks the button itself without
        // settle() or sets a timer beforehand.
        void click(const QString &button) {
            find<QToolButton>(button)->click();
            settle();
        }
        // QLatin1String converts to QString, so this call goes to the overload above and not back
        // to itself.
        void click(const char *button) { click(QLatin1String(button)); }
        // The text colour of Label3 is the window's sign of a finished job. The failure tests
        // require that it is not this green.
        bool labelGreen() const {
            return find<QLabel>("Label3")->palette().color(QPalette::WindowText) == QColor(0, 128, 0);
        }
    };

private Q_SLOTS:
    // The table's fields become QString columns, as QFETCH needs the exact type that the column
    // was declared with.
    void applicationButton_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("localFile");
        QTest::addColumn<QString>("urlPath");
        QTest::addColumn<QString>("logLine");
        for (const GoldenPackage &p : kGoldenPackages)
            QTest::newRow(p.button) << QString::fromLatin1(p.button) << u16(p.folder) << u16(p.localFile)
                                    << u16(p.urlPath) << u16(p.logLine);
    }

    // The first click is checked from the requests to the finished tree. The second click runs
    // over a folder with one changed and one foreign file, to show what a repeated install
    // overwrites and what it leaves alone.
    void applicationButton() {
        QFETCH(QString, button);
        QFETCH(QString, folder);
        QFETCH(QString, localFile);
        QFETCH(QString, urlPath);
        QFETCH(QString, logLine);
        test::BoxRecorder boxes;
        Visit v;
        // The archive comes to its local file. The file layer's stand-in is asked about every name a
        // file is renamed to or removed at, so it sees the archive whatever the timing; under Wine,
        // which has no stand-in, a sampler sees the file while the (slower) unpacking is under way.
        const QString archivePath = v.c(QStringLiteral("Castell/") + localFile);
        std::atomic<bool> archiveAtName{false};
        fs::setStandInHolder([&archiveAtName, archivePath,
                              name = QFileInfo(localFile).fileName().toUtf8()](const QByteArray &n) {
            // Asked before the kept body is renamed to the name, or before the archive there goes.
            if (n == name &&
                (QFile::exists(archivePath + QStringLiteral(".partial")) || QFile::exists(archivePath)))
                archiveAtName = true;
            return false;
        });
        bool archiveSeen = false;
        // A zero interval fires whenever the event loop has nothing else to do, which samples the
        // disk as often as possible while settle() waits. The flag is only ever raised, so one
        // sighting is enough.
        QTimer sampler;
        connect(&sampler, &QTimer::timeout, [&] { archiveSeen = archiveSeen || QFile::exists(archivePath); });
        sampler.start(0);
        v.click(button);
        sampler.stop();
        // The holder refers to a local variable of this function, so it has to be taken out before
        // the function ends.
        fs::setStandInHolder({});

        QCOMPARE(boxes.texts(), QStringList());
        QVERIFY(test::underWine() ? archiveSeen : archiveAtName.load());
        QStringList paths;
        // The list holds the requests in the order they came. The checksum list is at index 0, so
        // the request for the archive's end, examined below, is at index 1.
        for (const auto &request : v.server.requests())
            paths << QString::fromUtf8(request.path);
        // The archive's end first, for what it unpacks to (this server ignores the range), then the archive.
        QCOMPARE(paths, (QStringList{QStringLiteral("/install/SHA256SUMS"), QLatin1Char('/') + urlPath,
                                     QLatin1Char('/') + urlPath}));
        // A range with nothing before the dash asks for the last bytes of the file; for a zip that
        // is where its table of contents lies.
        QCOMPARE(v.server.requests().at(1).header("Range"), "bytes=-" + QByteArray::number(kZipTailBytes));
        // castell.zip and its like are absent from the expected list: once unpacked, the archive
        // is gone. Folders count as entries of their own, so the three files give six entries.
        QCOMPARE(treeOf(v.c(QStringLiteral("Castell/") + folder)),
                 (QStringList{folder + QStringLiteral(".exe"), QStringLiteral("config"),
                              QStringLiteral("config/app.ini"), QStringLiteral("data"),
                              QStringLiteral("data/sub"), QStringLiteral("data/sub/readme.txt")}));
        // Comparing the whole log and not just its last line also rules out a retry or an error
        // line on the way.
        QCOMPARE(v.log(), QStringList{logLine});
        QVERIFY(v.labelGreen());
        QVERIFY(v.find<QLabel>("Label3")->text().startsWith(QStringLiteral("Downloaded so far: ")));
        // The bar must end full and stay there after the job.
        QCOMPARE(v.find<QProgressBar>("ProgressBar1")->value(), 100);

        // Again: files rewritten, one more identical line, nothing else appears.
        QVERIFY(test::writeFile(v.c(QStringLiteral("Castell/") + folder + QStringLiteral("/config/app.ini")),
                                "changed"));
        // This file is not in the archive. Unpacking may overwrite the archive's own files, such
        // as config/app.ini, but must not clear the folder first.
        QVERIFY(
            test::writeFile(v.c(QStringLiteral("Castell/") + folder + QStringLiteral("/local.txt")), "mine"));
        // The second run goes over existing files and has to log the same line again, with no box
        // and no line about the overwriting.
        v.click(button);
        QCOMPARE(v.log(), (QStringList{logLine, logLine}));
        QVERIFY(test::readFile(v.c(QStringLiteral("Castell/") + folder + QStringLiteral("/config/app.ini")))
                    .startsWith("[app]"));
        QCOMPARE(test::readFile(v.c(QStringLiteral("Castell/") + folder + QStringLiteral("/local.txt"))),
                 QByteArray("mine"));
    }

    void toolEntry_data() {
        QTest::addColumn<int>("row");
        // Only the row's index is passed on, found by subtracting the start of the array. The loop
        // variable must stay a reference: the address of a copy would give a meaningless number.
        for (const GoldenTool &t : kGoldenTools)
            QTest::newRow(t.action) << int(&t - kGoldenTools);
    }

    // Triggers one menu entry and follows it through log, requests, disk and links. The row is
    // looked up again by index, so the table's pointers need no metatype of their own.
    void toolEntry() {
        QFETCH(int, row);
        const GoldenTool &entry = kGoldenTools[row];
        test::BoxRecorder boxes;
        Visit v;
        v.trigger(entry.action);
        // Written with QVERIFY2 so that a failure prints the text of the boxes that came up, which
        // usually tells the cause.
        QVERIFY2(boxes.texts().isEmpty(), qPrintable(boxes.texts().join(QLatin1Char('|'))));
        QCOMPARE(v.log(), QStringList{u16(entry.logLine)});
        QStringList paths;
        for (const auto &request : v.server.requests())
            paths << QString::fromUtf8(request.path);
        // Each job asks for the checksum list before its own file.
        QStringList expected{QStringLiteral("/install/SHA256SUMS"), QLatin1Char('/') + u16(entry.urlPath)};
        // For the fonts the list grows from two paths to three: the checksum list, then fonts.zip
        // twice.
        if (QByteArray(entry.action) == "MenuItem15") // an archive: its end first
            expected.insert(1, expected.last());
        QCOMPARE(paths, expected);
        QVERIFY(QFileInfo(v.c(QStringLiteral("Castell/") + u16(entry.folder))).isDir());
        const QString local = v.c(QStringLiteral("Castell/") + u16(entry.localFile));
        // For the archive the proof of success is the unpacked font together with the missing zip.
        // For the other tools it is the file itself with its expected body.
        if (QByteArray(entry.action) == "MenuItem15") {
            QVERIFY(!QFile::exists(local));
            QVERIFY(QFile::exists(v.c(QStringLiteral("Castell/tools/fonts/DemoMono-Regular.ttf"))));
        } else {
            QCOMPARE(test::readFile(local), "demo " + u16(entry.caption).toUtf8());
        }
        // Goes through the other links as well, so an entry that reveals the wrong one, or one too
        // many, is caught.
        for (const char *link : kLinks) {
            // QByteArray makes this a comparison of text; two plain char pointers would be
            // compared by address.
            const bool revealed = entry.link && QByteArray(entry.link) == link;
            // isHidden() tells whether the label itself was hidden. The window is not shown in
            // this test, so isVisible() would be false for each label whatever the job did.
            QCOMPARE(!v.find<QLabel>(link)->isHidden(), revealed);
            if (revealed)
                QCOMPARE(v.find<QLabel>(link)->text(), u16(entry.linkCaption));
        }
    }

    // Order, object names and captions are compared as one list, so an added, moved or renamed
    // entry shows up in the test's output. No job runs here.
    void toolsMenuEntriesInOrder() {
        Visit v;
        QStringList top;
        // iconText() yields the caption as the user reads it, without the marks for keyboard
        // mnemonics when no separate icon text is set.
        for (const QAction *a : v.window->PopupMenu1()->actions())
            top << a->objectName() + QLatin1Char('=') + a->iconText();
        QCOMPARE(
            top,
            (QStringList{
                QStringLiteral("MenuItem6=Folders & Images"),
                QStringLiteral("MenuItem4=TotalCommander 32 bit"),
                QStringLiteral("MenuItem5=TotalCommander 64 bit"), QStringLiteral("MenuItem1=MarioDB 32 bit"),
                QStringLiteral("MenuItem2=MarioDB 64 bit"), QStringLiteral("MenuItem3=Python 3.7.0"),
                QStringLiteral("MenuItem7=Tavor - Database"), QStringLiteral("MenuItem10=Heidi SQL"),
                QStringLiteral("MenuItem14=AnyDesk"), QStringLiteral("MenuItem11=Zevra"),
                QStringLiteral("MenuItem15=Fonts"), QStringLiteral("MenuItemPodrska=Paket za podršku")}));
        QStringList sub;
        // Index 6 is MenuItem7, the entry with the submenu. The comparison above returns from the
        // test on a mismatch, so this line runs only when the entry is known to be in that place.
        for (const QAction *a : v.window->PopupMenu1()->actions().at(6)->menu()->actions())
            sub << a->objectName() + QLatin1Char('=') + a->iconText();
        QCOMPARE(sub,
                 (QStringList{QStringLiteral("MenuItem12=Database"), QStringLiteral("MenuItem13=Tables")}));
        // The search is recursive and so covers the submenu too. Actions without an object name
        // are let through, as the test can only hold named entries to having an icon.
        for (const QAction *a : v.window->PopupMenu1()->findChildren<QAction *>())
            QVERIFY2(a->objectName().isEmpty() || !a->icon().isNull(), qPrintable(a->objectName()));
    }

    void foldersAndImagesBuildsTheTree() {
        test::BoxRecorder boxes;
        Visit v;
        v.trigger("MenuItem6");
        QCOMPARE(boxes.texts(), QStringList());
        // The folders are required even where no file goes into them yet; Ledra_III and Python,
        // for example, are in neither table.
        for (const char16_t *folder : {u"Velasoftware", u"IMAGES", u"Castell", u"Hospita", u"Pulta", u"tools",
                                       u"Ledra", u"Ledra_III", u"Fenna", u"Python", u"WS", u"Lumo"})
            QVERIFY2(QFileInfo(v.c(QStringLiteral("Castell/") + u16(folder))).isDir(),
                     qPrintable(u16(folder)));
        QVERIFY(QFile::exists(v.c(QStringLiteral("Castell/IMAGES/icons/castell.png"))));
        QVERIFY(!QFile::exists(v.c(QStringLiteral("Castell/IMAGES/images.zip"))));
        // The same entry fetches AnyDesk too. Its download adds no log line of its own, as the
        // next check allows only the one about the icons.
        QCOMPARE(test::readFile(v.c(QStringLiteral("Castell/tools/AnyDesk.exe"))),
                 QByteArray("demo AnyDesk"));
        QCOMPARE(v.log(), QStringList{QStringLiteral("- Završen je download ikonica")});

        // Twice over a complete tree: no error, same result.
        v.trigger("MenuItem6");
        // The folders, the icons and AnyDesk.exe are all there already on this second run, so it
        // must cope with existing folders and overwrite existing files in silence.
        QCOMPARE(boxes.texts(), QStringList());
        QVERIFY(QFile::exists(v.c(QStringLiteral("Castell/IMAGES/logo.ico"))));
    }

    // MenuItem6 has not been run, so neither tools nor tools/fonts exists and the job has to
    // create both levels itself.
    void fontsWorkOnAFreshRoot() {
        test::BoxRecorder boxes;
        Visit v;
        v.trigger("MenuItem15");
        QCOMPARE(boxes.texts(), QStringList());
        QVERIFY(QFile::exists(v.c(QStringLiteral("Castell/tools/fonts/DemoMono-Regular.ttf"))));
    }

    void noConnectionTouchesNothing() {
        test::BoxRecorder boxes;
        Visit v;
        v.platform.connected = false;
        // One job of each kind: a package, a tool and the folder tree. Each must ask about the
        // connection first and stop there with its own box.
        v.click(QStringLiteral("SpeedButton3"));
        v.trigger("MenuItem10");
        v.trigger("MenuItem6");
        QCOMPARE(boxes.texts(), QStringList({QStringLiteral("Ne postoji konekcija na internet"),
                                             QStringLiteral("Ne postoji konekcija na internet"),
                                             QStringLiteral("Ne postoji konekcija na internet")}));
        // An empty drive means that not even the install root or a log file was created. The check
        // belongs before MenuItem11 below, which is a different kind of entry.
        QCOMPARE(treeOf(v.driveC()), QStringList());
        QVERIFY(v.server.requests().isEmpty());
        QVERIFY(v.find<QLabel>("Label32")->isHidden());
        v.trigger("MenuItem11"); // the browser needs no connection test
        QCOMPARE(v.platform.openedUrls, QStringList{v.settings.fiscalSiteUrl});
    }

    // Every kind of download job against every kind of failure. A failure ends the job: no green
    // label, no log line, no unpacking, no link; no temporary file stays and an earlier good copy of
    // the file is kept.
    void faultMatrix_data() {
        // The columns describe the job, then the fault, then the expected message. The rows are
        // the product of the two tables below, five jobs by eight faults, so a new job or fault is
        // tested in all its combinations.
        QTest::addColumn<QString>("job");
        QTest::addColumn<QString>("urlPath");
        QTest::addColumn<QString>("localFile");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("boxId");
        QTest::addColumn<QString>("boxText");
        QTest::addColumn<QString>("lead");
        const struct {
            const char *kind;
            const char *job;
            const char *urlPath;
            const char *localFile;
        } jobs[] = {
            {"package", "SpeedButton3", "install/ESIRVela/castell8.zip", "Castell/castell.zip"},
            {"tool", "MenuItem10", "install/alati/HeidiSQL_9.3.0.4984_Setup.exe",
             "tools/HeidiSQL_9.3.0.4984_Setup.exe"},
            {"images", "MenuItem6", "install/alati/images.zip", "IMAGES/images.zip"},
            {"fonts", "MenuItem15", "install/alati/fonts.zip", "tools/fonts/fonts.zip"},
            {"script", "MenuItem12", "install/database/ESIR_database.sql", "Velasoftware/ESIR_database.sql"},
        };
        // boxText: the system's words, below the Serbian sentence the box leads with (lead).
        const struct {
            // Also steers faultMatrix: a name that starts with a digit is taken as the HTTP status
            // to send, and the others are compared as text. A renamed fault must be renamed there
            // too.
            const char *fault;
            // An empty id means that no box may appear. The member is a reference, yet the
            // temporary QString() in the stall row lives as long as the array, because brace
            // initialisation of an aggregate extends its lifetime.
            const QString &boxId;
            // Looked for without regard to case and as a part of the box, so a single word such as
            // "refused" is enough and the rest of the system's wording may vary.
            const char *boxText;
            const char16_t *lead;
        } faults[] = {
            {"404", ui::box::kDownloadError, "Unexpected response status code: 404",
             u"Server nema ovu datoteku (greška 404"},
            {"301", ui::box::kDownloadError, "Unexpected response status code: 301",
             u"Server šalje na drugu adresu (kod 301)"},
            {"500", ui::box::kDownloadError, "Unexpected response status code: 500",
             u"Server je prijavio sopstvenu grešku (500)"},
            {"closed mid-body", ui::box::kDownloadError, "closed", u"Veza je prekinuta posle "},
            {"stall, then quit", QString(), "", u""},
            {"refused", ui::box::kDownloadError, "refused", u"Server ne prihvata vezu"},
            {"folder missing", ui::box::kHandlerError, "Unable to create file",
             u"Na putu do datoteke je nešto drugo"},
            {"path not writable", ui::box::kHandlerError, "Unable to create file",
             u"Na putu do datoteke je nešto drugo"},
        };
        for (const auto &j : jobs)
            for (const auto &f : faults) {
                // The installers' folder is taken as the job begins, before any file goes into it.
                const bool installersFolder =
                    qstrcmp(j.kind, "tool") == 0 && qstrcmp(f.fault, "folder missing") == 0;
                // Gives names such as "package, 404". In the row "tool, folder missing" the
                // expected words are those about the folder C:\Castell\tools\, not those about a
                // file; the Serbian lead is the same in both cases.
                QTest::addRow("%s, %s", j.kind, f.fault)
                    << QString::fromLatin1(j.job) << QString::fromLatin1(j.urlPath)
                    << QString::fromLatin1(j.localFile) << QString::fromLatin1(f.fault) << f.boxId
                    << (installersFolder ? QStringLiteral("Folder C:\\Castell\\tools\\ ne može da se otvori")
                                         : QString::fromLatin1(f.boxText))
                    << QString::fromUtf16(f.lead);
            }
    }

    // Prepares the disk, then the fault on the server, and only then notes the tree and starts the
    // job. What follows compares the box, the log, the links and the disk with the state before
    // the job.
    void faultMatrix() {
        QFETCH(QString, job);
        QFETCH(QString, urlPath);
        QFETCH(QString, localFile);
        QFETCH(QString, fault);
        QFETCH(QString, boxId);
        QFETCH(QString, boxText);
        QFETCH(QString, lead);
        test::BoxRecorder boxes;
        Visit v;
        // Shown because the stall row waits for the window to become invisible, which would hold
        // from the start for one that was never shown.
        v.window->show();
        const QString path = QLatin1Char('/') + urlPath;
        const QString local = v.c(QStringLiteral("Castell/") + localFile);
        const QString folder = QFileInfo(local).path();
        const QByteArray good = "earlier good copy";
        bool keepsGoodCopy = true;
        if (fault == QLatin1String("folder missing")) {
            // A plain file takes the folder's name, so the folder cannot be created. No earlier
            // download can exist below it, hence no good copy to check.
            QVERIFY(test::writeFile(folder, "a file where the folder belongs"));
            keepsGoodCopy = false;
        } else if (fault == QLatin1String("path not writable")) {
            // Here a folder takes the name of the download itself, so the folder is fine but the
            // file cannot be created at that path.
            QVERIFY(QDir().mkpath(local));
            keepsGoodCopy = false;
        } else {
            // Both files are there before the job and so belong to the noted tree. The first must
            // also keep its content, byte for byte.
            QVERIFY(test::writeFile(local, good));
            QVERIFY(test::writeFile(folder + QStringLiteral("/mine.txt"), "the technician's own file"));
        }
        // "404", "301" and "500" are names and status codes at once. front() needs a non-empty
        // string, which holds for each name in the table.
        if (fault.front().isDigit())
            v.server.forceStatus(path, fault.toInt());
        else if (fault == QLatin1String("closed mid-body"))
            v.server.setRoute(
                path, {.body = QByteArray(50000, 'z'), .mode = Server::Mode::CutAfter, .cutAfter = 10000});
        else if (fault == QLatin1String("stall, then quit")) {
            // The server sends 10000 of the announced 50000 bytes and then falls silent, so the
            // transfer is sure to be under way when the timer closes the window.
            v.server.setRoute(
                path, {.body = QByteArray(50000, 'z'), .mode = Server::Mode::Stall, .cutAfter = 10000});
            // Fires from the event loop while the job below is being waited for. The window is the
            // timer's context object, so nothing is called if the window is destroyed first.
            QTimer::singleShot(300, v.window.get(), [&v] { v.window->close(); });
        } else if (fault == QLatin1String("refused")) {
            // The address changes after Visit has already opened its window, so the window is
            // opened and shown anew with the changed settings.
            v.settings.downloadBaseUrl = QStringLiteral("http://127.0.0.1:%1/").arg(Server::unusedPort());
            v.open();
            v.window->show();
        }
        // Taken after the fault is in place, so that the prepared files do not count as leftovers
        // of the job.
        const QStringList before = treeOf(v.driveC());

        if (job.startsWith(QLatin1String("SpeedButton")))
            v.click(job);
        else
            v.trigger(job.toLatin1().constData());

        // Quitting is the user's own wish, so no box may come up. The window may go a little after
        // the job has ended, hence the wait.
        if (boxId.isEmpty()) {
            QCOMPARE(boxes.texts(), QStringList());
            QTRY_VERIFY(!v.window->isVisible());
        } else {
            // Exactly one box, even for the faults that are tried three times: the tries in
            // between show only in the log.
            QCOMPARE(boxes.ids(), QStringList{boxId});
            QVERIFY2(boxes.texts().first().contains(boxText, Qt::CaseInsensitive),
                     qPrintable(boxes.texts().first()));
            // Ours first: what happened and what to do, in the first line; the system's words after it.
            const QString firstLine = boxes.texts().first().section(u'\n', 0, 0);
            // The system's English words must be somewhere in the box but not in its first line,
            // where the user should find the Serbian explanation.
            QVERIFY2(firstLine.contains(lead) &&
                         (lead == boxText || !firstLine.contains(boxText, Qt::CaseInsensitive)),
                     qPrintable(boxes.texts().first()));
            // A failed transfer names the file and the server, and what to try.
            if (boxId == ui::box::kDownloadError) {
                // Where the connection is refused, the server in use is the unused port set above
                // and not the fixture server.
                const QString server =
                    fault == QLatin1String("refused") ? v.settings.downloadBaseUrl : v.server.baseUrl();
                // With no connection the very first request fails, so the box names the checksum
                // list and not the job's own file. Otherwise it names the local path in Windows
                // form: "Castell/castell.zip" becomes C:\Castell\Castell\castell.zip.
                const QString file = fault == QLatin1String("refused")
                                         ? u"install/SHA256SUMS"_s
                                         : u"C:\\Castell\\"_s + QString(localFile).replace(u'/', u'\\');
                // chopped(1) drops the last character of the base URL, its closing slash, as the
                // box shows the server without it. Case is ignored, as the program also writes the
                // drive letter in lower case.
                QVERIFY2(boxes.texts().first().contains(u"\n\nDatoteka: "_s + file + u"\nServer: "_s +
                                                            server.chopped(1) + u"\n\n"_s,
                                                        Qt::CaseInsensitive),
                         qPrintable(boxes.texts().first()));
                // A missing or moved file will not come back by clicking again, so 404 and 301
                // point to support. The other transfer faults, 500 among them, invite another
                // click.
                QVERIFY(boxes.texts().first().endsWith(
                    fault == QLatin1String("404") || fault == QLatin1String("301")
                        ? u"ili se javite podršci."_s
                        : u"Proverite vezu pa kliknite ponovo — preuzimanje se nastavlja gde je stalo."_s));
            }
        }
        QVERIFY(!v.labelGreen());
        // A line that may mend itself is tried three times in all, each retry a line of the log.
        const bool retried = fault == QLatin1String("500") || fault == QLatin1String("closed mid-body") ||
                             fault == QLatin1String("refused");
        // The job's last line says that it did not finish.
        QStringList log = v.log();
        // Three endings are told apart: the user quit, something local stopped the job, or the
        // transfer failed. The order of the conditions matters little, as the stall row has no box
        // id.
        const QString end = fault == QLatin1String("stall, then quit") ? u"- Preuzimanje je prekinuto: "_s
                            : boxId == ui::box::kHandlerError          ? u"- Posao nije završen: "_s
                                                                       : u"- Preuzimanje nije uspelo: "_s;
        QVERIFY2(log.last().startsWith(end), qPrintable(log.last()));
        // With the closing line gone, only the lines about retries may be left.
        log.removeLast();
        // Three tries make two retries. The faults that another try cannot mend must leave no such
        // line at all.
        QCOMPARE(log.size(), retried ? 2 : 0);
        // The first try is not logged, so the count starts at two: index 0 is "2/3" and index 1 is
        // "3/3".
        for (qsizetype i = 0; i < log.size(); ++i)
            QVERIFY2(log[i].startsWith(u"- Ponovni pokušaj %1/3: "_s.arg(i + 2)), qPrintable(log[i]));
        for (const char *link : {"Label23", "Label24", "Label25", "Label26", "Label32"})
            QVERIFY(v.find<QLabel>(link)->isHidden());
        // Covers the faults that strike halfway through a transfer too: arriving bytes must not go
        // straight into the existing file.
        if (keepsGoodCopy)
            QCOMPARE(test::readFile(local), good);
        // Nothing new on disk apart from the folders the job creates first and the visit report.
        for (const QString &entry : treeOf(v.driveC()))
            QVERIFY2(before.contains(entry) || QFileInfo(v.c(entry)).isDir() ||
                         entry == u"Castell/vela-visit.log"_s,
                     qPrintable(entry));
        // After a failure the window must be ready for the next job; a flag left standing would
        // block each further click.
        QVERIFY(!v.window->isJobRunning());
    }

    // The bar follows the bytes of each transfer: it starts from nothing for every download, shows the
    // share of the announced length, and runs as a busy indicator when no length is announced.
    void progressFollowsEachTransfer() {
        test::BoxRecorder boxes;
        Visit v;
        v.window->show();
        auto *bar = v.find<QProgressBar>("ProgressBar1");
        auto *label = v.find<QLabel>("Label3");
        // A complete download first, which leaves the bar at 100. The 50 read later then shows
        // that the next transfer started from nothing.
        v.click("SpeedButton3");
        QCOMPARE(bar->value(), 100);

        // Halfway through a stalled transfer of an announced length.
        v.server.setRoute(QStringLiteral("/install/alati/AnyDesk.exe"),
                          {.body = QByteArray(100000, 'a'), .mode = Server::Mode::Stall, .cutAfter = 50000});
        // Stays at -1 if the timer below never fires, so that case fails the comparison and is not
        // mistaken for an empty bar.
        int seen = -1;
        QString seenText;
        // By 400 ms the first half has arrived and the server is silent, so the readings stand
        // still. They are taken before the close, which then ends a transfer that would otherwise
        // be left waiting.
        QTimer::singleShot(400, v.window.get(), [&] {
            seen = bar->value();
            seenText = label->text();
            v.window->close();
        });
        v.trigger("MenuItem14");
        // 50000 of 100000 bytes is 50 percent, and 50000 / 1024 is 48.83, shown as 48.8 KB.
        QCOMPARE(seen, 50);
        QCOMPARE(seenText, QStringLiteral("Downloaded so far: 48.8 KB"));

        // No length: busy indicator while it runs, a full bar when it is done.
        Visit w;
        // A second Visit, because the first one's window has been closed.
        w.window->show();
        // A chunked answer carries no Content-Length. Three MiB in pieces of 4096 bytes are 768
        // chunks, enough for the sampler to catch the bar at work.
        w.server.setRoute(
            QStringLiteral("/install/alati/AnyDesk.exe"),
            {.body = QByteArray(3 << 20, 'b'), .mode = Server::Mode::Chunked, .chunkSize = 4096});
        auto *busyBar = w.find<QProgressBar>("ProgressBar1");
        bool busy = false;
        QTimer sampler;
        // Qt draws a progress bar as a busy indicator when its minimum and maximum are both 0. The
        // state is gone once the job ends, so it is sampled and remembered while the job runs.
        connect(&sampler, &QTimer::timeout, [&] { busy = busy || busyBar->maximum() == 0; });
        sampler.start(0);
        w.trigger("MenuItem14");
        sampler.stop();
        QVERIFY(busy);
        // The range must be restored from the busy state before the value means anything: 100 of
        // 100 is a full bar.
        QCOMPARE(busyBar->maximum(), 100);
        QCOMPARE(busyBar->value(), 100);
        QCOMPARE(w.find<QLabel>("Label3")->text(), QStringLiteral("Downloaded so far: 3.0 MB"));
        QCOMPARE(boxes.texts(), QStringList());
    }

    // "Prekini" is there only while a job runs and ends it: nothing is reported as done, what arrived
    // stays, and the next click goes on from there. Meanwhile the line beside the status tells which
    // file, how much of how much, how fast and how long still, and moves on a slow line.
    void cancelAndGoOnLater() {
        test::BoxRecorder boxes;
        Visit v;
        v.window->show();
        const QString zip = u"/install/ESIRVela/castell8.zip"_s;
        // Random bytes hardly compress, so the archive stays close to 600000 bytes and takes a
        // while to send. The fixed seed gives the same bytes on each run.
        QRandomGenerator noise(7);
        QByteArray program(600000, Qt::Uninitialized);
        for (char &c : program)
            c = char(noise.bounded(256));
        const QByteArray body = test::makeZip({{u"Castell.exe"_s, program}});
        const qint64 half = body.size() / 2;
        // The slowed rate leaves time to see the line and the bar move. The single stall at the
        // halfway byte gives a known point at which to cancel.
        v.server.setRoute(zip, {.body = body, .etag = "v1", .rate = 200000, .stalls = 1, .stallAt = half});
        QVERIFY(test::writeFile(v.c(u"Castell/Castell/config/app.ini"_s), "kept"));
        auto *stop = v.find<QToolButton>("SpeedButton15");
        auto *line = v.find<QLabel>("Label33");
        auto *bar = v.find<QProgressBar>("ProgressBar1");
        QVERIFY(stop->isHidden());

        // Clicked without settle(), since the test has to go on while the job runs.
        v.find<QToolButton>("SpeedButton3")->click();
        const QString partial = partialFileFor(v.c(u"Castell/Castell/castell.zip"_s));
        QSet<QString> lines;
        QSet<int> positions;
        // The condition doubles as the sampler: each time it is asked it notes the line's text and
        // the bar's value, until exactly half of the archive is on disk.
        QVERIFY(test::waitUntil([&] {
            lines.insert(line->text());
            positions.insert(bar->value());
            return QFileInfo(partial).size() == half;
        }));
        QVERIFY(stop->isVisible());
        // Sets keep each reading once, so four entries mean at least three changes and not merely
        // four looks at the same text.
        QVERIFY2(lines.size() >= 4 && positions.size() >= 4,
                 qPrintable(QStringList(lines.values()).join(u'|')));
        // Pins the form of the line: name, amount so far, total, percentage, speed and seconds
        // left. The figures for speed and time depend on the machine and are left open.
        QVERIFY2(QRegularExpression(u"^Preuzimanje castell\\.zip: [0-9.]+ KB od [0-9.]+ KB \\(\\d+ %\\) — "
                                    u"[0-9.]+ KB/s, još \\d+ s$"_s)
                     .match(line->text())
                     .hasMatch(),
                 qPrintable(line->text()));

        stop->click();
        v.settle();
        QCOMPARE(boxes.texts(), QStringList());
        QVERIFY(!v.labelGreen());
        QVERIFY(stop->isHidden());
        QVERIFY(v.find<QToolButton>("SpeedButton3")->isEnabled());
        // The line says how much was kept, in the same number format as the program's own
        // messages, and that the next click goes on from there.
        QCOMPARE(v.log().last(),
                 u"- Preuzimanje je prekinuto: c:\\Castell\\Castell\\castell.zip (sačuvano "_s +
                     FormatByteSize(half, u',', u'.') + u"; sledeći klik nastavlja odatle)"_s);
        // The half file may exist only under its partial name. At the final name it would pass for
        // a complete archive.
        QVERIFY(!QFile::exists(v.c(u"Castell/Castell/castell.zip"_s)));
        QCOMPARE(QFileInfo(partial).size(), half);
        QCOMPARE(test::readFile(v.c(u"Castell/Castell/config/app.ini"_s)), QByteArray("kept"));

        // The same body with the same ETag, now without delay or stall. The unchanged ETag shows
        // that the kept half still belongs to the file on the server.
        v.server.setRoute(zip, {.body = body, .etag = "v1"});
        // From here on only the second click counts.
        v.server.clearRequests();
        v.click("SpeedButton3");
        QCOMPARE(boxes.texts(), QStringList());
        // The open range starts at the first missing byte: with half of the archive kept, the
        // bytes from 0 to half - 1 are there and the request begins at half.
        QCOMPARE(v.server.requests().last().header("Range"), "bytes=" + QByteArray::number(half) + '-');
        QCOMPARE(v.server.bodyBytesSent(),
                 body.size() - half + kZipTailBytes); // the rest, and the end before
        // Compares the whole program after unpacking, so a gap or an overlap where the two parts
        // meet would be found.
        QVERIFY(test::readFile(v.c(u"Castell/Castell/Castell.exe"_s)) == program);
        QCOMPARE(v.log().last(), u"- Završen je download aplikacije Castell"_s);
        QVERIFY(v.labelGreen());
        QVERIFY(stop->isHidden());
    }

    // Too little room on the drive: the job stops before a byte is written, and says how much is
    // needed and how much there is.
    void noSpaceStopsBeforeWriting() {
        test::BoxRecorder boxes;
        Visit v;
        // With an earlier archive in place, a job that cleared the way before checking the room
        // would be caught.
        QVERIFY(test::writeFile(v.c(u"Castell/Castell/castell.zip"_s), "earlier good copy"));
        // The same call that Visit uses for this route, so its size is what the program should
        // report as needed.
        const qint64 size = packageZip(u"Castell"_s).size();
        v.platform.freeBytes = 100;
        v.click("SpeedButton3");
        QCOMPARE(boxes.ids(), QStringList{ui::box::kNoSpace});
        const QString message =
            u"Na disku C: nema dovoljno mesta za c:\\Castell\\Castell\\castell.zip: "
            u"potrebno je %1, a slobodno je 100 Bytes. Oslobodite prostor pa kliknite ponovo."_s.arg(
                FormatByteSize(size, u',', u'.'));
        // The whole text is compared, since both numbers matter to the user. 100 bytes is below
        // the size of the package, so the job must refuse.
        QCOMPARE(boxes.texts(), QStringList{message});
        QCOMPARE(v.log(), QStringList{u"- Preuzimanje nije uspelo: c:\\Castell\\Castell\\castell.zip ("_s +
                                      message + u')'});
        QCOMPARE(test::readFile(v.c(u"Castell/Castell/castell.zip"_s)), QByteArray("earlier good copy"));
        // The folder is there, but holds no partial file beside the old archive.
        QCOMPARE(treeOf(v.c(u"Castell/Castell"_s)), QStringList{u"castell.zip"_s});
    }

    void damagedPackageLeavesTheFolderAsItWas() {
        test::BoxRecorder boxes;
        Visit v;
        QVERIFY(test::writeFile(v.c(QStringLiteral("Castell/Castell/config/app.ini")), "kept"));
        // The transfer itself succeeds: the body arrives whole and only its content is wrong. That
        // is why the box below has the handler's id and not the download's.
        v.server.setRoute(QStringLiteral("/install/ESIRVela/castell8.zip"),
                          {.body = "<html>not a zip</html>"});
        v.click("SpeedButton3");
        QCOMPARE(boxes.ids(), QStringList{ui::box::kHandlerError});
        QCOMPARE(boxes.texts(),
                 QStringList{QStringLiteral("Corrupt ZIP file c:\\Castell\\Castell\\castell.zip.")});
        QCOMPARE(test::readFile(v.c(QStringLiteral("Castell/Castell/config/app.ini"))), QByteArray("kept"));
        QVERIFY(QFile::exists(v.c(QStringLiteral("Castell/Castell/castell.zip")))); // left for inspection
        // The log does not end on the download's success.
        QCOMPARE(v.log(), (QStringList{u"- Završen je download aplikacije Castell"_s,
                                       u"- Raspakivanje nije uspelo: c:\\Castell\\Castell\\castell.zip "
                                       u"(Corrupt ZIP file c:\\Castell\\Castell\\castell.zip.)"_s}));
        // The button must work again, so that the user can fetch the package anew.
        QVERIFY(v.find<QToolButton>("SpeedButton3")->isEnabled());
    }

    void publishedChecksumsAreEnforced() {
        test::BoxRecorder boxes;
        Visit v;
        const QByteArray heidi = "demo Heidi SQL";
        // Has to match what Visit serves for MenuItem10, which is "demo " plus the entry's
        // caption. A changed caption in the table breaks this hash.
        const QByteArray good = QCryptographicHash::hash(heidi, QCryptographicHash::Sha256).toHex();
        // The form written by sha256sum: 64 hex digits, two blanks, the path. The line for Python
        // is well formed but does not fit its body, so one entry must pass and the other must
        // fail.
        v.server.setRoute(QStringLiteral("/install/SHA256SUMS"),
                          {.body = good + "  install/alati/HeidiSQL_9.3.0.4984_Setup.exe\n" +
                                   QByteArray(64, 'a') + "  install/alati/python-3.7.0.exe\n"});
        v.trigger("MenuItem10");
        QCOMPARE(boxes.texts(), QStringList());
        QVERIFY(!v.find<QLabel>("Label32")->isHidden());

        QVERIFY(test::writeFile(v.c(QStringLiteral("Castell/tools/python-3.7.0.exe")), "earlier good copy"));
        v.trigger("MenuItem3");
        // A wrong checksum counts as a failed download, so the installer's link stays hidden and
        // the file cannot be started from the window.
        QCOMPARE(boxes.ids(), QStringList{ui::box::kDownloadError});
        QVERIFY(boxes.texts().first().contains(QStringLiteral("SHA-256")));
        QVERIFY(v.find<QLabel>("Label25")->isHidden());
        QCOMPARE(test::readFile(v.c(QStringLiteral("Castell/tools/python-3.7.0.exe"))),
                 QByteArray("earlier good copy"));
        // The rejected body leaves neither a partial file nor anything else beside the two
        // installers.
        QCOMPARE(treeOf(v.c(QStringLiteral("Castell/tools"))),
                 (QStringList{QStringLiteral("HeidiSQL_9.3.0.4984_Setup.exe"),
                              QStringLiteral("python-3.7.0.exe")}));
    }

    void folderTextIsUsedOnceAndChecked_data() {
        // Each text stands for the folder under drive C that the user may type. An empty text is
        // accepted and installs at the root of the drive.
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("refused");
        QTest::newRow("other name") << QStringLiteral("Kasa2") << false;
        QTest::newRow("empty: drive root") << QString() << false;
        QTest::newRow("parent") << QStringLiteral("..") << true;
        QTest::newRow("separator") << QStringLiteral("a\\..\\..\\b") << true;
        QTest::newRow("slash") << QStringLiteral("a/b") << true;
        // Windows reserves such device names whatever their case, so the lower-case form must be
        // caught too.
        QTest::newRow("device name") << QStringLiteral("con") << true;
        QTest::newRow("reserved char") << QStringLiteral("a:b") << true;
        // Longer than the 255 characters that a single file name may have on the usual Windows
        // file systems.
        QTest::newRow("very long") << QString(300, QLatin1Char('x')) << true;
    }

    void folderTextIsUsedOnceAndChecked() {
        QFETCH(QString, text);
        QFETCH(bool, refused);
        test::BoxRecorder boxes;
        Visit v;
        // Replaces the folder name that the other tests rely on as "Castell".
        v.find<QLineEdit>("Edit2")->setText(text);
        v.click("SpeedButton14");
        if (refused) {
            QCOMPARE(boxes.ids(), QStringList{ui::box::kInvalidFolder});
            // The refusal comes before any folder is made and before the first request, so a bad
            // name leaves no trace on disk or on the server.
            QCOMPARE(treeOf(v.driveC()), QStringList());
            QVERIFY(v.server.requests().isEmpty());
            return;
        }
        QCOMPARE(boxes.texts(), QStringList());
        // "Kasa2" leads to Kasa2/Lumo/Lumo.exe, and the empty text to Lumo/Lumo.exe directly under
        // the drive.
        const QString root = text.isEmpty() ? QString() : text + QLatin1Char('/');
        QVERIFY(QFile::exists(v.c(root + QStringLiteral("Lumo/Lumo.exe"))));
    }

    void installerLinksStartTheirFiles_data() {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        // An .msi is no program, so msiexec.exe is started with /i to install it and /passive to
        // run it without questions. The arguments for logging differ on each start and are checked
        // apart.
        QTest::newRow("MariaDB 32") << u"MenuItem1"_s << u"Label23"_s << u"msiexec.exe"_s
                                    << QStringList{u"/i"_s,
                                                   u"C:\\Castell\\tools\\mariadb-10.1.11-win32.msi"_s,
                                                   u"/passive"_s};
        QTest::newRow("MariaDB 64") << u"MenuItem2"_s << u"Label24"_s << u"msiexec.exe"_s
                                    << QStringList{u"/i"_s,
                                                   u"C:\\Castell\\tools\\mariadb-10.1.11-winx64.msi"_s,
                                                   u"/passive"_s};
        // An .exe installer is started itself and gets no arguments.
        QTest::newRow("Python") << u"MenuItem3"_s << u"Label25"_s << u"C:\\Castell\\tools\\python-3.7.0.exe"_s
                                << QStringList{};
        QTest::newRow("HeidiSQL") << u"MenuItem10"_s << u"Label32"_s
                                  << u"C:\\Castell\\tools\\HeidiSQL_9.3.0.4984_Setup.exe"_s << QStringList{};
    }

    // Goes through a failed start first, then two good ones, then the hover. The order shows that
    // a failure does not spoil the link for the next click.
    void installerLinksStartTheirFiles() {
        QFETCH(QString, entry);
        QFETCH(QString, link);
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        test::BoxRecorder boxes;
        Visit v;
        // isVisible() below can only be true in a window that is shown.
        v.window->show();
        v.trigger(entry.toLatin1().constData());
        auto *label = v.find<QLabel>(link);
        QVERIFY(label->isVisible());

        v.platform.startFails = true;
        v.clickLink(label);
        QCOMPARE(boxes.ids(), QStringList{ui::box::kHandlerError});
        // The green background stands for a started installer, so a failed start must not set it.
        QVERIFY(!label->autoFillBackground());

        v.platform.startFails = false;
        for (int click = 0; click < 2; ++click)
            v.clickLink(label);
        // The failed attempt is not in the list, so the two good clicks are entries 0 and 1.
        QCOMPARE(v.platform.starts.size(), 2);
        QCOMPARE(v.platform.starts[1].program, program);
        // Compares only as many arguments as the row lists. For an .exe that is none, and the
        // branch below then requires the whole list to be empty.
        QCOMPARE(v.platform.starts[1].arguments.mid(0, arguments.size()), arguments);
        if (program == u"msiexec.exe"_s) {
            // A verbose log of its own for each start, in the root's logs folder.
            const QStringList log = v.platform.starts[1].arguments.mid(arguments.size());
            QCOMPARE(log.size(), 2);
            QCOMPARE(log[0], u"/l*v"_s);
            // The log is named after the package, followed by date, time and eight hex digits.
            QVERIFY2(QRegularExpression(u"^C:\\\\Castell\\\\logs\\\\mariadb-10\\.1\\.11-win(32|x64)-"
                                        u"\\d{8}-\\d{6}-[0-9a-f]{8}\\.log$"_s)
                         .match(log[1])
                         .hasMatch(),
                     qPrintable(log[1]));
            // The two clicks may fall within the same second, so the time alone would not keep the
            // names apart. A shared name would let one installation overwrite the other's log.
            QVERIFY(log[1] != v.platform.starts[0].arguments.last());
            QVERIFY(QFileInfo(v.c(u"Castell/logs"_s)).isDir());
        } else {
            QCOMPARE(v.platform.starts[1].arguments, arguments);
        }
        QVERIFY(label->autoFillBackground());
        QCOMPARE(label->palette().color(QPalette::Window), QColor(0, 128, 0));
        QCOMPARE(label->palette().color(QPalette::WindowText), QColor(Qt::white));

        // Hover: bold while the mouse moves over it, plain when it leaves; the colours stay.
        QMouseEvent move(QEvent::MouseMove, QPointF(3, 3), QPointF(label->mapToGlobal(QPoint(3, 3))),
                         Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(label, &move);
        QVERIFY(label->font().bold());
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(label, &leave);
        QVERIFY(!label->font().bold());
        QCOMPARE(label->palette().color(QPalette::Window), QColor(0, 128, 0));
    }

    // What the window makes of an installer's end: the link stays green whatever the outcome, a
    // restart is asked for once in the heading, a failure gets a box with its code, its meaning and
    // the installer's own log. Quitting while one runs says that it goes on.
    void installerOutcomes() {
        test::BoxRecorder boxes;
        Visit v;
        v.window->show();
        // Both links must be revealed before they can be clicked. One installer runs through
        // msiexec and writes a log, the other is a program of its own without one.
        v.trigger("MenuItem2");
        v.trigger("MenuItem3");
        auto *maria = v.find<QLabel>("Label24");
        auto *python = v.find<QLabel>("Label25");
        const QString title = v.window->windowTitle();
        const QString notice = u"ponovo pokrenite Windows"_s;
        const QString package = u"C:\\Castell\\tools\\mariadb-10.1.11-winx64.msi"_s;
        // Both parts are needed: without autoFillBackground the label would carry the colour in
        // its palette but not paint it.
        auto green = [](QLabel *label) {
            return label->autoFillBackground() &&
                   label->palette().color(QPalette::Window) == QColor(0, 128, 0);
        };
        // One full run of an installer: click, green while it runs, end with the given code, then
        // wait until the window has taken note. A failed QVERIFY in here returns from the lambda
        // only, so the test itself goes on, though it is marked as failed.
        auto end = [&](QLabel *label, quint32 code) {
            v.clickLink(label);
            QVERIFY(green(label));
            QCOMPARE(v.window->installersRunning(), 1);
            v.platform.programs.last()->end(code);
            QVERIFY(test::waitUntil([&v] { return v.window->installersRunning() == 0; }));
        };

        end(maria, 0);
        QCOMPARE(v.log().last(), u"- Instalacija je završena: "_s + package);
        QCOMPARE(v.window->windowTitle(), title);
        // Windows Installer uses 3010 for a required restart and 1641 for one it has begun; both
        // mean success. After the first the notice must appear once, not a second time for 1641,
        // and the plain 0 at the end must not remove it.
        for (quint32 code : {3010u, 1641u, 0u}) {
            end(maria, code);
            QCOMPARE(v.window->windowTitle().count(notice), 1);
            QVERIFY(v.window->windowTitle().startsWith(title));
        }
        QCOMPARE(boxes.texts(), QStringList());

        // 1603 is Windows Installer's code for a fatal error during installation.
        end(maria, 1603);
        // The log path is the last argument of the newest start, and the box has to lead the user
        // to that very file.
        const QString msiLog = v.platform.starts.last().arguments.last();
        QCOMPARE(boxes.ids(), QStringList{ui::box::kInstallerFailed});
        for (const QString &part : {package, u"1603"_s, u"kobna greška tokom instalacije"_s, msiLog})
            QVERIFY2(boxes.texts().last().contains(part), qPrintable(boxes.texts().last()));
        QVERIFY(green(maria));

        // An installer of its own: a code outside the table is a number, never a success; no log.
        boxes.clear();
        // The number means nothing to the window, so it must be shown as it is. The word for a log
        // must be missing, as this installer was started without one.
        end(python, 77);
        QCOMPARE(boxes.ids(), QStringList{ui::box::kInstallerFailed});
        QVERIFY2(boxes.texts().last().contains(u"Izlazni kod: 77 (značenje ovog koda nije poznato)"_s),
                 qPrintable(boxes.texts().last()));
        QVERIFY(!boxes.texts().last().contains(u"Dnevnik"_s));
        QCOMPARE(v.log().last(),
                 u"- Instalacija nije uspela: C:\\Castell\\tools\\python-3.7.0.exe (kod 77)"_s);
        QVERIFY(green(python));

        // A missing installer: the click's box, and the link keeps the colour it had.
        boxes.clear();
        // The link is still on show although its file has gone, as when someone clears the tools
        // folder while the window is open.
        QVERIFY(QFile::remove(v.c(u"Castell/tools/python-3.7.0.exe"_s)));
        const qsizetype started = v.platform.starts.size();
        v.clickLink(python);
        QCOMPARE(boxes.ids(), QStringList{ui::box::kHandlerError});
        // The file is looked for before the start: no program is launched, and none is counted as
        // running.
        QCOMPARE(v.platform.starts.size(), started);
        QCOMPARE(v.window->installersRunning(), 0);

        boxes.clear();
        v.clickLink(maria);
        // QPointer turns null when the object it points to is deleted, which shows below that the
        // window has let go of the running installer.
        QPointer<test::FakeProgram> running = v.platform.programs.last();
        v.window->close();
        QVERIFY(test::waitUntil([&v] { return !v.window->isVisible(); }));
        QCOMPARE(boxes.ids(), QStringList{ui::box::kInstallerRunning});
        QVERIFY2(boxes.texts().last().contains(package), qPrintable(boxes.texts().last()));
        QVERIFY(!running); // no longer watched
        // The visit report must not leave the installation open: it says that the outcome is
        // unknown because the tool was closed first.
        const QString visits = QString::fromUtf8(test::readFile(v.c(u"Castell/vela-visit.log"_s)));
        QVERIFY2(visits.contains(u"instalacija "_s + package +
                                 u"  ishod nije poznat: alat je zatvoren dok je instalacija radila"_s),
                 qPrintable(visits));
    }

    // Link visibility lives only as long as the window: after the tool is closed and started again
    // from the same settings, every link is hidden, although the installers lie in the tree.
    void restartHidesEveryLink() {
        test::BoxRecorder boxes;
        Visit v;
        // A settings file inside the visit's own folder, so the test neither reads nor changes the
        // settings of the user who runs it.
        QSettings store(v.drive.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
        // The server's address is stored as the settings would hold it, so the reloaded settings
        // still lead to the fixture server.
        store.setValue(QStringLiteral("DownloadBaseUrl"), v.server.baseUrl());
        store.sync();
        v.settings = Settings::load(store);
        v.open();
        v.window->show();
        // These five entries reveal the five links, one each; MenuItem12 brings the one for the
        // database script.
        for (const char *entry : {"MenuItem1", "MenuItem2", "MenuItem3", "MenuItem10", "MenuItem12"})
            v.trigger(entry);
        QCOMPARE(boxes.texts(), QStringList());
        for (const char *link : kLinks)
            QVERIFY2(v.find<QLabel>(link)->isVisible(), link);

        // close() returns true only if the window accepted it, so a question or refusal at this
        // point would fail the test.
        QVERIFY(v.window->close());
        v.settings = Settings::load(store);
        v.open();
        v.window->show();
        for (const char *link : kLinks)
            QVERIFY2(v.find<QLabel>(link)->isHidden(), link);
        // The files must still be there, otherwise hidden links would prove nothing.
        QVERIFY(QFile::exists(v.c(QStringLiteral("Castell/tools/python-3.7.0.exe"))));
        QVERIFY(QFile::exists(v.c(QStringLiteral("Castell/Velasoftware/ESIR_database.sql"))));
    }

    // Quitting ends the window within a second whatever the job is waiting for, and the job leaves
    // nothing half-done behind.
    void quitEndsWithinOneSecond_data() {
        QTest::addColumn<QString>("stalled"); // the path the server stalls on; empty: a long unpacking
        QTest::newRow("stalled checksum list") << QStringLiteral("/install/SHA256SUMS");
        QTest::newRow("stalled package") << QStringLiteral("/install/ESIRVela/castell8.zip");
        QTest::newRow("unpacking a large archive") << QString();
    }

    // Brings the job to the wanted point, closes the window and measures the time until both the
    // window and the job are gone.
    void quitEndsWithinOneSecond() {
        QFETCH(QString, stalled);
        test::BoxRecorder boxes;
        Visit v;
        v.window->show();
        if (stalled.isEmpty()) {
            // Small to send, slow to unpack: 256 MiB of zeros in a few hundred KiB.
            v.server.setRoute(
                QStringLiteral("/install/ESIRVela/castell8.zip"),
                {.body = test::makeZip({{QStringLiteral("big.bin"), QByteArray(256 << 20, '\0')}})});
        } else {
            // Ten bytes and then silence: the job has its answer's headers and waits for a body
            // that does not come.
            v.server.setRoute(stalled,
                              {.body = QByteArray(100000, 'x'), .mode = Server::Mode::Stall, .cutAfter = 10});
        }
        // Clicked without settle(), since the window must be closed while the job is still
        // running.
        v.find<QToolButton>("SpeedButton3")->click();
        // Waits for a sign that the job has reached the wanted step. For the stalls that is the
        // last request being the one for the stalled path.
        QVERIFY(test::waitUntil([&] {
            if (stalled.isEmpty()) // the log line comes just before the unpacking starts
                return !v.log().isEmpty();
            const auto requests = v.server.requests();
            return !requests.isEmpty() && QString::fromUtf8(requests.last().path) == stalled;
        }));
        // A stall is waited into; an unpacking is quit at once, as a fast inflater may be done with it
        // within a fraction of a second.
        if (!stalled.isEmpty())
            QTest::qWait(200);
        QElapsedTimer clock;
        clock.start();
        v.window->close();
        // The wait allows five seconds, well over the limit, so a slow end is reported with its
        // measured time by the next line.
        QVERIFY(test::waitUntil([&] { return !v.window->isVisible() && !v.window->isJobRunning(); }, 5000));
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(boxes.texts(), QStringList());
        // The stalled routes carry no ETag, unlike the one in cancelAndGoOnLater, and here no
        // partial file stays behind.
        QStringList left = treeOf(v.c(QStringLiteral("Castell/Castell")));
        if (stalled.isEmpty()) // the archive stays; nothing of it is unpacked
            QCOMPARE(left, QStringList{QStringLiteral("castell.zip")});
        else
            QCOMPARE(left, QStringList());
    }

    // While a transfer runs nothing else may start a download; closing ends it without leftovers.
    void oneJobAtATimeAndQuitDuringTransfer() {
        test::BoxRecorder boxes;
        Visit v;
        v.window->show();
        // 20000 of 100000 bytes, then silence, so the job is sure to be running when the timer
        // fires.
        v.server.setRoute(QStringLiteral("/install/ESIRVela/castell8.zip"),
                          {.body = QByteArray(100000, 'x'), .mode = Server::Mode::Stall, .cutAfter = 20000});
        bool sawBusy = false;
        // Looks at the window from inside the running job: another package button and SpeedButton1
        // must both be disabled.
        QTimer::singleShot(300, v.window.get(), [&] {
            sawBusy = v.window->isJobRunning() && !v.find<QToolButton>("SpeedButton4")->isEnabled() &&
                      !v.find<QToolButton>("SpeedButton1")->isEnabled();
            // The handler is called directly because a disabled button ignores click(). So the
            // refusal in the handler itself is tested, not just the state of the button.
            v.window->SpeedButton4Click(); // a second job is refused
            v.window->close();
        });
        v.click("SpeedButton3");
        QVERIFY(sawBusy);
        // Only the refused second job brings a box; closing the window in the middle of a transfer
        // does not.
        QCOMPARE(boxes.ids(), QStringList{ui::box::kBusy});
        QTRY_VERIFY(!v.window->isVisible());
        QCOMPARE(treeOf(v.c(QStringLiteral("Castell/Castell"))), QStringList());
        // One line for the first job and none for the refused one. It ends at the path, without a
        // remark on kept bytes, as nothing was kept.
        QCOMPARE(v.log(), QStringList{u"- Preuzimanje je prekinuto: c:\\Castell\\Castell\\castell.zip"_s});
    }
};

// Supplies main() with the application object that widgets need. The generated .moc file is
// included after it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestPackages)
#include "tst_packages.moc"
