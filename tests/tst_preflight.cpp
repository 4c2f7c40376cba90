// The checks before a visit: the system's answers through the fake platform, the database port
// against a listening socket, the clock against the fixture server's Date header.
#include "platform/QtCompat.h"
#include "support/FakePlatform.h"
#include "support/HttpFixtureServer.h"
#include "support/Wait.h"

#include "depot/DepotLocation.h"
#include "depot/FolderSource.h"
#include "download/FileSource.h"
#include "install/Preflight.h"

#include <QElapsedTimer>
#include <QLocale>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using namespace vela;
using namespace Qt::StringLiterals;
using Server = test::HttpFixtureServer;
using Check = PreflightFinding::Check;

Q_DECLARE_METATYPE(Check)

namespace {

// One fixed moment serves both as the program's clock and as the fixture server's default Date, so
// the two agree until a row moves the server's. The expected lines spell out dates counted from
// it, such as 17.12.2026 for two days later, so a change here means changing those texts too.
const QDateTime kNow(QDate(2026, 12, 15), QTime(10, 0), Qt::UTC);

// The C locale gives the English day and month names HTTP wants, whatever the machine's language.
// GMT is quoted, so it is written as plain text without converting anything: the argument has to
// be in UTC already. kNow becomes "Tue, 15 Dec 2026 10:00:00 GMT".
QByteArray httpDate(const QDateTime &utc) {
    return QLocale::c().toString(utc, QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'")).toLatin1();
}

// The demo depot's list: two packages, one installer, with their sizes.
const QByteArray kList =
    "#size 300000 install/ESIRVela/castell8.zip\n"
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa  install/ESIRVela/castell8.zip\n"
    "#size 100000 install/ESIRVela/pulta.zip\n"
    "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb  install/ESIRVela/pulta.zip\n"
    "#size 50000 install/alati/AnyDesk.exe\n"
    "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc  install/alati/AnyDesk.exe\n";
// Each archive twice (it unpacks to at least its size), the largest once more, the installer once.
constexpr qint64 kListNeeds = 2 * 300000 + 2 * 100000 + 300000 + 50000;

// A drive C folder, a depot on the fixture server and a database port with nothing on it: all well
// until a test changes one of them.
struct Run {
    Run() : platform(drive.path()) {
        server.setRoute(QStringLiteral("/install/SHA256SUMS"), {.body = kList});
        server.setRoute(QStringLiteral("/"), {.body = "depot", .headers = {{"Date", httpDate(kNow)}}});
    }

    // A generous limit: the checks end as soon as every answer is in, and a slow machine (Wine) must
    // not turn a late answer into a skipped check here.
    PreflightResult run(const QUrl &serverUrl, int timeoutMs = 20000) {
        // The source is built here and not in the constructor because a test may set depots after
        // creating the Run. It is declared before the Preflight that works with it, so it is
        // destroyed after it.
        const std::unique_ptr<FileSource> source =
            depotSource(depots.isEmpty() ? server.baseUrl() : depots, downloader);
        // The setup takes the port as it is at this point, so a test has to change the Run's
        // members before it calls run().
        PreflightSetup setup{platform, *source, {serverUrl}, databasePort};
        // With several depots named, the servers asked for the time come from that same text, and
        // the serverUrl argument is replaced.
        if (!depots.isEmpty())
            setup.serverUrls = DepotLocation::serversIn(depots);
        // The clock is pinned to kNow, so the difference from the server's Date does not depend on
        // the day the test runs.
        setup.clock = [] { return kNow; };
        setup.timeoutMs = timeoutMs;
        std::optional<PreflightResult> result;
        Preflight preflight(setup);
        // The lambda writes to a local of this function. That local is declared before preflight,
        // so it outlives the connection. A second finished signal fails the test, since the
        // QVERIFY inside the lambda returns from the lambda and records the failure.
        QObject::connect(&preflight, &Preflight::finished, [&result](const PreflightResult &r) {
            QVERIFY(!result); // once
            result = r;
        });
        // Started after the connection is made, so a finished signal sent early would still be
        // caught.
        preflight.start();
        elapsed.start();
        // The wait allows 3 seconds beyond the checks' own limit, 23 seconds by default, so the
        // limit inside Preflight runs out before this one.
        if (!test::waitUntil([&result] { return result.has_value(); }, timeoutMs + 3000))
            return {};
        return *result;
    }
    PreflightResult run() { return run(server.url()); }

    // Declared before platform because members are initialised in this order and the constructor
    // hands drive.path() to platform.
    QTemporaryDir drive;
    test::FakePlatform platform;
    Server server;
    Downloader downloader;
    QString depots; // DownloadBaseUrl naming several depots; empty: the server alone
    // A port with no listener, so the database check finds nothing unless a test puts a listening
    // server's port here before run().
    quint16 databasePort = Server::unusedPort();
    QElapsedTimer elapsed;
};

// "Administrator", or "Clock skipped": a finding as the rows name it.
QString nameOf(const PreflightFinding &finding) {
    // Indexed by the number of the Check value, so the order has to follow the enum. A new check
    // needs its name at the same position, or the lookup gives a wrong name or reads past the
    // array.
    static const char *const names[] = {"Administrator", "PendingRestart", "InstallerBusy",
                                        "FreeSpace",     "DatabasePort",   "Clock"};
    return QLatin1String(names[int(finding.check)]) +
           (finding.skipped ? QStringLiteral(" skipped") : QString());
}

} // namespace

class TestPreflight : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The fault is a key that findings() turns into a change of the Run. The findings have to
    // match in number and order. The line is compared from the start when it begins with a line
    // break, is searched for anywhere in the finding otherwise, and is not looked at when empty.
    void findings_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QStringList>("findings");
        QTest::addColumn<QString>("line"); // the first finding's line, or a part of it

