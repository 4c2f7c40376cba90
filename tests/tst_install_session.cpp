// The install session without a window: which jobs it starts, which digests it keeps for the links,
// how it starts their installers, which scripts it applies and what a job's end asks of the window.
#include "platform/QtCompat.h"
#include "support/DepotBuilder.h"
#include "support/FakePlatform.h"
#include "support/FileHold.h"
#include "support/Heartbeat.h"
#include "support/HttpFixtureServer.h"
#include "support/Wait.h"
#include "support/ZipBuilder.h"

#include "download/Catalogue.h"
#include "install/InstallSession.h"
#include "platform/FileHolders.h"
#include "tools/InstallPlan.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <atomic>
#include <memory>

using namespace vela;
using namespace Qt::StringLiterals;
using Reason = SessionRefusal::Reason;
using Server = test::HttpFixtureServer;

// Drives an InstallSession against a temporary drive, a local HTTP server and a fake platform that
// records program starts. A Visit holds these parts: a test adjusts its settings and routes, then
// open() builds the session from them. A start call answers at once with a SessionRefusal, while
// the end of a job, an installer or a database creation comes later by signal, so the tests store
// it and wait. Digests gained by one job stay in the session and reach the later installer and
// script checks, which is why fetches come before them. The mapping from a job's result to window
// messages is tested separately, without a session.
Q_DECLARE_METATYPE(Reason)
Q_DECLARE_METATYPE(JobEnd::Line)
Q_DECLARE_METATYPE(JobEnd::Box)
Q_DECLARE_METATYPE(JobEnd::Advice)
Q_DECLARE_METATYPE(JobResult::Outcome)
Q_DECLARE_METATYPE(JobResult::Step)
Q_DECLARE_METATYPE(ToolId)
Q_DECLARE_METATYPE(LinkId)

namespace {

using test::sha256;

// The folder text that fetch() installs under and local() looks under, so the paths checked on
// disk are the ones the jobs wrote. A test that passes another text has to build its own expected
// paths, as databaseScripts does.
const QString kFolderText = u"Castell"_s;

// Drive C in a temporary folder, a depot served on 127.0.0.1 unless a test names another one.
struct Visit {
    // Stays ahead of the platform: members are initialised in declaration order, and the
    // platform's initialiser reads this folder's path.
    QTemporaryDir drive;
    test::FakePlatform platform{drive.path()};
    Server server;
    Settings settings = Settings::defaults();
    // Declared after the platform, server and settings, so it is destroyed before them and a
    // session torn down in the middle of a job still finds them alive. Empty until open().
    std::unique_ptr<InstallSession> session;

    Visit() {
        settings.downloadBaseUrl = server.baseUrl();
        // Keeps the rows in which the server fails short, since a failing download may be tried
        // more than once.
        settings.retryPauseMs = 10;
    }
    // Settings are handed over here, so a test makes its changes to them before this call. A
    // second call would destroy the earlier session and leave the reference returned for it
    // dangling.
    InstallSession &open() {
        session = std::make_unique<InstallSession>(platform, settings, FormatSettings{});
        return *session;
    }
    // A file of the tools menu as the depot publishes it; listed: with its digest in the depot's list.
    void publish(ToolId id, const QByteArray &body, bool listed = true) {
        const QString path = QString::fromUtf16(toolEntry(id).urlPath);
        // The entry's path has no leading slash. The route needs one, while the line in the list
        // goes without: digest, two spaces, path, newline.
        server.setRoute(u'/' + path, {.body = body});
        if (listed)
            list += sha256(body) + "  " + path.toUtf8() + '\n';
        // Set on each call, even for an unlisted file, so the list can be fetched and just lacks
        // that name. Lines accumulate: publishing the same entry twice would leave two digests for
        // one path, so a test that replaces a file calls unlistAll() first.
        server.setRoute(u"/install/SHA256SUMS"_s, {.body = list.isEmpty() ? QByteArray("\n") : list});
    }
    // Clears both the collected text and the served list; with the text left in place, the next
    // publish() would bring the old lines back. The routes of the files themselves stay.
    void unlistAll() {
        list.clear();
        server.setRoute(u"/install/SHA256SUMS"_s, {.body = "\n"});
    }
    // This machine's path of a file under the install root.
    QString local(const char16_t *tail) const {
        // installRoot gives the path in the form the session shows and passes to programs;
        // nativePath turns it into the place under the temporary drive where the file really lies.
        return platform.nativePath(installRoot(kFolderText) + QString::fromUtf16(tail));
    }
    // Runs the tools-menu entry to its end; the session must start it.
    JobResult fetch(ToolId id) {
        std::optional<JobResult> result;
        // Connected for this one call only. The lambda writes to a local variable by reference, so
        // the connection has to be cut before the return, or the next job's end would write into a
        // dead stack frame.
        auto connection = QObject::connect(session.get(), &InstallSession::jobFinished,
                                           [&](const JobResult &r, const JobEnd &) { result = r; });
        const SessionRefusal refusal = session->startJob(planFor(toolEntry(id)), kFolderText);
        // A refused start has no end to wait for.
        if (!refusal)
            test::waitUntil([&] { return result.has_value(); });
        QObject::disconnect(connection);
        if (refusal)
            qWarning("refused: %s", qPrintable(refusal.problem));
        // A refusal or a wait that ran out becomes a failed result with no step set, so the
        // caller's check fails in the ordinary way instead of reading an empty optional.
        if (!result) {
            result.emplace();
            result->outcome = JobResult::Outcome::Failed;
        }
        return *result;
    }

