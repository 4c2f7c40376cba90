/*
 * Checks how SQL scripts are cut into statements, how the statement count is worded, and how the
 * tavor database is created from scripts, against a live server and through the install window.
 * Before each test the database is rebuilt, so a test may alter or drop it without harming the
 * next one. Most creation tests hand scripts to the creator, wait for the outcome, and then look
 * at the server through a separate connection of their own. Tests that need failing or slow
 * scripts write them to a temporary folder and work in tavor_probe, which they drop before their
 * checks on the outcome.
 */
#include "support/BoxRecorder.h"
#include "support/FakePlatform.h"
#include "support/TestDatabase.h"

#include "company/CompanyStore.h"
#include "database/Database.h"
#include "platform/FailureText.h"
#include "tools/DatabaseCreator.h"
#include "ui/kod_F_Vela_Install.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QtTest>

using namespace vela;
using vela::test::TestDatabase;

// Qt Test runs the private slots as tests, apart from init() and the _data slots, which supply the
// rows for the test of the same name. init() runs again for each row, so even the splitter tests
// need the server to be up.
class TestDatabaseCreation : public QObject {
    Q_OBJECT

private:
    // The database name is cleared because the creator must be able to connect while tavor does
    // not exist. A login that names a missing database is refused by the server, and tests such as
    // createsFromDepotScripts drop tavor before they connect this way.
    static ConnectionSettings server() {
        ConnectionSettings s = TestDatabase::settings();
        s.databaseName.clear();
        return s;
    }
    // Returns the path of the written file, or an empty string if the file cannot be opened or
    // takes fewer bytes than given. The file closes as f goes out of scope, so its content is on
    // disk before a creator reads it.
    static QString writeScript(const QTemporaryDir &dir, const QString &name, const QByteArray &text) {
        const QString path = dir.filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size())
            return {};
        return path;
    }
    // The second field of a script is the menu name used in the advice about a missing file, as
    // missingScriptAppliesNothing shows. The files passed through here exist, so it stays empty.
    static QList<SqlScript> scriptsOf(const QStringList &paths) {
        QList<SqlScript> out;
        for (const QString &path : paths)
            out.append({path, QString()});
        return out;
    }
    // The tests wait for the worker by blocking on the future; the window's path has its own test.
    static DatabaseCreation create(const ConnectionSettings &settings, const QList<SqlScript> &scripts) {
        // result() blocks the test thread until the run has ended, so callers can query the server
        // straight afterwards.
        return DatabaseCreator(settings).run(scripts).result();
    }