        QTest::newRow("all well") << u"none"_s << QStringList() << QString();
        QTest::newRow("no administrator rights")
            << u"user"_s << QStringList{u"Administrator"_s}
            << u"\r\n- Program nije pokrenut kao administrator, a regionalna podešavanja, folder instalacije "
               u"i "
               u"instalacije alata to traže. Zatvorite program i pokrenite ga ponovo desnim klikom, \"Run as "
               u"administrator\"."_s;
        QTest::newRow("restart pending")
            << u"restart"_s << QStringList{u"PendingRestart"_s}
            << u"\r\n- Windows čeka ponovno pokretanje računara da bi završio instalaciju ili ažuriranje. "
               u"Restartujte računar pre instalacija, inače mogu da ne uspeju."_s;
        QTest::newRow("Windows Installer busy")
            << u"installer"_s << QStringList{u"InstallerBusy"_s}
            << u"\r\n- Windows Installer je zauzet drugom instalacijom. Sačekajte da se ona završi pre "
               u"instalacije MariaDB i ostalih alata."_s;
        // The fault leaves 500000 bytes free: 500000 / 1024 is 488.3 KB. The list needs 600000 +
        // 200000 + 300000 + 50000 = 1150000 bytes, which is 1.1 MB.
        QTest::newRow("less free than the packages need")
            << u"space"_s << QStringList{u"FreeSpace"_s}
            << u"\r\n- Na disku C: je slobodno 488.3 KB, a paketima sa servera treba najmanje 1.1 MB. "
               u"Oslobodite prostor pre preuzimanja."_s;
        // This row and the next pin the boundary: 1150000 bytes free is enough, 1149999 is
        // reported.
        QTest::newRow("just enough free") << u"space to spare"_s << QStringList() << QString();
        QTest::newRow("one byte short") << u"one byte short"_s << QStringList{u"FreeSpace"_s} << QString();
        QTest::newRow("a database server on the port")
            << u"port"_s << QStringList{u"DatabasePort"_s} << u"već radi server baze podataka"_s;
        QTest::newRow("clock two days behind")
            << u"server ahead"_s << QStringList{u"Clock"_s}
            << u"\r\n- Sat računara (15.12.2026 10:00 UTC) se od sata servera (17.12.2026 10:00 UTC) "
               u"razlikuje "
               u"za više od jednog dana. Podesite datum i vreme pa pokrenite program ponovo: sa pogrešnim "
               u"datumom ne rade HTTPS veze ni šifra dana."_s;
        // The server's time is one day and 60 seconds before kNow, just past the tolerated day,
        // which gives 14.12.2026 09:59.
        QTest::newRow("clock a day and a minute ahead")
            << u"server behind"_s << QStringList{u"Clock"_s} << u"(14.12.2026 09:59 UTC)"_s;
        QTest::newRow("clock a few hours off") << u"hours"_s << QStringList() << QString();
        // Pins the order in which findings are listed when several faults meet; the text is
        // checked for the first one alone.
        QTest::newRow("everything at once")
            << u"all"_s << QStringList{u"Administrator"_s, u"PendingRestart"_s, u"InstallerBusy"_s,
                                       u"FreeSpace"_s,     u"DatabasePort"_s,   u"Clock"_s}
            << u"\r\n- Program nije pokrenut kao administrator"_s;