    // Text of the depot's checksum list as published so far, one line for each listed file.
    QByteArray list;
};

} // namespace

// Tests that need a session build their own Visit, so no route, file or digest carries over from
// one row to the next. A slot ending in _data supplies the rows for the slot of the same name.
class TestInstallSession : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Which start the session refuses, in the order the window asks: busy, the connection (only a depot
    // over HTTP needs one), the folder text, the depot's key.
    void jobRefusals_data() {
        QTest::addColumn<QString>("depot"); // "http", "folder", "file url"
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("folderText");
        QTest::addColumn<bool>("unusableKey");
        QTest::addColumn<Reason>("reason");
        QTest::newRow("HTTP, connected") << u"http"_s << true << kFolderText << false << Reason::None;
        QTest::newRow("HTTP, no connection")
            << u"http"_s << false << kFolderText << false << Reason::NoConnection;
        QTest::newRow("folder, no connection")
            << u"folder"_s << false << kFolderText << false << Reason::None;
        QTest::newRow("file URL, no connection")
            << u"file url"_s << false << kFolderText << false << Reason::None;
        // Both things are wrong here, so the reason that comes back proves which check runs first.
        // The row pairing a bad folder text with an unusable key does the same for the next two
        // checks.
        QTest::newRow("no connection outranks the folder text")
            << u"http"_s << false << u"a|b"_s << false << Reason::NoConnection;
        QTest::newRow("folder text") << u"folder"_s << false << u"a|b"_s << false << Reason::InvalidFolder;
        QTest::newRow("folder text outranks the key")
            << u"http"_s << true << u".."_s << true << Reason::InvalidFolder;
        QTest::newRow("unusable key") << u"folder"_s << true << kFolderText << true << Reason::DepotKey;
    }

    void jobRefusals() {
        QFETCH(QString, depot);
        QFETCH(bool, connected);
        QFETCH(QString, folderText);
        QFETCH(bool, unusableKey);
        QFETCH(Reason, reason);
        Visit v;
        // Stays empty: the rows that use it only ask whether a job may start, not whether it finds
        // its file.
        QTemporaryDir folderDepot;
        if (depot == QLatin1String("folder"))
            v.settings.downloadBaseUrl = folderDepot.path() + u'/';
        else if (depot == QLatin1String("file url"))
            v.settings.downloadBaseUrl = QUrl::fromLocalFile(folderDepot.path()).toString() + u'/';
        if (unusableKey)
            v.settings.depotPublicKey = QString();
        v.platform.connected = connected;
        InstallSession &session = v.open();
        // Depends on the kind of depot alone: the HTTP row without a connection expects true as
        // well.
        QCOMPARE(session.needsConnection(), depot == QLatin1String("http"));

        bool starting = false;
        bool finished = false;
        // Connected before the start because jobStarting has to arrive while startJob is still
        // running: the flag is compared right after the call, with no event loop in between.
        QObject::connect(&session, &InstallSession::jobStarting, [&] { starting = true; });
        QObject::connect(&session, &InstallSession::jobFinished, [&] { finished = true; });
        const SessionRefusal refusal = session.startJob(planFor(toolEntry(ToolId::AnyDesk)), folderText);
        QCOMPARE(refusal.reason, reason);
        QCOMPARE(bool(refusal), reason != Reason::None);
        QCOMPARE(starting, !refusal);
        // Only a bad folder text and a bad key come with a text of their own. A missing connection
        // is told by its reason alone, with an empty problem.
        QCOMPARE(refusal.problem.isEmpty(), reason != Reason::InvalidFolder && reason != Reason::DepotKey);
        if (refusal) {
            QVERIFY(!session.isBusy());
            // A refusal has to come before any folder is created, otherwise a mistyped folder text
            // would leave traces on the drive.
            QVERIFY(QDir(v.drive.path()).isEmpty()); // nothing made on the drive
            return;
        }
        // While the job runs, neither another job nor the database creation starts.
        QVERIFY(session.isBusy());
        // The folder text already passed for the first job, so being busy is the only thing left
        // that can refuse these two starts.
        QCOMPARE(session.startJob(planFor(toolEntry(ToolId::Fonts)), folderText).reason, Reason::Busy);
        QCOMPARE(session.startDatabaseCreation(folderText).reason, Reason::Busy);
        // Nothing was published for this entry, so the job may well fail. What counts is that it
        // ends and frees the session.
        QVERIFY(test::waitUntil([&] { return finished; }));
        QVERIFY(!session.isBusy());
    }

    // What the session keeps of the depot's list for the links: the digest of a file this run fetched
    // while the list named it, for as long as the file on disk is that one.
    void digests_data() {
        QTest::addColumn<QString>("second"); // what the next run of the same entry finds
        QTest::addColumn<bool>("kept");      // a digest remains after it
        QTest::addColumn<bool>("newBody");   // the file on disk is the depot's new one
        // Base case for the rows below: after one good fetch the digest is there and the first
        // body is on disk.
        QTest::newRow("no second run") << QString() << true << false;
        QTest::newRow("fetched again") << u"same"_s << true << false;
        QTest::newRow("depot publishes a new file") << u"new"_s << true << true;
        QTest::newRow("depot no longer lists it") << u"unlisted"_s << false << true;
        // What the job does not keep leaves the checked file and its digest in place.
        QTest::newRow("new file does not match the list") << u"mismatch"_s << true << false;
        QTest::newRow("server fails") << u"error"_s << true << false;
    }

    void digests() {
        QFETCH(QString, second);
        QFETCH(bool, kept);
        QFETCH(bool, newBody);
        Visit v;
        const QByteArray first = "HeidiSQL setup, first";
        const QByteArray later = "HeidiSQL setup, later";
        v.publish(ToolId::HeidiSql, first);
        InstallSession &session = v.open();
        const QString file = v.local(toolEntry(ToolId::HeidiSql).localFile);
        // The list already names the file at this point, yet there is no digest: it comes from a
        // finished fetch, not from the list being available.
        QCOMPARE(session.publishedDigest(file), std::nullopt);
        QVERIFY(v.fetch(ToolId::HeidiSql).ok());
        QCOMPARE(session.publishedDigest(file), std::optional(test::sha256Digest(first)));

        if (second == QLatin1String("same")) {
            QVERIFY(v.fetch(ToolId::HeidiSql).ok());
        } else if (second == QLatin1String("new")) {
            // The old line has to go first, since publish() appends and the list would otherwise
            // name the digests of both bodies for the same path.
            v.unlistAll();
            v.publish(ToolId::HeidiSql, later);
            QVERIFY(v.fetch(ToolId::HeidiSql).ok());
        } else if (second == QLatin1String("unlisted")) {
            v.unlistAll();
            // The job still succeeds, because a file missing from the list is accepted unchecked.
            // The first body's digest no longer describes what is on disk, so it has to be
            // dropped.
            v.publish(ToolId::HeidiSql, later, false);
            QVERIFY(v.fetch(ToolId::HeidiSql).ok());
        } else if (second == QLatin1String("mismatch")) {
            // Only the served body changes. The list still carries the first body's digest, so the
            // new download fails at the checksum step and must not replace the checked file.
            v.server.setRoute(u'/' + QString::fromUtf16(toolEntry(ToolId::HeidiSql).urlPath),
                              {.body = later});
            QCOMPARE(v.fetch(ToolId::HeidiSql).step, JobResult::Step::Checksum);
        } else if (second == QLatin1String("error")) {
            // The list is still served and correct; only the file's own request fails, so the job
            // ends at the download step.
            v.server.forceStatus(u'/' + QString::fromUtf16(toolEntry(ToolId::HeidiSql).urlPath), 500);
            QCOMPARE(v.fetch(ToolId::HeidiSql).step, JobResult::Step::Download);
        }
        const QByteArray onDisk = test::readFile(file);
        QCOMPARE(onDisk, newBody ? later : first);
        QCOMPARE(session.publishedDigest(file).has_value(), kept);
        // Compared with the bytes read back from disk rather than with a constant, so a digest
        // that belongs to the other body is caught in each row that keeps one.
        if (kept)
            QCOMPARE(*session.publishedDigest(file), test::sha256Digest(onDisk));
        // Only that file's digest is kept.
        QCOMPARE(session.publishedDigest(v.local(toolEntry(ToolId::Python).localFile)), std::nullopt);
    }

    // What a link starts: the installer file, held and checked against what the list published for it,
    // through msiexec for a Windows Installer package.
    void installerStart_data() {
        QTest::addColumn<LinkId>("link");
        QTest::addColumn<QString>("file");    // "published", "changed" (after its check), "copied", "missing"
        QTest::addColumn<bool>("depotKey");   // the settings name a key for the depot's list
        QTest::addColumn<bool>("signature");  // installers must be signed
        QTest::addColumn<QString>("problem"); // empty: it starts
        // Fragments of the session's Serbian messages. The test looks for them inside the problem
        // text, so the wording around them may change but these words may not.
        const QString changed = u"se promenila posle provere"_s;
        // The same cases run for both ways of starting: the MariaDB package goes through msiexec,
        // the HeidiSQL setup is started itself.
        for (const LinkId link : {LinkId::MariaDb64, LinkId::HeidiSql}) {
            const char *name = link == LinkId::MariaDb64 ? "MSI" : "EXE";
            QTest::addRow("%s, published", name) << link << u"published"_s << false << false << QString();
            QTest::addRow("%s, changed after its check", name)
                << link << u"changed"_s << false << false << changed;
            QTest::addRow("%s, missing", name)
                << link << u"missing"_s << false << false << u"ne može da se otvori"_s;
            // A file the run did not fetch has no digest to be held to, signed depot or not.
            QTest::addRow("%s, not published", name) << link << u"copied"_s << false << false << QString();
            QTest::addRow("%s, not published, depot key", name)
                << link << u"copied"_s << true << false << QString();
        }
        // The file matches its published digest, so the missing signature is the only ground left
        // for refusing it.
        QTest::newRow("signature required, unsigned")
            << LinkId::HeidiSql << u"published"_s << false << true << u"neće biti pokrenut"_s;
    }

    void installerStart() {
        QFETCH(LinkId, link);
        QFETCH(QString, file);
        QFETCH(bool, depotKey);
        QFETCH(bool, signature);
        QFETCH(QString, problem);
        Visit v;
        const InstallerLink &installer = installerLink(link);
        // Covers just the two links used in the rows. A row with a third link needs its own case
        // here, or the HeidiSQL setup would be fetched in its place.
        const ToolId tool = link == LinkId::MariaDb64 ? ToolId::MariaDb64 : ToolId::HeidiSql;
        const QByteArray body = "installer of the depot";
        v.publish(tool, body);
        // The rows that set a key place their file by hand and fetch nothing, so the unsigned list
        // served here is not put to the test.
        if (depotKey)
            v.settings.depotPublicKey = test::demoKeyPair().publicLine;
        v.settings.requireSignedInstallers = signature;
        InstallSession &session = v.open();
        const QString package = v.local(installer.packageFile);
        if (file == QLatin1String("published") || file == QLatin1String("changed")) {
            QVERIFY(v.fetch(tool).ok());
            QVERIFY(session.publishedDigest(package));
        }
        // Overwritten after the job has checked it, so only a fresh check at the start of the
        // installer can notice.
        if (file == QLatin1String("changed"))
            QVERIFY(test::writeFile(package, "something else"));
        if (file == QLatin1String("copied")) {
            // No job has run in this case, so the install folder does not exist yet.
            QVERIFY(QDir().mkpath(QFileInfo(package).path()));
            QVERIFY(test::writeFile(package, "copied by hand"));
        }

        std::optional<InstallerResult> ended;
        QObject::connect(&session, &InstallSession::installerFinished,
                         [&](const InstallerResult &result) { ended = result; });
        const SessionRefusal refusal = session.startInstaller(installer, kFolderText);
        if (!problem.isEmpty()) {
            QCOMPARE(refusal.reason, Reason::NotStarted);
            QVERIFY2(refusal.problem.contains(problem), qPrintable(refusal.problem));
            // Refused means that nothing was launched and nothing is counted as running, not that
            // a started program was stopped again.
            QVERIFY(v.platform.starts.isEmpty());
            QCOMPARE(session.installersRunning(), 0);
            return;
        }
        QCOMPARE(refusal.reason, Reason::None);
        QCOMPARE(v.platform.starts.size(), 1);
        const test::FakePlatform::Start start = v.platform.starts.first();
        // Programs get the path as shown to the user, not the mapped one under the temporary
        // folder that the test itself uses to write the file.
        const QString shown = installRoot(kFolderText) + QString::fromUtf16(installer.packageFile);
        if (link == LinkId::MariaDb64) {
            QCOMPARE(start.program, u"msiexec.exe"_s);
            QCOMPARE(start.arguments.mid(0, 3), (QStringList{u"/i"_s, shown, u"/passive"_s}));
            // value() gives an empty string if the list is too short, so a missing log switch
            // fails the comparison instead of reading out of range. The log path after it is left
            // unchecked.
            QCOMPARE(start.arguments.value(3), u"/l*v"_s);
        } else {
            QCOMPARE(start.program, shown);
            QCOMPARE(start.arguments, QStringList());
        }
        QCOMPARE(session.installersRunning(), 1);
        // The fake program runs until the test ends it, which is why the count could be checked at
        // one just before. The end reaches the session through the event loop, hence the wait.
        v.platform.programs.first()->end(0);
        QVERIFY(test::waitUntil([&] { return ended.has_value(); }));
        QCOMPARE(ended->outcome, InstallerOutcome::Finished);
        QCOMPARE(session.installersRunning(), 0);
    }

    void installerFolderText() {
        Visit v;
        InstallSession &session = v.open();
        // No Python setup exists on the drive either. InvalidFolder rather than NotStarted shows
        // that the text is checked before the file is opened.
        const SessionRefusal refusal = session.startInstaller(installerLink(LinkId::Python), u"a?b"_s);
        QCOMPARE(refusal.reason, Reason::InvalidFolder);
        QVERIFY(refusal.problem.contains(u"a?b"_s));
        QVERIFY(v.platform.starts.isEmpty());
    }

    // The scripts "Create tavor database" applies are the files the tools menu fetches, under the
    // install root as typed.
    void databaseScripts_data() {
        QTest::addColumn<QString>("folderText");
        QTest::addColumn<QString>("folder"); // under drive C
        QTest::newRow("Castell") << u"Castell"_s << u"Castell/"_s;
        QTest::newRow("with spaces and letters") << u"Vela Šabac"_s << u"Vela Šabac/"_s;
        // An empty text is valid and adds no folder: the scripts are then expected in Velasoftware
        // directly under the drive's root.
        QTest::newRow("the drive's root") << QString() << QString();
    }

    void databaseScripts() {
        QFETCH(QString, folderText);
        QFETCH(QString, folder);
        Visit v;
        InstallSession &session = v.open();
        const QList<SqlScript> scripts = session.databaseScripts(folderText);
        QCOMPARE(scripts.size(), 2);
        const QString root = v.drive.path() + u'/' + folder + u"Velasoftware/"_s;
        // The session returns native paths, so separators are brought to forward slashes before
        // comparing. The index matters too: the database script comes before the tables script.
        QCOMPARE(QDir::fromNativeSeparators(scripts[0].path), root + u"ESIR_database.sql"_s);
        QCOMPARE(QDir::fromNativeSeparators(scripts[1].path), root + u"ESIR_tables.sql"_s);
        QCOMPARE(scripts[0].menuEntry, u"Database"_s);
        QCOMPARE(scripts[1].menuEntry, u"Tables"_s);
        // Nothing was fetched in this run, so there is no digest to hold the script to. Its path
        // is given all the same, whether or not the file exists.
        QCOMPARE(scripts[0].expectedDigest, std::nullopt);
    }

    // A script this run fetched is applied only while it is still what the list published.
    void databaseScriptsCarryTheirDigests() {
        Visit v;
        v.publish(ToolId::Database, "CREATE DATABASE tavor;");
        // Served but left out of the list: the fetch succeeds without a check, so the script below
        // carries no digest.
        v.publish(ToolId::Tables, "CREATE TABLE t (a INT);", false);
        InstallSession &session = v.open();
        QVERIFY(v.fetch(ToolId::Database).ok());
        QVERIFY(v.fetch(ToolId::Tables).ok());
        // Asked for after both fetches, because the digests are those the session holds at the
        // time of the call.
        const QList<SqlScript> scripts = session.databaseScripts(kFolderText);
        QCOMPARE(scripts[0].expectedDigest, std::optional(test::sha256Digest("CREATE DATABASE tavor;")));
        QCOMPARE(scripts[1].expectedDigest, std::nullopt);
    }

    // Without its scripts the creation asks nothing of the server; the session is free again after it.
    void databaseCreationWithoutScripts() {
        Visit v;
        InstallSession &session = v.open();
        // Also shows that a refusal leaves the session free, since the same call with a valid
        // folder text is accepted below.
        QCOMPARE(session.startDatabaseCreation(u"a*b"_s).reason, Reason::InvalidFolder);
        std::optional<DatabaseCreation> created;
        QObject::connect(&session, &InstallSession::databaseCreated,
                         [&](const DatabaseCreation &result, bool cancelled) {
                             // A failed check here leaves only the lambda, so the result stays
                             // empty and the wait below fails too.
                             QVERIFY(!cancelled);
                             created = result;
                         });
        QCOMPARE(session.startDatabaseCreation(kFolderText).reason, Reason::None);
        QVERIFY(session.isBusy());
        QCOMPARE(session.startJob(planFor(toolEntry(ToolId::Fonts)), kFolderText).reason, Reason::Busy);
        QVERIFY(test::waitUntil([&] { return created.has_value(); }));
        QVERIFY(!session.isBusy());
        // Two separate facts: the creation did not succeed, and it had not begun. The lines name
        // the tools menu entry whose script is missing, so the user knows what to fetch.
        QVERIFY(!created->ok);
        QVERIFY(!created->begun);
        QVERIFY2(created->lines.join(u'\n').contains(u"Database"_s), qPrintable(created->lines.join(u'\n')));
    }

    // What a job's end asks of the window, and the message cut to one line for the log pane while the
    // box has all of it.
    void jobEnd_data() {
        QTest::addColumn<JobResult::Outcome>("outcome");
        QTest::addColumn<JobResult::Step>("step");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<bool>("unpacking");
        QTest::addColumn<qint64>("partialKept");
        QTest::addColumn<JobEnd::Line>("line");
        QTest::addColumn<JobEnd::Box>("box");
        QTest::addColumn<JobEnd::Advice>("advice");
        QTest::addColumn<QString>("reason");
        using O = JobResult::Outcome;
        using S = JobResult::Step;
        using L = JobEnd::Line;
        using B = JobEnd::Box;
        using A = JobEnd::Advice;
        // 18 characters repeated 40 times make 720, with a space at the end. The row using it
        // expects all of them back, so the reason is cut at a line end only, neither shortened nor
        // trimmed.
        const QString longText = QString(u"Veza je prekinuta "_s).repeated(40);
        QTest::newRow("succeeded") << O::Succeeded << S::None << QString() << 200 << false << qint64(0)
                                   << L::None << B::None << A::None << QString();
        QTest::newRow("cancelled") << O::Cancelled << S::None << QString() << 0 << false << qint64(0)
                                   << L::DownloadCancelled << B::None << A::None << QString();
        // The 4096 bytes kept are what selects this line; the row above has zero and gets the
        // plain one.
        QTest::newRow("cancelled, part kept")
            << O::Cancelled << S::None << QString() << 206 << false << qint64(4096)
            << L::DownloadCancelledKept << B::None << A::None << QString();
        // Bytes are kept here as well, but unpacking takes precedence over them.
        QTest::newRow("cancelled while unpacking")
            << O::Cancelled << S::None << QString() << 0 << true << qint64(4096) << L::UnpackCancelled
            << B::None << A::None << QString();
        // The status is 200, so the advice to download again can only come from the step.
        QTest::newRow("checksum") << O::Failed << S::Checksum << u"SHA-256 se ne poklapa"_s << 200 << false
                                  << qint64(0) << L::DownloadFailed << B::DownloadError << A::DownloadAgain
                                  << u"SHA-256 se ne poklapa"_s;
        QTest::newRow("not on the server")
            << O::Failed << S::Download << u"Not Found"_s << 404 << false << qint64(0) << L::DownloadFailed
            << B::DownloadError << A::CheckServer << u"Not Found"_s;
        // A redirect counts like a 404: the server answered, but not with the file. Failing on the
        // checksum list is treated the same as failing on the file itself.
        QTest::newRow("list redirected")
            << O::Failed << S::ChecksumList << u"Moved"_s << 301 << false << qint64(0) << L::DownloadFailed
            << B::DownloadError << A::CheckServer << u"Moved"_s;
        // A 500 gets the same advice as status 0, no response at all: look at the connection, not
        // at the address.
        QTest::newRow("server error")
            << O::Failed << S::Download << u"Internal"_s << 500 << false << qint64(0) << L::DownloadFailed
            << B::DownloadError << A::CheckConnection << u"Internal"_s;
        QTest::newRow("no response, multi-line")
            << O::Failed << S::Download << u"Veza je odbijena\nPokušano 3 puta\nposlednji put u 10:00"_s << 0
            << false << qint64(0) << L::DownloadFailed << B::DownloadError << A::CheckConnection
            << u"Veza je odbijena"_s;
        // The CR belongs to the line end and goes with it; a cut at LF alone would leave it at the
        // end of the reason.
        QTest::newRow("lines ending in CR LF")
            << O::Failed << S::Download << u"Veza je odbijena\r\nPokušano 3 puta"_s << 0 << false << qint64(0)
            << L::DownloadFailed << B::DownloadError << A::CheckConnection << u"Veza je odbijena"_s;
        QTest::newRow("long line, whole")
            << O::Failed << S::Download << longText << 0 << false << qint64(0) << L::DownloadFailed
            << B::DownloadError << A::CheckConnection << longText;
        // The log line is that of a failed download, but the box is a different one and there is
        // no advice, as trying again would not free any space.
        QTest::newRow("no space") << O::Failed << S::Space << u"Nema mesta\nna disku C:"_s << 0 << false
                                  << qint64(0) << L::DownloadFailed << B::NoSpace << A::None
                                  << u"Nema mesta"_s;
        QTest::newRow("local file") << O::Failed << S::LocalFile << u"Pristup odbijen\ndetalji"_s << 0
                                    << false << qint64(0) << L::LocalFileFailed << B::HandlerError << A::None
                                    << u"Pristup odbijen"_s;
        QTest::newRow("unpack") << O::Failed << S::Unpack << u"Unsafe entry name ../x\nmore"_s << 200 << true
                                << qint64(0) << L::UnpackFailed << B::HandlerError << A::None
                                << u"Unsafe entry name ../x"_s;
        // A lone CR is no line end: it stays, for the log pane to show escaped.
        QTest::newRow("lone CR") << O::Failed << S::Unpack << u"Unsafe entry name ../x\rFORGED"_s << 200
                                 << true << qint64(0) << L::UnpackFailed << B::HandlerError << A::None
                                 << u"Unsafe entry name ../x\rFORGED"_s;
    }

    void jobEnd() {
        QFETCH(JobResult::Outcome, outcome);
        QFETCH(JobResult::Step, step);
        QFETCH(QString, message);
        QFETCH(int, httpStatus);
        QFETCH(bool, unpacking);
        QFETCH(qint64, partialKept);
        JobResult result;
        result.outcome = outcome;
        result.step = step;
        result.message = message;
        result.httpStatus = httpStatus;
        result.unpacking = unpacking;
        result.partialKept = partialKept;
        result.file = u"C:\\Castell\\tools\\AnyDesk.exe"_s;
        // Called on the class: the outcome depends on the result alone, so no session, server or
        // drive is needed.
        const JobEnd end = InstallSession::jobEnd(result);
        // QTEST compares with the column of that name in the current row, which is why the four
        // expected values are not fetched above.
        QTEST(end.line, "line");
        QTEST(end.box, "box");
        QTEST(end.advice, "advice");
        QTEST(end.reason, "reason");
    }

    // The last rename of a download meets a file another program holds beyond the file layer's waits:
    // the session asks and keeps the step parked, its thread free meanwhile. OK tries the rename again
    // with the body kept (asking again while the file is still held), Cancel fails as it did before
    // the question, and "Prekini" or the quit end the job within a second, the body kept and nothing
    // in the file's place; an answer after that does nothing.
    void heldPlaceAsks_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<JobResult::Outcome>("outcome");
        using O = JobResult::Outcome;
        QTest::newRow("OK once released") << u"ok"_s << O::Succeeded;
        QTest::newRow("OK while still held") << u"ok held"_s << O::Succeeded;
        QTest::newRow("Cancel") << u"cancel"_s << O::Failed;
        QTest::newRow("Prekini") << u"cancel job"_s << O::Cancelled;
        QTest::newRow("quit") << u"quit"_s << O::Cancelled;
    }

    void heldPlaceAsks() {
        QFETCH(QString, answer);
        QFETCH(JobResult::Outcome, outcome);
        Visit v;
        const ToolEntry &entry = toolEntry(ToolId::HeidiSql);
        // 300 * 1024 is 307200 bytes, the size the partial file is compared with below.
        const QByteArray body(300 * 1024, 'h');
        // Puts the digest in the list. The route it sets is replaced just below by one with the
        // same body and an ETag, so the listed digest still fits.
        v.publish(ToolId::HeidiSql, body);
        // A validator, without which no partial file is kept.
        v.server.setRoute(u'/' + QString::fromUtf16(entry.urlPath),
                          {.body = body, .headers = {{"ETag", "\"heidi-1\""}}});
        const QString target = v.local(entry.localFile);
        const QString partial = target + u".partial"_s;
        // The holder needs its file in place before the job runs, so the folder cannot be left for
        // the job to create.
        QVERIFY(QDir().mkpath(QFileInfo(target).path()));
        test::FileHold holder(target, QStringLiteral(VELA_HOLD_FILE), 300);
        // Without a working hold the rename would simply succeed and no question would come.
        QVERIFY(holder.holding());
        InstallSession &session = v.open();
        QList<SessionQuestion> questions;
        QList<quint64> closed;
        QList<QPair<JobResult, JobEnd>> ends;
        QObject::connect(&session, &InstallSession::asked,
                         [&](const SessionQuestion &question) { questions << question; });
        QObject::connect(&session, &InstallSession::questionClosed, [&](quint64 id) { closed << id; });
        QObject::connect(&session, &InstallSession::jobFinished, [&](const JobResult &r, const JobEnd &e) {
            ends.append({r, e});
        });
        QVERIFY(!session.startJob(planFor(entry), kFolderText));
        // Also stops at a job that ended without asking, so the count below fails at once instead
        // of after the full wait.
        QVERIFY(test::waitUntil([&] { return !questions.isEmpty() || !ends.isEmpty(); }));
        QCOMPARE(questions.size(), 1);
        const SessionQuestion first = questions.first();
        QVERIFY(first.id != 0);
        QVERIFY2(first.text.contains(QFileInfo(target).fileName()), qPrintable(first.text));
        QVERIFY2(first.text.contains(u"drugi program"_s), qPrintable(first.text));

        // Parked, not waiting: the thread keeps its events and the job stays open.
        test::Heartbeat heartbeat(10);
        heartbeat.start();
        // The heartbeat ticks every 10 ms on this thread. A rename still being retried here would
        // show up as one long gap between ticks.
        QTest::qWait(300);
        const double gap = heartbeat.stopAndLongestGapMs();
        QVERIFY2(gap < test::kLongestUiGapMs, qPrintable(QString::number(gap)));
        QVERIFY(ends.isEmpty());
        QVERIFY(session.isBusy());
        // All 307200 bytes are already in the partial file, so the rename is the only step left
        // while the question is open.
        QCOMPARE(QFileInfo(partial).size(), qint64(body.size()));

        // Started after the parked wait, so the limit of one second covers only the time from the
        // cancel to the job's end.
        QElapsedTimer clock;
        clock.start();
        if (answer == QLatin1String("ok")) {
            // Released before the answer, so the one retry that OK allows finds the place free.
            holder.release();
            session.answer(first.id, true);
        } else if (answer == QLatin1String("ok held")) {
            session.answer(first.id, true);
            QVERIFY(test::waitUntil([&] { return questions.size() == 2 || !ends.isEmpty(); }));
            QCOMPARE(questions.size(), 2);
            // Each question has its own id, which is how the session tells an answer to the
            // earlier one from an answer to this one.
            QVERIFY(questions.last().id != first.id);
            // A refusal on purpose: if the old id were still accepted, the job would fail within
            // the pause below and the check for no end would catch it.
            session.answer(first.id, false); // no longer open
            QTest::qWait(100);
            QVERIFY(ends.isEmpty());
            holder.release();
            session.answer(questions.last().id, true);
        } else if (answer == QLatin1String("cancel")) {
            session.answer(first.id, false);
        } else if (answer == QLatin1String("cancel job")) {
            session.cancelJob();
        } else {
            session.cancel();
        }
        QVERIFY(test::waitUntil([&] { return !ends.isEmpty(); }));
        const JobResult result = ends.first().first;
        const JobEnd end = ends.first().second;
        QCOMPARE(result.outcome, outcome);
        if (outcome == JobResult::Outcome::Cancelled) {
            QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
            // The session withdrew the question itself, once, so that the window can close its
            // box.
            QCOMPARE(closed, QList<quint64>{first.id});
            session.answer(first.id, true); // late
            // Gives a retry wrongly set off by the late answer time to show up as a second end.
            QTest::qWait(400);
            QCOMPARE(ends.size(), 1);
        }
        QCOMPARE(ends.size(), 1);
        QVERIFY(!session.isBusy());

        int fullFetches = 0;
        // Requests for the checksum list have another path and are not counted. Each match adds
        // one, so a retry that downloaded again would give two.
        for (const Server::Request &request : v.server.requests())
            fullFetches += request.path == "/" + QString::fromUtf16(entry.urlPath).toUtf8();
        QCOMPARE(fullFetches, 1); // the body came once

        if (outcome == JobResult::Outcome::Succeeded) {
            QCOMPARE(test::readFile(target), body);
            QVERIFY(!QFile::exists(partial));
            // The result describes the file as if the rename had worked the first time: one file,
            // listed, with its digest, which the session then keeps for the links.
            QCOMPARE(result.files.size(), 1);
            QCOMPARE(result.files.first().digest, test::sha256Digest(body));
            QVERIFY(result.files.first().listed);
            QCOMPARE(session.publishedDigest(target), std::optional(test::sha256Digest(body)));
            return;
        }
        QVERIFY(test::readFile(target) != body); // under Wine the held file stays as it was
        // The complete body stays in the partial file after a failure or a cancel, so it need not
        // be lost to a later run.
        QCOMPARE(QFileInfo(partial).size(), qint64(body.size()));
        if (outcome == JobResult::Outcome::Failed) {
            // As before there was a question.
            QCOMPARE(result.step, JobResult::Step::Download);
            // The original rename error is reported, not the text of the question.
            QVERIFY2(result.message.startsWith(u"Unable to replace file"_s), qPrintable(result.message));
            QCOMPARE(end.line, JobEnd::Line::DownloadFailed);
            QCOMPARE(end.box, JobEnd::Box::DownloadError);
            // Nothing is reported as closed here: the question was answered, and the signal is for
            // those the session withdraws.
            QVERIFY(closed.isEmpty());
        }
    }
};

// Runs the tests with an event loop but no GUI, which the signals and timed waits need. The moc
// output is included below because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestInstallSession)
#include "tst_install_session.moc"
