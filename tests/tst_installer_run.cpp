// An installer run without a window: a stand-in installer started and watched through this machine's
// platform layer, what its exit code comes to, and what the run writes into the log pane and the
// visit log.
#include "platform/QtCompat.h"
#include "support/FakePlatform.h"
#include "support/TestFiles.h"
#include "support/Wait.h"

#include "install/InstallerRun.h"
#include "platform/Settings.h"
#include "platform/SystemPlatform.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace vela;
using namespace Qt::StringLiterals;
using O = InstallerOutcome;

Q_DECLARE_METATYPE(InstallerOutcome)

namespace {

const QString kPackage = u"C:\\Castell\\tools\\setup.msi"_s;
const QString kTime = u"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)"_s;
const QString kLogFile = u"C:\\\\Castell\\\\logs\\\\setup-\\d{8}-\\d{6}-[0-9a-f]{8}\\.log"_s;

// Drive C in a folder of the test; programs are started and watched by the platform of this machine.
class RunningPlatform : public test::FakePlatform {
public:
    explicit RunningPlatform(const QString &driveC)
        : FakePlatform(driveC), m_system(makeSystemPlatform(Settings::load())) {}
    std::unique_ptr<WatchedProgram> startWatched(const QString &program, const QStringList &arguments,
                                                 QString *error) override {
        starts.append({program, arguments});
        return m_system->startWatched(program, arguments, error);
    }

private:
    std::unique_ptr<Platform> m_system;
};

// A package in drive C, the stand-in installer and a run of it, with what the run reports.
struct Run {
    Run() : platform(drive.path()) {
        QDir().mkpath(drive.filePath(u"Castell/tools"_s));
        QFile package(drive.filePath(u"Castell/tools/setup.msi"_s));
        if (package.open(QIODevice::WriteOnly))
            package.write("demo package");
    }

    // codes: as fake_installer takes them; waitMs: how long each of its runs takes.
    bool start(const QString &codes, int waitMs = 50, bool msi = true, QString program = {}) {
        InstallerLaunch launch{kPackage,
                               program.isEmpty() ? QStringLiteral(VELA_FAKE_INSTALLER) : program,
                               {QDir::toNativeSeparators(state()), codes, QString::number(waitMs)},
                               msi};
        if (msi)
            launch.arguments << u"/i"_s << kPackage << u"/passive"_s;
        InstallerEnvironment environment{platform, u"C:\\Castell\\"_s, expectedDigest, false, delays};
        run = std::make_unique<InstallerRun>(launch, environment);
        QObject::connect(run.get(), &InstallerRun::logLine, [this](const QString &line) { log << line; });
        QObject::connect(run.get(), &InstallerRun::finished,
                         [this](const InstallerResult &r) { result = r; });
        run->start();
        error = run->notStarted();
        return error.isEmpty();
    }
    bool wait() {
        return test::waitUntil([this] { return result.has_value(); }, 20000);
    }
    QString state() const { return work.filePath(u"state.txt"_s); }
    // The arguments of each run of the stand-in that ended, after its own three.
    QList<QStringList> runs() const {
        QFile file(state());
        // The stand-in writes its lines in text mode: CR LF on Windows.
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            return {};
        QStringList lines = QString::fromLocal8Bit(file.readAll()).split(u'\n');
        lines.removeLast();
        QList<QStringList> out;
        for (const QString &line : lines)
            out << line.split(u'\t');
        return out;
    }
    QStringList visitLog() const {
        QFile file(drive.filePath(u"Castell/vela-visit.log"_s));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
        lines.removeLast();
        return lines;
    }