private Q_SLOTS:
    // A failed check in here makes Qt Test skip the test it was preparing, so an unreachable
    // server is reported here and not as a puzzling failure further on.
    void init() {
        QString error;
        TestDatabase::settings(&error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY2(TestDatabase::rebuild().isEmpty(), "could not rebuild tavor");
    }

    // Each row gives a script, the statement texts expected from it, and the line on which each
    // statement starts, counted from 1. The two lists run in parallel, entry for entry.
    void split_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QStringList>("statements");
        QTest::addColumn<QList<int>>("lines");

        // The closing semicolon is not part of a statement's text, and text left over at the end
        // of the script still counts as a statement.
        QTest::newRow("two statements, last without semicolon")
            << QStringLiteral("CREATE TABLE a (x INT);\nINSERT INTO a VALUES (1)")
            << QStringList{QStringLiteral("CREATE TABLE a (x INT)"),
                           QStringLiteral("INSERT INTO a VALUES (1)")}
            << QList<int>{1, 2};
        QTest::newRow("semicolons inside quotes")
            << QStringLiteral("INSERT INTO a VALUES ('x;y', \"p;q\");\nSELECT `we;ird` FROM a;")
            << QStringList{QStringLiteral("INSERT INTO a VALUES ('x;y', \"p;q\")"),
                           QStringLiteral("SELECT `we;ird` FROM a")}
            << QList<int>{1, 2};
        // A quote can be kept inside a string by a backslash or by doubling it. If the backslash
        // in 'it\'s;' were missed, the string would end after "it\" and the semicolon behind the s
        // would cut the statement in two.
        QTest::newRow("escaped and doubled quotes")
            << QStringLiteral("SELECT 'it\\'s;', 'O''Brien;', \"say \\\";\";\nSELECT 2;")
            << QStringList{QStringLiteral("SELECT 'it\\'s;', 'O''Brien;', \"say \\\";\""),
                           QStringLiteral("SELECT 2")}
            << QList<int>{1, 2};
        QTest::newRow("comments of all kinds")
            << QStringLiteral(
                   "-- heading; not a statement\n# another; one\n/* block;\n comment */\nSELECT 1; -- "
                   "tail;\nSELECT /* inline; */ 2;")
            << QStringList{QStringLiteral("SELECT 1"), QStringLiteral("SELECT   2")} << QList<int>{5, 6};
        // Two dashes open a comment only when a blank follows. Treating these as a comment would
        // shorten the statement to "SELECT 5", which still runs but gives another value.
        QTest::newRow("double dash without blank is an operator")
            << QStringLiteral("SELECT 5--2;") << QStringList{QStringLiteral("SELECT 5--2")} << QList<int>{1};
        QTest::newRow("executable comment kept")
            << QStringLiteral("/*!40101 SET NAMES utf8mb4 */;")
            << QStringList{QStringLiteral("/*!40101 SET NAMES utf8mb4 */")} << QList<int>{1};
        QTest::newRow("quoted text over several lines counts its lines")
            << QStringLiteral("\n\nINSERT INTO a VALUES ('one\ntwo');\n\nSELECT 3;")
            << QStringList{QStringLiteral("INSERT INTO a VALUES ('one\ntwo')"), QStringLiteral("SELECT 3")}
            << QList<int>{3, 6};
        // A piece holding only blanks or comments yields no statement, even when a semicolon ends
        // it. Otherwise empty statements would reach the server and raise the reported count.
        QTest::newRow("only comments and blanks")
            << QStringLiteral("  -- nothing\n ; ;\n/* */") << QStringList{} << QList<int>{};
    }

    void split() {
        QFETCH(QString, script);
        QFETCH(QStringList, statements);
        QFETCH(QList<int>, lines);
        const QList<ScriptStatement> got = splitSqlScript(script);
        // Texts and lines are gathered apart so that a failure shows whether the cut or the line
        // count went wrong.
        QStringList texts;
        QList<int> starts;
        for (const ScriptStatement &s : got) {
            texts << s.text;
            starts << s.line;
        }
        QCOMPARE(texts, statements);
        QCOMPARE(starts, lines);
    }

    void pluralForms_data() {
        QTest::addColumn<qint64>("count");
        QTest::addColumn<QString>("text");
        // The wording follows the last digit: 1 takes "naredba izvršena", 2 to 4 take "naredbe
        // izvršene", and the rest take "naredbi izvršeno". Counts whose last two digits are 11 to
        // 14 are the exception and take the last form. So 21 and 101 read like 1, and 122 like 2,
        // but 11, 111 and 1011 read like 5.
        const std::pair<qint64, const char16_t *> rows[] = {
            {0, u"0 naredbi izvršeno"},       {1, u"1 naredba izvršena"},
            {2, u"2 naredbe izvršene"},       {4, u"4 naredbe izvršene"},
            {5, u"5 naredbi izvršeno"},       {10, u"10 naredbi izvršeno"},
            {11, u"11 naredbi izvršeno"},     {12, u"12 naredbi izvršeno"},
            {14, u"14 naredbi izvršeno"},     {21, u"21 naredba izvršena"},
            {22, u"22 naredbe izvršene"},     {25, u"25 naredbi izvršeno"},
            {101, u"101 naredba izvršena"},   {111, u"111 naredbi izvršeno"},
            {112, u"112 naredbi izvršeno"},   {114, u"114 naredbi izvršeno"},
            {122, u"122 naredbe izvršene"},   {1001, u"1001 naredba izvršena"},
            {1011, u"1011 naredbi izvršeno"}, {1013, u"1013 naredbi izvršeno"},
        };
        for (const auto &[count, text] : rows)
            QTest::addRow("%lld", static_cast<long long>(count)) << count << QString::fromUtf16(text);
    }

    void pluralForms() {
        QFETCH(qint64, count);
        QFETCH(QString, text);
        QCOMPARE(statementsExecuted(count), text);
    }

    void createsFromDepotScripts() {
        // init() built it through the same creator; build once more from nothing to see the output.
        TestDatabase side;
        // Dropping tavor also leaves this connection without a default database, and creating it
        // again does not bring that back. This is why the queries below write tavor.firma and
        // tavor.artikli in full.
        side.exec(QStringLiteral("DROP DATABASE tavor"));
        const DatabaseCreation result = create(server(), TestDatabase::depotScripts());
        QVERIFY2(result.ok, qPrintable(result.lines.join(QLatin1Char('\n'))));
        // The report names the script by its file name without the folder. The counts are those of
        // the depot scripts themselves, so adding a statement to one of them means changing the
        // line expected here.
        QVERIFY(result.lines.contains(QStringLiteral("ESIR_database.sql: 1 naredba izvršena")));
        QVERIFY(result.lines.contains(QStringLiteral("ESIR_tables.sql: 7 naredbi izvršeno")));

        // The application's own connection opens it and reads the one company row.
        Database db(TestDatabase::settings(), QStringLiteral("creation-check"));
        company::CompanyStore store(db);
        const company::StoredCompany stored = store.load();
        QVERIFY(stored.found);
        // The expected value is wrapped in an optional so that both sides of the comparison have
        // the same type; an empty optional would differ from it and fail.
        QCOMPARE(stored.vat, std::optional<company::VatStatus>(company::VatStatus::NotInSystem));
        QCOMPARE(side.scalar(QStringLiteral("SELECT COUNT(*) FROM tavor.firma")).toInt(), 1);
        QVERIFY(side.scalar(QStringLiteral("SELECT COUNT(*) FROM tavor.artikli")).toInt() > 0);
        // This reads the default of the database, which a table takes on when it names no
        // character set of its own.
        QCOMPARE(
            side.scalar(QStringLiteral("SELECT DEFAULT_CHARACTER_SET_NAME FROM information_schema.SCHEMATA "
                                       "WHERE SCHEMA_NAME = 'tavor'"))
                .toString(),
            QStringLiteral("utf8mb4"));
    }

    void columns_data() {
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("column");
        QTest::addColumn<QString>("type");
        QTest::addColumn<int>("length"); // characters; 0 for numbers

        // Name and length share one array of C strings, so the length is written as text and
        // turned into a number when the row is added.
        const char *firmaText[][2] = {
            {"firma_naziv", "50"},
            {"firma_adresa", "50"},
            {"firma_pbroj", "5"},
            {"firma_grad", "50"},
            {"firma_telefon", "50"},
            {"firma_email", "50"},
            {"firma_pib", "11"},
            {"firma_JID", "10"},
            {"firma_matbroj", "11"},
            {"firma_sifdel", "11"},
            {"firma_vlasnik", "30"},
            {"PJ", "50"},
            {"firma_fax", "50"},
            {"firma_email_agencija", "50"},
            {"firma_sediste", "50"},
            {"firma_odg_lice", "50"},
            {"firma_odg_lice_telefon", "50"},
            {"firma_email_password", "200"},
            {"firma_JBKJS", "6"},
            {"firma_vlasnikmob", "30"},
        };
        for (const auto &c : firmaText)
            QTest::addRow("firma.%s", c[0]) << QStringLiteral("firma") << QString::fromLatin1(c[0])
                                            << QStringLiteral("varchar") << QByteArray(c[1]).toInt();
        QTest::newRow("firma.firma_PIN_lpfr")
            << QStringLiteral("firma") << QStringLiteral("firma_PIN_lpfr") << QStringLiteral("char") << 4;
        QTest::newRow("firma.firma_sisPDV")
            << QStringLiteral("firma") << QStringLiteral("firma_sisPDV") << QStringLiteral("int") << 0;
        QTest::newRow("firmatekrac.rbr")
            << QStringLiteral("firmatekrac") << QStringLiteral("rbr") << QStringLiteral("int") << 0;
        QTest::newRow("firmatekrac.Banka")
            << QStringLiteral("firmatekrac") << QStringLiteral("Banka") << QStringLiteral("varchar") << 50;
        QTest::newRow("firmatekrac.TEKUCIRACUN")
            << QStringLiteral("firmatekrac") << QStringLiteral("TEKUCIRACUN") << QStringLiteral("varchar")
            << 50;
        QTest::newRow("cmd.Broj_Kase")
            << QStringLiteral("cmd") << QStringLiteral("Broj_Kase") << QStringLiteral("int") << 0;
        QTest::newRow("cmd.BrojCMD") << QStringLiteral("cmd") << QStringLiteral("BrojCMD")
                                     << QStringLiteral("int") << 0;
        QTest::newRow("cmd.BrojCMDServis")
            << QStringLiteral("cmd") << QStringLiteral("BrojCMDServis") << QStringLiteral("int") << 0;
        QTest::newRow("cmd.endpoint_lpfr")
            << QStringLiteral("cmd") << QStringLiteral("endpoint_lpfr") << QStringLiteral("varchar") << 200;
        QTest::newRow("artikli.PDV") << QStringLiteral("artikli") << QStringLiteral("PDV")
                                     << QStringLiteral("float") << 0;
        QTest::newRow("artikli.Tarifa")
            << QStringLiteral("artikli") << QStringLiteral("Tarifa") << QStringLiteral("int") << 0;
    }

    void columns() {
        QFETCH(QString, table);
        QFETCH(QString, column);
        QFETCH(QString, type);
        QFETCH(int, length);
        TestDatabase side;
        // Number columns have no character length, and COALESCE turns that NULL into the 0 which
        // the rows expect. The lengths are in characters, not bytes, so a multi-byte character set
        // does not change them.
        const QList<QStringList> rows = side.rows(
            QStringLiteral(
                "SELECT DATA_TYPE, COALESCE(CHARACTER_MAXIMUM_LENGTH, 0), COLUMN_NAME "
                "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = 'tavor' AND TABLE_NAME = '%1' "
                "AND COLUMN_NAME = '%2'")
                .arg(table, column));
        // A missing column gives no rows, and the test stops here before first() is called on an
        // empty list.
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().at(0), type);
        QCOMPARE(rows.first().at(1).toInt(), length);
        // The server matches column names without regard to case, so the query finds firma_jid as
        // well as firma_JID. Only this comparison notices a different spelling.
        QCOMPARE(rows.first().at(2), column); // spelled as the queries spell it
    }

    void rbrIsAssignedByTheServer() {
        TestDatabase side;
        // The INSERT leaves out rbr, so the values read back can only come from the server. They
        // are 1 and 2 because init() has just rebuilt the table, with no rows and a counter at its
        // start.
        side.exec(
            QStringLiteral("INSERT INTO firmatekrac (Banka, TEKUCIRACUN) VALUES ('a', '1'), ('b', '2')"));
        // The outer parentheses keep the commas inside the braces from being taken as further
        // arguments of the macro.
        QCOMPARE(side.rows(QStringLiteral("SELECT rbr FROM firmatekrac ORDER BY rbr")),
                 (QList<QStringList>{{QStringLiteral("1")}, {QStringLiteral("2")}}));
    }

    void reapplyKeepsData() {
        TestDatabase side;
        // Each table is changed in a way that a careless second run would undo: the company row
        // gets new values, two tables gain a row, and artikli loses its rows except 1001.
        side.exec(QStringLiteral("UPDATE firma SET firma_naziv = 'Moja firma', firma_sisPDV = 2"));
        side.exec(QStringLiteral("INSERT INTO firmatekrac (Banka, TEKUCIRACUN) VALUES ('Banka', '160-1')"));
        side.exec(QStringLiteral("INSERT INTO cmd (Broj_Kase) VALUES (4)"));
        side.exec(QStringLiteral("DELETE FROM artikli WHERE sifra <> '1001'"));
        // Counted after the deletion, so that articles put back by the second run would show up as
        // a higher number.
        const int articles = side.scalar(QStringLiteral("SELECT COUNT(*) FROM artikli")).toInt();

        const DatabaseCreation again = create(server(), TestDatabase::depotScripts());
        QVERIFY2(again.ok, qPrintable(again.lines.join(QLatin1Char('\n'))));

        // Comparing the whole list checks two things at once: the edited values are still there,
        // and no second company row was added beside them.
        QCOMPARE(side.rows(QStringLiteral("SELECT firma_naziv, firma_sisPDV FROM firma")),
                 (QList<QStringList>{{QStringLiteral("Moja firma"), QStringLiteral("2")}}));
        QCOMPARE(side.scalar(QStringLiteral("SELECT COUNT(*) FROM firmatekrac")).toInt(), 1);
        QCOMPARE(side.scalar(QStringLiteral("SELECT COUNT(*) FROM cmd")).toInt(), 1);
        QCOMPARE(side.scalar(QStringLiteral("SELECT COUNT(*) FROM artikli")).toInt(), articles);
    }

    void wrongPasswordFailsClearly() {
        const QString password = QStringLiteral("pogresna-lozinka-91");
        ConnectionSettings s = server();
        s.password = password;
        const DatabaseCreation result = create(s, TestDatabase::depotScripts());
        QVERIFY(!result.ok);
        // The whole output is joined so that it can be searched at once for the server's own
        // words, which must be there, and for the password, which must not be.
        const QString all = result.lines.join(QLatin1Char('\n'));
        QVERIFY2(all.contains(QStringLiteral("Povezivanje sa serverom nije uspelo")), qPrintable(all));
        QVERIFY2(all.contains(QStringLiteral("Access denied")), qPrintable(all));
        QVERIFY2(!all.contains(password), qPrintable(all));
        // "izvršen" is the common beginning of izvršena, izvršene and izvršeno, so its absence
        // shows that no script was reported, neither as applied nor as failed.
        QVERIFY(!all.contains(QStringLiteral("izvršen")));
    }

    void failingStatementIsNamed() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString first = writeScript(dir, QStringLiteral("probe_database.sql"),
                                          "CREATE DATABASE IF NOT EXISTS tavor_probe;\n");
        const QString second = writeScript(dir, QStringLiteral("probe_tables.sql"),
                                           "USE tavor_probe;\n"
                                           "-- a table and its rows\n"
                                           "CREATE TABLE t (a INT);\n"
                                           "INSERT INTO t VALUES (1);\n"
                                           "\n"
                                           "INSERT INTO nema_tabele\n"
                                           "  VALUES (2);\n"
                                           "INSERT INTO t VALUES (3);\n");
        QVERIFY(!first.isEmpty() && !second.isEmpty());
        TestDatabase side;
        side.exec(QStringLiteral("DROP DATABASE IF EXISTS tavor_probe"));

        const DatabaseCreation result = create(server(), scriptsOf({first, second}));
        // Nothing after the failing statement ran.
        const int rows = side.scalar(QStringLiteral("SELECT COUNT(*) FROM tavor_probe.t")).toInt();
        // A failed check returns from the test at once, so the probe database is dropped first and
        // only the number read from it is kept.
        side.exec(QStringLiteral("DROP DATABASE IF EXISTS tavor_probe"));
        // The row inserted before the failure stays, since nothing is rolled back, and the one
        // after it never arrives: 1 is in the table, 3 is not.
        QCOMPARE(rows, 1);

        QVERIFY(!result.ok);
        const QString all = result.lines.join(QLatin1Char('\n'));
        QVERIFY2(result.lines.contains(QStringLiteral("probe_database.sql: 1 naredba izvršena")),
                 qPrintable(all));
        QVERIFY2(result.lines.contains(QStringLiteral(
                     "probe_tables.sql: naredba 4 (red 6) nije izvršena: INSERT INTO nema_tabele")),
                 qPrintable(all));
        QVERIFY2(all.contains(QStringLiteral("Razlog: ")) && all.contains(QStringLiteral("nema_tabele")) &&
                     all.contains(QStringLiteral("doesn't exist")),
                 qPrintable(all));
    }

    void missingScriptAppliesNothing() {
        TestDatabase side;
        side.exec(QStringLiteral("DROP DATABASE tavor"));
        // The first script exists and would create tavor if it were run. With tavor dropped above,
        // its absence at the end shows that all files are looked for before any statement is sent.
        const QList<SqlScript> scripts = {
            TestDatabase::depotScripts().first(),
            {QStringLiteral("/nonexistent/ESIR_tables.sql"), QStringLiteral("Tables")}};
        const DatabaseCreation result = create(server(), scripts);
        QVERIFY(!result.ok);
        // The list is compared in full, so there must be no server line and no count ahead of
        // these two. "Tables" in the advice comes from the second field of the script given above.
        QCOMPARE(result.lines,
                 (QStringList{QDir::toNativeSeparators(QStringLiteral(
                                  "Nema datoteke ESIR_tables.sql (/nonexistent/ESIR_tables.sql).")),
                              QStringLiteral("Prvo preuzmite Tables iz menija Tavor - Database")}));
        QCOMPARE(side.scalar(QStringLiteral("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE "
                                            "SCHEMA_NAME = 'tavor'"))
                     .toInt(),
                 0);
    }

    // The server line names the way the connection really went: the socket, or host and port.
    void serverLineNamesTheTransport_data() {
        QTest::addColumn<bool>("throughSocket");
        // A Windows client reaches the Linux-side test server over TCP only (its socket setting
        // would name a named pipe).
        if (QSysInfo::kernelType() != QLatin1String("winnt"))
            QTest::newRow("socket") << true;
        QTest::newRow("tcp") << false;
    }

    void serverLineNamesTheTransport() {
        QFETCH(bool, throughSocket);
        ConnectionSettings s = server();
        QVERIFY2(!s.socket.isEmpty(), "the test server names no socket");
        const QString socket = s.socket;
        QString expected;
        if (throughSocket) {
            s.host = QStringLiteral("localhost");
            expected = socket;
        } else {
            s.host = QStringLiteral("127.0.0.1");
            expected = QStringLiteral("127.0.0.1:%1").arg(s.port);
        }
        // An empty list of scripts still connects and succeeds, so the server line is the only
        // output to compare.
        const DatabaseCreation result = create(s, {});
        QVERIFY2(result.ok, qPrintable(result.lines.join(QLatin1Char('\n'))));
        QCOMPARE(result.lines, QStringList{QStringLiteral("Server: %1, korisnik root").arg(expected)});
    }

    // A cancelled run stops before its next statement.
    void cancelStopsBetweenStatements() {
        QTemporaryDir dir;
        // Twenty inserts, each followed by a pause of 0.05 seconds, take at least one second. That
        // leaves time to cancel in the middle and many gaps between statements at which the run
        // can stop.
        QByteArray text = "CREATE DATABASE IF NOT EXISTS tavor_probe;\nCREATE TABLE tavor_probe.t (a INT);\n";
        for (int i = 0; i < 20; ++i)
            text += "INSERT INTO tavor_probe.t VALUES (" + QByteArray::number(i) + ");\nDO SLEEP(0.05);\n";
        const QString script = writeScript(dir, QStringLiteral("slow.sql"), text);
        TestDatabase side;
        side.exec(QStringLiteral("DROP DATABASE IF EXISTS tavor_probe"));

        // The creator is a temporary that is gone at the end of this line, while the run goes on;
        // the future is what the test holds on to.
        QFuture<DatabaseCreation> future = DatabaseCreator(server()).run(scriptsOf({script}));
        // Waits for the table before cancelling. A cancel that came earlier could stop the run
        // before the table was created, and the count below would have nothing to read.
        QTRY_VERIFY_WITH_TIMEOUT(
            side.scalar(QStringLiteral("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                                       "'tavor_probe'"))
                    .toInt() == 1,
            10000);
        // cancel() only asks the run to stop. Waiting for its end keeps a statement still in
        // progress from adding a row after the count.
        future.cancel();
        future.waitForFinished();
        const int rows = side.scalar(QStringLiteral("SELECT COUNT(*) FROM tavor_probe.t")).toInt();
        side.exec(QStringLiteral("DROP DATABASE IF EXISTS tavor_probe"));
        // How many rows got in depends on timing, so the test asks only that the run did not reach
        // its end.
        QVERIFY2(rows < 20, qPrintable(QString::number(rows)));
    }

    // Quitting while the scripts are applied closes the window within a second; the statements after
    // the one running are not applied.
    void quitWhileApplyingScripts() {
        const ConnectionSettings db = TestDatabase::settings();
        // The temporary folder stands for drive C of the fake platform; the window looks for both
        // scripts below Castell/Velasoftware in it.
        QTemporaryDir driveC;
        QVERIFY(QDir(driveC.path()).mkpath(QStringLiteral("Castell/Velasoftware")));
        // A hundred pauses of 0.05 seconds make the full run last at least five seconds, so a
        // close within one second cannot be explained by the scripts having finished.
        QByteArray text = "CREATE DATABASE IF NOT EXISTS tavor_probe;\nCREATE TABLE tavor_probe.t (a INT);\n";
        for (int i = 0; i < 100; ++i)
            text += "INSERT INTO tavor_probe.t VALUES (" + QByteArray::number(i) + ");\nDO SLEEP(0.05);\n";
        QVERIFY(
            !writeScript(driveC, QStringLiteral("Castell/Velasoftware/ESIR_database.sql"), text).isEmpty());
        // This script has nothing to do, but it must be there: with one file missing the window
        // would apply neither.
        QVERIFY(
            !writeScript(driveC, QStringLiteral("Castell/Velasoftware/ESIR_tables.sql"), "DO 1;").isEmpty());
        TestDatabase side;
        side.exec(QStringLiteral("DROP DATABASE IF EXISTS tavor_probe"));
        test::FakePlatform platform(driveC.path());
        test::BoxRecorder boxes;
        ui::TF_Vela_Install window(platform, test::settingsFor(db, QStringLiteral("http://127.0.0.1:9/")),
                                   FormatSettings{});
        window.show();
        window.Label26Click();
        QTRY_VERIFY_WITH_TIMEOUT(
            side.scalar(QStringLiteral("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                                       "'tavor_probe'"))
                    .toInt() == 1,
            10000);
        QElapsedTimer clock;
        clock.start();
        window.close();
        // The wait allows more than the one second demanded below, so a slow close is reported
        // with its measured time. The job must have ended as well, or rows could still arrive
        // after the count.
        QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible() && !window.isJobRunning(), 5000);
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(boxes.texts(), QStringList());
        const int rows = side.scalar(QStringLiteral("SELECT COUNT(*) FROM tavor_probe.t")).toInt();
        side.exec(QStringLiteral("DROP DATABASE IF EXISTS tavor_probe"));
        QVERIFY2(rows < 100, qPrintable(QString::number(rows)));
    }

    // From the window: once the work has begun, its output takes the place of the visit's lines
    // (those are in vela-visit.log), whether it succeeded or not.
    void windowShowsTheOutputInPlaceOfThePane_data() {
        QTest::addColumn<QByteArray>("tables");
        QTest::addColumn<QString>("password");  // empty: the server's
        QTest::addColumn<QStringList>("after"); // how the lines after the server line begin
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("extraLines"); // the server's own words below ours
        QTest::newRow("applied") << QByteArray("DO 1;\nDO 2;\n") << QString()
                                 << QStringList{QStringLiteral("ESIR_database.sql: 1 naredba izvršena"),
                                                QStringLiteral("ESIR_tables.sql: 2 naredbe izvršene")}
                                 << true << 0;
        QTest::newRow("failing statement")
            << QByteArray("DO 1;\nINSERT INTO nema_tabele VALUES (2);\n") << QString()
            << QStringList{QStringLiteral("ESIR_database.sql: 1 naredba izvršena"),
                           QStringLiteral("ESIR_tables.sql: naredba 2 (red 2) nije izvršena: INSERT INTO "
                                          "nema_tabele"),
                           QStringLiteral("Razlog: ")}
            << false << 1;
        // The expected sentence is taken from failureSentence(), so the test follows that text if
        // it is reworded.
        QTest::newRow("no connection")
            << QByteArray("DO 1;\n") << QStringLiteral("pogresna-lozinka-91")
            << QStringList{QStringLiteral("Povezivanje sa serverom nije uspelo: ") +
                           failureSentence({FailureKind::WrongPassword})}
            << false << 2;
    }

    void windowShowsTheOutputInPlaceOfThePane() {
        QFETCH(QByteArray, tables);
        QFETCH(QString, password);
        QFETCH(QStringList, after);
        QFETCH(bool, ok);
        QFETCH(int, extraLines);
        ConnectionSettings db = TestDatabase::settings();
        if (!password.isEmpty())
            db.password = password;
        QTemporaryDir driveC;
        QVERIFY(QDir(driveC.path()).mkpath(QStringLiteral("Castell/Velasoftware")));
        QVERIFY(!writeScript(driveC, QStringLiteral("Castell/Velasoftware/ESIR_database.sql"),
                             "CREATE DATABASE IF NOT EXISTS tavor_probe;\n")
                     .isEmpty());
        QVERIFY(
            !writeScript(driveC, QStringLiteral("Castell/Velasoftware/ESIR_tables.sql"), tables).isEmpty());
        test::FakePlatform platform(driveC.path());
        test::BoxRecorder boxes;
        ui::TF_Vela_Install window(platform, test::settingsFor(db, QStringLiteral("http://127.0.0.1:9/")),
                                   FormatSettings{});
        // Puts lines of an earlier visit into the pane; the exact line count further down fails if
        // any of them remain.
        window.findChild<QPlainTextEdit *>(QStringLiteral("Memo1"))
            ->setPlainText(
                QStringLiteral("\n- Završen je download baze podataka\n\n- Završen je download tabela"));

        window.Label26Click();
        auto *link = window.findChild<QLabel *>(QStringLiteral("Label26"));
        // The link is disabled while the work runs, so its being enabled again marks the end of
        // the job, after success and failure alike.
        QTRY_VERIFY_WITH_TIMEOUT(link->isEnabled(), 10000);
        TestDatabase().exec(QStringLiteral("DROP DATABASE IF EXISTS tavor_probe"));

        QStringList lines = window.logLines();
        // Headed by the time it ran, so that one run is told from the one before.
        QVERIFY2(QRegularExpression(QStringLiteral("^- Pravljenje baze tavor, \\d\\d\\.\\d\\d\\.\\d{4}\\. "
                                                   "\\d\\d:\\d\\d:\\d\\d$"))
                     .match(lines.value(0))
                     .hasMatch(),
                 qPrintable(lines.value(0)));
        lines.removeFirst();
        // The lines expected are the server line, those in "after" and the extra ones: 2 + 1 + 0 =
        // 3 when applied, 3 + 1 + 1 = 5 for the failing statement, 1 + 1 + 2 = 4 without a
        // connection. This check also keeps the indexes in the loop below within the list.
        QCOMPARE(lines.size(), after.size() + 1 + extraLines);
        // The server line comes first even when the login fails, so the user can see which server
        // and which account were tried.
        QVERIFY2(lines.first().startsWith(QStringLiteral("Server: ")) &&
                     lines.first().endsWith(QStringLiteral(", korisnik ") + db.user),
                 qPrintable(lines.first()));
        for (qsizetype i = 0; i < after.size(); ++i)
            QVERIFY2(lines[i + 1].startsWith(after[i]), qPrintable(lines[i + 1]));
        // Looks for the password this row really used. Every string contains the empty string, so
        // the test server's account must have a password for this check to pass.
        QVERIFY(!lines.join(QLatin1Char('\n')).contains(password.isEmpty() ? db.password : password));
        // A failure says so in a box as well.
        QCOMPARE(boxes.ids(), ok ? QStringList() : QStringList{ui::box::kDatabaseCreation});
    }

    // From the window: the tables script was never downloaded. The box names the file and what to
    // do; the log pane keeps the visit's lines and gains the word on the missing script.
    void windowWithoutTablesScript() {
        QString error;
        const ConnectionSettings db = TestDatabase::settings(&error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QTemporaryDir driveC;
        QVERIFY(QDir(driveC.path()).mkpath(QStringLiteral("Castell/Velasoftware")));
        // Only the database script is put in place, which leaves the tables script as the missing
        // one.
        QVERIFY(QFile::copy(TestDatabase::depotScripts().first().path,
                            driveC.filePath(QStringLiteral("Castell/Velasoftware/ESIR_database.sql"))));
        test::FakePlatform platform(driveC.path());
        test::BoxRecorder boxes;
        ui::TF_Vela_Install window(platform, test::settingsFor(db, QStringLiteral("http://127.0.0.1:9/")),
                                   FormatSettings{});
        window.findChild<QStackedWidget *>(QStringLiteral("Notebook1"))->setCurrentIndex(1);
        window.findChild<QPlainTextEdit *>(QStringLiteral("Memo1"))
            ->setPlainText(QStringLiteral("\n- Završen je download baze podataka"));

        window.Label26Click();
        auto *link = window.findChild<QLabel *>(QStringLiteral("Label26"));
        // Checked right after the click, with no waiting: the link must be disabled before the
        // handler returns, so that a second click cannot start another run.
        QVERIFY(!link->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(link->isEnabled(), 10000);

        // The message shows where the file was really looked for, so the expected path goes
        // through the platform's mapping of drive C to the temporary folder.
        const QString missing =
            platform.nativePath(QStringLiteral("C:\\Castell\\Velasoftware\\ESIR_tables.sql"));
        const QStringList creation = {
            QStringLiteral("Nema datoteke ESIR_tables.sql (%1).").arg(QDir::toNativeSeparators(missing)),
            QStringLiteral("Prvo preuzmite Tables iz menija Tavor - Database")};
        // Added after the visit's lines, each after a blank line like every entry of the pane.
        QCOMPARE(window.logLines(),
                 (QStringList{QString(), QStringLiteral("- Završen je download baze podataka"), QString(),
                              creation[0], QString(), creation[1]}));
        QCOMPARE(boxes.ids(), QStringList{ui::box::kDatabaseCreation});
        QCOMPARE(boxes.boxes.first().icon, ui::MessageBox::Icon::Warning);
        QCOMPARE(boxes.boxes.first().title, QStringLiteral("Install Vela - 3.0"));
        // The box carries the same two lines as the pane, below a headline and a blank line, but
        // joined without blank lines between them.
        QCOMPARE(boxes.texts(), QStringList{QStringLiteral("Baza tavor nije napravljena.\n\n") +
                                            creation.join(QLatin1Char('\n'))});
        // The company row from init() is still there, so the refused run left the existing
        // database as it was.
        QCOMPARE(TestDatabase().scalar(QStringLiteral("SELECT COUNT(*) FROM firma")).toInt(), 1);
    }
};

// The main function made here sets up the application object that the window tests need. The moc
// output is included below because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_MAIN(TestDatabaseCreation)
#include "tst_db_creation.moc"