        // A check that cannot run says so in one line, and the others go on.
        QTest::newRow("registry key unreadable")
            << u"unreadable"_s << QStringList{u"PendingRestart skipped"_s}
            << u"\r\n- Provera da li Windows čeka ponovno pokretanje nije urađena: "
               u"HKLM\\SOFTWARE\\Microsoft\\"
               u"Windows\\CurrentVersion\\Component Based Servicing\\RebootPending: Access is denied."_s;
        QTest::newRow("reason with a line break")
            << u"two lines"_s << QStringList{u"Administrator skipped"_s}
            << u"\r\n- Provera administratorskih prava nije urađena: first\\r\\nsecond"_s;
        QTest::newRow("free space unknown")
            << u"no free space"_s << QStringList{u"FreeSpace skipped"_s}
            << u"\r\n- Provera slobodnog prostora nije urađena: sistem ne kaže koliko je slobodno na disku C:"_s;
        QTest::newRow("list without sizes")
            << u"no sizes"_s << QStringList{u"FreeSpace skipped"_s}
            << u"spisak datoteka na serveru (install/SHA256SUMS) ne navodi veličine paketa"_s;
        QTest::newRow("no list") << u"no list"_s << QStringList{u"FreeSpace skipped"_s}
                                 << u"na serveru nema spiska datoteka (install/SHA256SUMS)"_s;
        QTest::newRow("no Date header") << u"no date"_s << QStringList{u"Clock skipped"_s}
                                        << u"server nije poslao svoje vreme (zaglavlje Date)"_s;
        // The date names the same moment as kNow, so it is the form alone that makes the check
        // skip, not a difference between the clocks.
        QTest::newRow("Date in an old form")
            << u"old date"_s << QStringList{u"Clock skipped"_s}
            << u"vreme servera \"Tuesday, 15-Dec-26 10:00:00 GMT\" nije u obliku koji HTTP propisuje"_s;
        // The form is right but February has no 30th day, so the value has to be refused as a date
        // and not rolled over into March.
        QTest::newRow("impossible Date")
            << u"bad date"_s << QStringList{u"Clock skipped"_s} << u"vreme servera \"Mon, 30 Feb 2026"_s;
        QTest::newRow("server unreachable")
            << u"unreachable"_s << QStringList{u"FreeSpace skipped"_s, u"Clock skipped"_s}
            << u"\r\n- Provera slobodnog prostora nije urađena: spisak datoteka install/SHA256SUMS nije stigao:"_s;
        // Several depots: the list and the time from the first that answers.
        QTest::newRow("the first depot does not answer")
            << u"first dead"_s << QStringList{u"Clock"_s} << u"(17.12.2026 10:00 UTC)"_s;
        // Only the address for the clock check is missing here. The list still comes from the
        // fixture server, which is why the free space check is not skipped as well.
        QTest::newRow("depot in a folder") << u"folder"_s << QStringList{u"Clock skipped"_s}
                                           << u"\r\n- Provera sata računara nije urađena: depo je u folderu, "
                                              u"pa nema servera sa čijim satom bi "
                                              u"se uporedio"_s;
    }

    // Builds a healthy Run, applies the row's fault, runs the checks and compares names first,
    // then text. The conditions are separate ifs and not a chain, so "all" can switch on several
    // faults in one pass.
    void findings() {
        QFETCH(QString, fault);
        QFETCH(QStringList, findings);
        QFETCH(QString, line);
        Run run;
        // Lives at function scope so that it is still listening while the checks run.
        QTcpServer database;
        QUrl serverUrl = run.server.url();
        const QString denied = u"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Component Based "
                               u"Servicing\\RebootPending: Access is denied."_s;
        // Replaces the whole root route, so the Date given here takes the place of the one set by
        // the Run's constructor.
        auto serverDate = [&run](const QByteArray &date) {
            run.server.setRoute(QStringLiteral("/"), {.body = "depot", .headers = {{"Date", date}}});
        };
        // The system's answers are pairs of an optional value and a reason. Here false is the
        // fault; for the restart and the installer below it is true. An empty value with a reason
        // means the system could not say, which gives a skipped finding.
        if (fault == u"user"_s || fault == u"all"_s)
            run.platform.administrator = {false, {}};
        if (fault == u"restart"_s || fault == u"all"_s)
            run.platform.restart = {true, {}};
        if (fault == u"installer"_s || fault == u"all"_s)
            run.platform.installer = {true, {}};
        if (fault == u"space"_s || fault == u"all"_s)
            run.platform.freeBytes = 500000;
        if (fault == u"space to spare"_s)
            run.platform.freeBytes = kListNeeds;
        if (fault == u"one byte short"_s)
            run.platform.freeBytes = kListNeeds - 1;
        if (fault == u"port"_s || fault == u"all"_s) {
            // No port is given, so the system picks a free one; it can be read only after listen()
            // has succeeded.
            QVERIFY(database.listen(QHostAddress::LocalHost));
            run.databasePort = database.serverPort();
        }
        if (fault == u"server ahead"_s || fault == u"all"_s)
            serverDate(httpDate(kNow.addDays(2)));
        if (fault == u"server behind"_s)
            serverDate(httpDate(kNow.addDays(-1).addSecs(-60)));
        // 23 hours are 82800 seconds, under the 86400 of a day, so no finding is expected.
        if (fault == u"hours"_s)
            serverDate(httpDate(kNow.addSecs(-23 * 3600)));
        if (fault == u"unreadable"_s)
            run.platform.restart = {std::nullopt, denied};
        // The expected line shows this break as the visible characters \r\n, so a reason from the
        // system cannot split a finding into two lines.
        if (fault == u"two lines"_s)
            run.platform.administrator = {std::nullopt, u"first\r\nsecond"_s};
        // A negative count stands for an unknown amount and gives a skipped check, not a finding
        // that the disk is full.
        if (fault == u"no free space"_s)
            run.platform.freeBytes = -1;
        // A well-formed checksum line, 64 hex digits, two spaces and the path, but without the
        // #size line before it.
        if (fault == u"no sizes"_s)
            run.server.setRoute(QStringLiteral("/install/SHA256SUMS"),
                                {.body = QByteArray(64, 'a') + "  install/ESIRVela/castell8.zip\n"});
        // The server still answers here, so the line says there is no list. In the "unreachable"
        // row nothing answers and the line says the list did not arrive.
        if (fault == u"no list"_s)
            run.server.removeRoute(QStringLiteral("/install/SHA256SUMS"));
        if (fault == u"no date"_s)
            run.server.setRoute(QStringLiteral("/"), {.body = "depot"});
        if (fault == u"old date"_s)
            serverDate("Tuesday, 15-Dec-26 10:00:00 GMT");
        if (fault == u"bad date"_s)
            serverDate("Mon, 30 Feb 2026 10:00:00 GMT");
        if (fault == u"folder"_s)
            serverUrl = QUrl();
        if (fault == u"first dead"_s) {
            // The first address has no listener and the second is the fixture server. With that
            // server two days ahead, the Clock finding proves that the time came from the second
            // depot, and the absence of a skipped FreeSpace shows that the list did too.
            run.depots = u"http://127.0.0.1:%1/ | %2"_s.arg(Server::unusedPort()).arg(run.server.baseUrl());
            serverDate(httpDate(kNow.addDays(2)));
        }

        PreflightResult result;
        if (fault == u"unreachable"_s) {
            // Stopped after serverUrl was taken above, so the checks get a proper address at which
            // nothing answers.
            run.server.stop();
            result = run.run(serverUrl);
        } else {
            result = run.run(serverUrl);
        }
        QStringList names;
        for (const PreflightFinding &finding : result.findings) {
            names << nameOf(finding);
            QVERIFY2(finding.line.startsWith(QLatin1String("\r\n- ")), qPrintable(finding.line));
            // One line; a second only for the system's words below ours.
            QCOMPARE(finding.line.count(QLatin1String("\r\n")), fault == u"unreachable"_s ? 2 : 1);
        }
        QStringList lines;
        for (const PreflightFinding &finding : result.findings)
            lines << finding.line.trimmed();
        // Comparing the whole lists catches a missing, extra or misplaced finding; on failure the
        // message shows the full lines, which say more than the names.
        QVERIFY2(names == findings, qPrintable(lines.join(u" | "_s)));
        if (!line.isEmpty()) {
            // first() needs a finding to exist. The comparison above ensures it, as the rows that
            // give a line also expect at least one finding.
            const QString first = result.findings.first().line;
            QVERIFY2(line.startsWith(QLatin1String("\r\n")) ? first.startsWith(line) : first.contains(line),
                     qPrintable(first));
        }
    }

    // The three system checks that cannot run are three lines; the rest still runs.
    void systemCannotSay() {
        Run run;
        run.platform.administrator = run.platform.restart = run.platform.installer = {std::nullopt, u"no"_s};
        // One byte is far below the 1150000 needed, so a real FreeSpace finding has to follow the
        // three skipped ones and shows that the checks went on.
        run.platform.freeBytes = 1;
        QStringList names;
        // The loop reads a data member of the returned temporary, which keeps the whole result
        // alive for the loop. A getter returning a reference would not do that in standards before
        // C++23.
        for (const PreflightFinding &finding : run.run().findings)
            names << nameOf(finding);
        QCOMPARE(names, (QStringList{u"Administrator skipped"_s, u"PendingRestart skipped"_s,
                                     u"InstallerBusy skipped"_s, u"FreeSpace"_s}));
    }

    // A server that takes the connection and says nothing holds the checks no longer than their limit;
    // what had not answered by then is skipped.
    void silentServerIsSkippedInTime() {
        Run run;
        QTcpServer silent;
        // Nobody takes the connection from the queue, but the system completes it anyway, so the
        // client connects and then waits for a reply that does not come.
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        const QString base = QStringLiteral("http://127.0.0.1:%1/").arg(silent.serverPort());
        test::FakePlatform &platform = run.platform;
        // A fault that needs no network, to show that answers already in are kept when the limit
        // cuts the others off.
        platform.administrator = {false, {}};
        HttpSource source(run.downloader, base);
        PreflightSetup setup{platform, source, {QUrl(base)}, run.databasePort};
        setup.timeoutMs = 700;
        std::optional<PreflightResult> result;
        Preflight preflight(setup);
        QObject::connect(&preflight, &Preflight::finished,
                         [&result](const PreflightResult &r) { result = r; });
        QElapsedTimer clock;
        clock.start();
        preflight.start();
        QVERIFY(test::waitUntil([&result] { return result.has_value(); }, 5000));
        // The wait above allows 5 seconds, so checks that hang fail there and checks that merely
        // overrun their 700 ms fail here with the measured time.
        QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed())));
        QStringList names;
        for (const PreflightFinding &finding : result->findings)
            names << nameOf(finding);
        QCOMPARE(names, (QStringList{u"Administrator"_s, u"FreeSpace skipped"_s, u"Clock skipped"_s}));
        // The last finding is the skipped clock check, as just compared, and its 0.7 s is the 700
        // ms set above.
        QVERIFY(result->findings.last().line.endsWith(QLatin1String("nema odgovora posle 0.7 s")));
    }

    void neededForPackages_data() {
        QTest::addColumn<QByteArray>("list");
        QTest::addColumn<qint64>("needed");
        QTest::newRow("archives and an installer") << kList << kListNeeds;
        // The size is present but the path is not one the program fetches, so nothing is counted.
        // The result is then -1 for unknown and not 0, which would pass for "no space needed".
        QTest::newRow("a file the catalogue does not fetch")
            << QByteArray("#size 999 install/other.zip\n" + QByteArray(64, 'a') + "  install/other.zip\n")
            << qint64(-1);
        QTest::newRow("no sizes") << QByteArray(QByteArray(64, 'a') + "  install/alati/AnyDesk.exe\n")
                                  << qint64(-1);
        // The size is the largest qint64. A lone archive counts twice and once more as the
        // largest, three times its size, so the sum has to stop at the maximum; wrapping around
        // could turn it negative.
        QTest::newRow("sizes past what 64 bits hold")
            << QByteArray("#size 9223372036854775807 install/ESIRVela/castell8.zip\n" + QByteArray(64, 'a') +
                          "  install/ESIRVela/castell8.zip\n")
            << std::numeric_limits<qint64>::max();
    }

    void neededForPackages() {
        QFETCH(QByteArray, list);
        QFETCH(qint64, needed);
        // The vela:: is required: inside this class the plain name finds the test slot itself,
        // which hides the function under test.
        QCOMPARE(vela::neededForPackages(list), needed);
    }
};

// Starts a QCoreApplication without a GUI, which is enough for the sockets and the event loop
// these tests wait on.
QTEST_GUILESS_MAIN(TestPreflight)
#include "tst_preflight.moc"