    QTemporaryDir drive;
    QTemporaryDir work;
    RunningPlatform platform;
    std::optional<vela::Digest> expectedDigest;
    QList<int> delays{10, 20, 30};
    std::unique_ptr<InstallerRun> run;
    QStringList log;
    QString error;
    std::optional<InstallerResult> result;
};

// Each text as a whole line, the rest of the pattern as a regular expression.
void verifyLines(const QStringList &lines, const QStringList &patterns) {
    QCOMPARE(lines.size(), patterns.size());
    for (qsizetype i = 0; i < lines.size(); ++i)
        QVERIFY2(QRegularExpression(u'^' + patterns[i] + u'$').match(lines[i]).hasMatch(),
                 qPrintable(lines[i] + u"\n  does not match\n"_s + patterns[i]));
}

QString quoted(const QString &text) {
    return QRegularExpression::escape(text);
}

} // namespace

class TestInstallerRun : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void outcomeOfTheExitCode_data() {
        QTest::addColumn<QString>("codes");
        QTest::addColumn<bool>("msi");
        QTest::addColumn<O>("outcome");
        QTest::addColumn<qint64>("exitCode"); // -1: none
        QTest::addColumn<int>("retries");
        QTest::addColumn<QStringList>("log");   // the pane's lines, as patterns
        QTest::addColumn<QString>("recorded");  // the outcome in the visit log's first line
        QTest::addColumn<QStringList>("tries"); // the visit log's line of each try, after its time

        const QString p = quoted(kPackage);
        const QString logged = u"  dnevnik "_s + kLogFile;
        const QString retry =
            u"- U toku je druga instalacija \\(kod 1618\\); novi pokušaj za %1 ms \\(%2/3\\): "_s + p;
        QTest::newRow("0") << u"0"_s << true << O::Finished << 0LL << 0
                           << QStringList{u"- Instalacija je završena: "_s + p} << u"završeno"_s
                           << QStringList{u"kod 0"_s + logged};
        QTest::newRow("3010")
            << u"3010"_s << true << O::RestartNeeded << 3010LL << 0
            << QStringList{u"- Instalacija je završena, Windows treba ponovo pokrenuti: "_s + p +
                           u" \\(kod 3010\\)"_s}
            << u"završeno, Windows treba ponovo pokrenuti"_s << QStringList{u"kod 3010"_s + logged};
        QTest::newRow("1641")
            << u"1641"_s << true << O::RestartNeeded << 1641LL << 0
            << QStringList{u"- Instalacija je završena, Windows treba ponovo pokrenuti: "_s + p +
                           u" \\(kod 1641\\)"_s}
            << u"završeno, Windows treba ponovo pokrenuti"_s << QStringList{u"kod 1641"_s + logged};
        QTest::newRow("1602") << u"1602"_s << true << O::Cancelled << 1602LL << 0
                              << QStringList{u"- Instalaciju je prekinuo korisnik: "_s + p +
                                             u" \\(kod 1602\\)"_s}
                              << u"prekinuo korisnik"_s << QStringList{u"kod 1602"_s + logged};
        QTest::newRow("1618, then 0")
            << u"1618,0"_s << true << O::Finished << 0LL << 1
            << QStringList{retry.arg(10).arg(1), u"- Instalacija je završena: "_s + p} << u"završeno"_s
            << QStringList{u"kod 1618"_s + logged, u"kod 0"_s + logged};
        QTest::newRow("1618 throughout")
            << u"1618"_s << true << O::Busy << 1618LL << 3
            << QStringList{retry.arg(10).arg(1), retry.arg(20).arg(2), retry.arg(30).arg(3),
                           u"- Instalacija nije izvršena, u toku je druga instalacija: "_s + p +
                               u" \\(kod 1618, pokušaja 4\\)"_s}
            << u"nije izvršeno: u toku je druga instalacija"_s
            << QStringList{u"kod 1618"_s + logged, u"kod 1618"_s + logged, u"kod 1618"_s + logged,
                           u"kod 1618"_s + logged};
        QTest::newRow("1603") << u"1603"_s << true << O::Failed << 1603LL << 0
                              << QStringList{u"- Instalacija nije uspela: "_s + p +
                                             u" \\(kod 1603: kobna greška tokom instalacije\\)"_s}
                              << u"neuspešno: kobna greška tokom instalacije"_s
                              << QStringList{u"kod 1603"_s + logged};
        QTest::newRow("unknown code")
            << u"77"_s << true << O::Failed << 77LL << 0
            << QStringList{u"- Instalacija nije uspela: "_s + p + u" \\(kod 77\\)"_s} << u"neuspešno"_s
            << QStringList{u"kod 77"_s + logged};
        QTest::newRow("status code of a crash")
            << u"3221225477"_s << true << O::Failed << 3221225477LL << 0
            << QStringList{u"- Instalacija nije uspela: "_s + p + u" \\(kod 3221225477 \\(0xC0000005\\)\\)"_s}
            << u"neuspešno"_s << QStringList{u"kod 3221225477 \\(0xC0000005\\)"_s + logged};
        QTest::newRow("installer of its own: no log")
            << u"1618,1603"_s << false << O::Failed << 1603LL << 1
            << QStringList{retry.arg(10).arg(1), u"- Instalacija nije uspela: "_s + p +
                                                     u" \\(kod 1603: kobna greška tokom instalacije\\)"_s}
            << u"neuspešno: kobna greška tokom instalacije"_s << QStringList{u"kod 1618"_s, u"kod 1603"_s};
    }

    void outcomeOfTheExitCode() {
        QFETCH(QString, codes);
        QFETCH(bool, msi);
        QFETCH(O, outcome);
        QFETCH(qint64, exitCode);
        QFETCH(int, retries);
        QFETCH(QStringList, log);
        QFETCH(QString, recorded);
        QFETCH(QStringList, tries);
        Run r;
        QVERIFY2(r.start(codes, 50, msi), qPrintable(r.error));
        QVERIFY(r.wait());
        QCOMPARE(r.result->outcome, outcome);
        QCOMPARE(r.result->exitCode.has_value(), exitCode >= 0);
        QCOMPARE(qint64(r.result->exitCode.value_or(0)), std::max<qint64>(exitCode, 0));
        QCOMPARE(r.result->retries, retries);
        QCOMPARE(r.result->package, kPackage);
        QCOMPARE(r.result->outcome == O::RestartNeeded, codes == u"3010"_s || codes == u"1641"_s);

        QStringList shown;
        for (const QString &line : r.log) {
            QVERIFY2(line.startsWith(u"\r\n"_s), qPrintable(line));
            shown << line.mid(2);
        }
        verifyLines(shown, log);

        QStringList expected{kTime + u"  instalacija "_s + quoted(kPackage) + u"  "_s + quoted(recorded)};
        for (int i = 0; i < tries.size(); ++i)
            expected << u"  pokušaj %1  "_s.arg(i + 1) + kTime + u"  "_s + tries[i];
        verifyLines(r.visitLog(), expected);

        // Every try ran to its end; a package of the Windows installer got a log of its own each time,
        // in the root's logs folder, never the name of an earlier one.
        const QList<QStringList> runs = r.runs();
        QCOMPARE(runs.size(), retries + 1);
        QStringList logs;
        for (const QStringList &arguments : runs) {
            if (!msi) {
                QCOMPARE(arguments, QStringList{QString()});
                continue;
            }
            QCOMPARE(arguments.mid(0, 4), (QStringList{u"/i"_s, kPackage, u"/passive"_s, u"/l*v"_s}));
            QCOMPARE(arguments.size(), 5);
            logs << arguments[4];
        }
        if (msi) {
            QCOMPARE(QSet<QString>(logs.cbegin(), logs.cend()).size(), logs.size());
            QCOMPARE(r.result->msiLog, logs.last());
            QVERIFY(QFileInfo(r.drive.filePath(u"Castell/logs"_s)).isDir());
        } else {
            QCOMPARE(r.result->msiLog, QString());
            QVERIFY(!QFileInfo::exists(r.drive.filePath(u"Castell/logs"_s)));
        }
    }

    // Nothing starts, nothing is reported later; the reason is for the box, and the visit log says so.
    void notStarted_data() {
        QTest::addColumn<bool>("packageThere");
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing package") << false << QString() << u"setup.msi ne može da se otvori"_s;
        QTest::newRow("missing program")
            << true << u"C:\\no\\such\\folder\\setup.exe"_s << u"Failed to execute"_s;
    }

    void notStarted() {
        QFETCH(bool, packageThere);
        QFETCH(QString, program);
        QFETCH(QString, reason);
        Run r;
        if (!packageThere)
            QVERIFY(QFile::remove(r.drive.filePath(u"Castell/tools/setup.msi"_s)));
        QVERIFY(!r.start(u"0"_s, 50, true, program));
        QVERIFY2(r.error.contains(reason), qPrintable(r.error));
        QCOMPARE(r.platform.starts.size(), packageThere ? 1 : 0);
        // Its end says so without a line: whoever started it tells the user.
        QVERIFY(r.wait());
        QCOMPARE(r.result->outcome, O::NotStarted);
        QCOMPARE(r.result->problem, r.error);
        QCOMPARE(r.log, QStringList());
        QVERIFY(!QFile::exists(r.state()));
        verifyLines(r.visitLog(),
                    {kTime + u"  instalacija "_s + quoted(kPackage) + u"  nije pokrenuto: .*"_s +
                         quoted(reason) + u".*"_s,
                     u"  pokušaj 1  "_s + kTime + u"  nije pokrenut: .*"_s + quoted(reason) + u".*"_s});
    }

    // msiexec writes its log with administrators' rights wherever it is told: the logs folder is a
    // real one that only administrators may change, or the installer does not start.
    void logsFolder_data() {
        QTest::addColumn<QString>("found"); // what is at C:\Castell\logs before the run
        QTest::addColumn<QString>("error"); // why nothing starts; empty: the installer starts
        QTest::newRow("nothing: made for administrators") << u"nothing"_s << QString();
        QTest::newRow("a link to another folder")
            << u"link"_s << u"Folder C:\\Castell\\logs\\ nije pravi folder, već link"_s;
        QTest::newRow("a folder others may change: moved aside") << u"open"_s << QString();
    }

    void logsFolder() {
        QFETCH(QString, found);
        QFETCH(QString, error);
        if (found != u"nothing"_s && QSysInfo::kernelType() == QLatin1String("winnt"))
            QSKIP("QFile::link makes a shortcut there and rights are not modes: the Linux build shows this");
        Run r;
        const QString logs = r.drive.filePath(u"Castell/logs"_s);
        const QString elsewhere = r.work.filePath(u"elsewhere"_s);
        if (found == u"link"_s) {
            QVERIFY(QDir().mkpath(elsewhere));
            QVERIFY(QFile::link(elsewhere, logs));
        } else if (found == u"open"_s) {
            QVERIFY(QDir().mkpath(logs));
            QVERIFY(QFile::setPermissions(logs, QFileDevice::Permissions(0x7777)));
        }
        if (!error.isEmpty()) {
            QVERIFY(!r.start(u"0"_s));
            QVERIFY2(r.error.contains(error), qPrintable(r.error));
            QCOMPARE(r.platform.starts.size(), 0);
            QVERIFY(QFileInfo(logs).isSymLink());
            QCOMPARE(QDir(elsewhere).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
            return;
        }
        QVERIFY2(r.start(u"0"_s), qPrintable(r.error));
        QVERIFY(r.wait());
        QVERIFY(QRegularExpression(u'^' + kLogFile + u'$').match(r.result->msiLog).hasMatch());
        QVERIFY(QFileInfo(logs).isDir() && !QFileInfo(logs).isSymLink());
        if (QSysInfo::kernelType() != QLatin1String("winnt")) // rights are not modes there
            QCOMPARE(QFileInfo(logs).permissions() & (QFileDevice::WriteGroup | QFileDevice::WriteOther),
                     QFileDevice::Permissions());
        const QStringList aside =
            QDir(r.drive.filePath(u"Castell"_s)).entryList({u"logs.stari-*"_s}, QDir::Dirs);
        QCOMPARE(aside.size(), found == u"open"_s ? 1 : 0);
        if (found == u"open"_s)
            QVERIFY2(
                r.log.first().contains(u"Folder C:\\Castell\\logs\\ su mogli da menjaju i drugi korisnici"_s),
                qPrintable(r.log.join(u'|')));
    }

    // With an empty folder text the root is drive C's own, where other software keeps its folders: the
    // package comes from the tool's own folder, and its log and the visit log go there too.
    void rootOfTheDrive() {
        Run r;
        const QString own = r.drive.filePath(u"ProgramData/VelaInstall"_s);
        QVERIFY(QDir().mkpath(own + u"/tools"_s));
        QVERIFY(QFile::copy(r.drive.filePath(u"Castell/tools/setup.msi"_s), own + u"/tools/setup.msi"_s));
        QVERIFY(QDir().mkpath(r.drive.filePath(u"logs"_s))); // someone else's
        const InstallerLaunch launch = launchFor(installerLink(LinkId::MariaDb64), u"C:\\"_s);
        QCOMPARE(launch.package, u"C:\\ProgramData\\VelaInstall\\tools\\mariadb-10.1.11-winx64.msi"_s);
        InstallerLaunch fake{u"C:\\ProgramData\\VelaInstall\\tools\\setup.msi"_s,
                             QStringLiteral(VELA_FAKE_INSTALLER),
                             {QDir::toNativeSeparators(r.state()), u"0"_s, u"50"_s},
                             true};
        InstallerEnvironment environment{r.platform, u"C:\\"_s, std::nullopt, false, r.delays};
        InstallerRun run(fake, environment);
        std::optional<InstallerResult> result;
        QObject::connect(&run, &InstallerRun::finished, [&result](const InstallerResult &x) { result = x; });
        run.start();
        QVERIFY2(run.notStarted().isEmpty(), qPrintable(run.notStarted()));
        QVERIFY(test::waitUntil([&result] { return result.has_value(); }, 20000));
        QCOMPARE(result->outcome, O::Finished);
        QVERIFY2(result->msiLog.startsWith(u"C:\\ProgramData\\VelaInstall\\logs\\setup-"_s),
                 qPrintable(result->msiLog));
        QVERIFY(QFile::exists(own + u"/vela-visit.log"_s));
        QVERIFY(!QFile::exists(r.drive.filePath(u"vela-visit.log"_s)));
        QCOMPARE(QDir(r.drive.path()).entryList({u"logs*"_s}, QDir::Dirs), QStringList{u"logs"_s});
    }

    // Each try holds and checks the package anew: one changed while the run waited is not started.
    void packageChangedBeforeTheRetry() {
        Run r;
        r.expectedDigest = vela::test::sha256Digest("demo package");
        r.delays = {300};
        QVERIFY2(r.start(u"1618,0"_s), qPrintable(r.error));
        QVERIFY(test::waitUntil([&] { return r.run->isWaitingToRetry(); }));
        QFile package(r.drive.filePath(u"Castell/tools/setup.msi"_s));
        QVERIFY(package.open(QIODevice::WriteOnly));
        package.write("swapped in");
        package.close();
        QVERIFY(r.wait());
        QCOMPARE(r.result->outcome, O::NotStarted);
        QVERIFY2(r.result->problem.contains(u"se promenila posle provere"_s), qPrintable(r.result->problem));
        QCOMPARE(r.runs().size(), 1);
        QCOMPARE(r.log.last(),
                 u"\r\n- Instalacija nije pokrenuta: %1 (%2)"_s.arg(kPackage, r.result->problem));
    }

    // The tool quits: the run stops watching without ending the installer, and the visit log says that
    // the outcome is not known. start() came back before the installer ended.
    void abandoned_data() {
        QTest::addColumn<QString>("codes");
        QTest::addColumn<int>("waitMs");
        QTest::addColumn<QString>("recorded");
        QTest::addColumn<QString>("lastTry");
        QTest::newRow("installer running")
            << u"0"_s << 1500 << u"alat je zatvoren dok je instalacija radila"_s
            << u"još radi  dnevnik "_s + kLogFile;
        QTest::newRow("waiting to try again")
            << u"1618"_s << 20 << u"alat je zatvoren pre ponovnog pokušaja"_s
            << u"kod 1618  dnevnik "_s + kLogFile;
    }

    void abandoned() {
        QFETCH(QString, codes);
        QFETCH(int, waitMs);
        QFETCH(QString, recorded);
        QFETCH(QString, lastTry);
        Run r;
        r.delays = {60000};
        QVERIFY2(r.start(codes, waitMs), qPrintable(r.error));
        if (waitMs > 1000) {
            QVERIFY(r.run->isInstallerRunning());
            QVERIFY(!QFile::exists(r.state()));
        } else {
            QVERIFY(test::waitUntil([&] { return r.run->isWaitingToRetry(); }));
        }
        r.run->cancel();
        r.run.reset();
        verifyLines(r.visitLog(), {kTime + u"  instalacija "_s + quoted(kPackage) +
                                       u"  ishod nije poznat: "_s + quoted(recorded),
                                   u"  pokušaj 1  "_s + kTime + u"  "_s + lastTry});
        // The installer ends in its own time, and no try follows.
        QVERIFY(test::waitUntil([&] { return r.runs().size() == 1; }, 10000));
        QTest::qWait(100);
        QCOMPARE(r.runs().size(), 1);
        QVERIFY(!r.result);
    }

    // A real package of the Windows installer (tests/windows/vela-proba.wxs, built by wixl), launched
    // as the tool launches every package and started by this machine's own msiexec: it installs its
    // file, ends with 0, and leaves its verbose log in the root's logs folder under a name of its own.
    void realPackage() {
        if (QSysInfo::kernelType() != u"winnt"_s)
            QSKIP("msiexec is a Windows program: this runs in the Windows suite (under Wine)");
        // The system's platform throughout: msiexec is given the paths the tool shows, which must be
        // real ones, so the root is a temporary folder on drive C itself.
        const std::unique_ptr<Platform> platform = makeSystemPlatform(Settings::load());
        QTemporaryDir folder;
        const QString root = QDir::toNativeSeparators(folder.path()) + u'\\';
        QVERIFY2(root.startsWith(u"C:\\"_s, Qt::CaseInsensitive), qPrintable(root));
        QVERIFY(QDir().mkpath(folder.filePath(u"tools"_s)));
        QVERIFY(QFile::copy(QStringLiteral(VELA_TEST_MSI), folder.filePath(u"tools/vela-proba.msi"_s)));

        const InstallerLink link{LinkId::MariaDb64, u"Proba", u"msiexec.exe", u"tools\\vela-proba.msi", u""};
        InstallerLaunch launch = launchFor(link, root);
        launch.arguments << u"INSTALLDIR="_s + root + u"program"_s;
        InstallerRun run(launch, {*platform, root, std::nullopt, false, {}});
        std::optional<InstallerResult> result;
        connect(&run, &InstallerRun::finished, this, [&](const InstallerResult &r) { result = r; });
        run.start();
        QVERIFY2(run.notStarted().isEmpty(), qPrintable(run.notStarted()));
        // A fresh Wine prefix starts its installer service first.
        QVERIFY(test::waitUntil([&] { return result.has_value(); }, 180000));
        QFile installed(folder.filePath(u"program/vela-proba.txt"_s));
        const QByteArray content = installed.open(QIODevice::ReadOnly) ? installed.readAll() : QByteArray();
        installed.close();
        QFile logFile(result->msiLog);
        // Wine writes it in the ANSI code page, Windows too unless told otherwise.
        const QString log =
            logFile.open(QIODevice::ReadOnly) ? QString::fromLatin1(logFile.readAll()) : QString();

        // Removed again, so that the prefix can run this once more.
        std::optional<std::optional<quint32>> removed;
        QString why;
        std::unique_ptr<WatchedProgram> uninstall = platform->startWatched(
            u"msiexec.exe"_s, {u"/x"_s, root + u"tools\\vela-proba.msi"_s, u"/qn"_s}, &why);
        QVERIFY2(uninstall, qPrintable(why));
        connect(uninstall.get(), &WatchedProgram::ended, this,
                [&](std::optional<quint32> c) { removed = c; });
        QVERIFY(test::waitUntil([&] { return removed.has_value(); }, 180000));

        QCOMPARE(result->outcome, O::Finished);
        QCOMPARE(result->exitCode.value_or(1), 0u);
        QCOMPARE(content, QByteArray("Vela: probni paket za msiexec.\n"));
        QVERIFY2(
            QRegularExpression(u'^' + quoted(root) + u"logs\\\\vela-proba-\\d{8}-\\d{6}-[0-9a-f]{8}\\.log$"_s)
                .match(result->msiLog)
                .hasMatch(),
            qPrintable(result->msiLog));
        // What Wine's msi and Windows' both write into a verbose log.
        for (const QString &line : {u"=== (Verbose l|L)ogging started: "_s,
                                    u"Property\\(S\\): OriginalDatabase = "_s +
                                        quoted(root + u"tools\\vela-proba.msi"_s) + u"\r?$"_s,
                                    u"Action ended [0-9:]+: InstallFiles\\. Return value 1\\."_s,
                                    u"Action ended [0-9:]+: INSTALL\\. Return value 1\\."_s})
            QVERIFY2(
                QRegularExpression(u"^"_s + line, QRegularExpression::MultilineOption).match(log).hasMatch(),
                qPrintable(line + u"\n  not in\n"_s + log.left(2000)));
        QCOMPARE(removed->value_or(1), 0u);
    }

    // The table's outcomes where no run above shows them, and what is no code at all.
    void verdicts_data() {
        QTest::addColumn<qint64>("code"); // -1: the system could not say
        QTest::addColumn<O>("outcome");
        QTest::addColumn<bool>("explained");
        QTest::newRow("1223") << 1223LL << O::Cancelled << true;
        for (qint64 code : {1601, 1612, 1619, 1620, 1622, 1625, 1632, 1633, 1638, 1639})
            QTest::newRow(qPrintable(QString::number(code))) << code << O::Failed << true;
        QTest::newRow("1") << 1LL << O::Failed << false;
        QTest::newRow("no code") << -1LL << O::Failed << false;
    }

    void verdicts() {
        QFETCH(qint64, code);
        QFETCH(O, outcome);
        QFETCH(bool, explained);
        const ExitCodeVerdict verdict = verdictOn(code < 0 ? std::nullopt : std::optional(quint32(code)));
        QCOMPARE(verdict.outcome, outcome);
        QCOMPARE(!verdict.meaning.isEmpty(), explained);
    }

    // Platform level: the exit status of a program that knows nothing of the stand-in's file, and the
    // system's reason for one that does not start.
    void watchedProgram() {
        const std::unique_ptr<Platform> platform = makeSystemPlatform(Settings::load());
        QString error;
        std::unique_ptr<WatchedProgram> program =
            platform->startWatched(QStringLiteral(VELA_ECHO_ARGS), {}, &error);
        QVERIFY2(program, qPrintable(error));
        std::optional<std::optional<quint32>> code;
        connect(program.get(), &WatchedProgram::ended, this, [&](std::optional<quint32> c) { code = c; });
        QVERIFY(test::waitUntil([&] { return code.has_value(); }, 10000));
        QVERIFY(code->has_value());
        QCOMPARE(**code, 2u); // echo_args without a file to write

        const QString missing = QDir::toNativeSeparators(QDir::tempPath() + u"/no-such-program-here"_s);
        QVERIFY(!platform->startWatched(missing, {}, &error));
        QVERIFY2(error.startsWith(u"Failed to execute "_s) && error.contains(u", error code: "_s),
                 qPrintable(error));
    }
};

QTEST_GUILESS_MAIN(TestInstallerRun)
#include "tst_installer_run.moc"
