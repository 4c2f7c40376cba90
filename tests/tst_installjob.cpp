// The install job without a window: plans against the fixture server, what it reports and what it
// leaves on disk.
#include "platform/QtCompat.h"
#include "support/FakePlatform.h"
#include "support/HttpFixtureServer.h"
#include "support/Tree.h"
#include "support/Wait.h"
#include "support/ZipBuilder.h"

#include "download/ArchiveExtractor.h"
#include "download/ByteSize.h"
#include "download/FileSource.h"
#include "install/InstallJob.h"
#include "platform/Error.h"
#include "platform/FileSystem.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <limits>

using namespace vela;
using Server = test::HttpFixtureServer;
using Outcome = JobResult::Outcome;
using Step = JobResult::Step;
using namespace Qt::StringLiterals;

// QtTest keeps table columns in QVariant, so the enums that appear in addColumn and QFETCH below
// are made known to the meta-type system here.
Q_DECLARE_METATYPE(Outcome)
Q_DECLARE_METATYPE(Step)
Q_DECLARE_METATYPE(ToolId)

namespace {

using test::noise;
using test::sha256;

using test::treeOf;

// The small archive that JobRun puts on the server by default. Its config/app.ini says "[app]",
// while plan() puts "kept" in that file beforehand, so the file's content tells whether the
// unpacking replaced it.
const QByteArray kPackage = test::makeZip(
    {{QStringLiteral("Castell.exe"), "MZ demo"}, {QStringLiteral("config/app.ini"), "[app]\n"}});

// Packages large enough to be cut in pieces, one per version of the file on the server.
const QByteArray kProgram = noise(300000, 1);
// Same length as kProgram but other bytes: badLine tells from the unpacked Castell.exe which
// version of the package arrived.
const QByteArray kProgram2 = noise(300000, 2);
// The tests cut this archive by fractions of its size (a half, a third, a fifth). Unpacked it
// comes to 300006 bytes, 300000 of the program and 6 of "[app]\n", the number that spaceCheck adds
// to the room needed.
const QByteArray kBig =
    test::makeZip({{QStringLiteral("Castell.exe"), kProgram}, {QStringLiteral("config/app.ini"), "[app]\n"}});
const QByteArray kBig2 = test::makeZip(
    {{QStringLiteral("Castell.exe"), kProgram2}, {QStringLiteral("config/app.ini"), "[app]\n"}});

// Six folders of 41 characters: drive C lies past MAX_PATH before the install tree even starts, so
// every call by path the job makes (its folders, the download, the held archive, the unpacking) is
// long, and the package's deepest file lies past 350 characters.
const QString kDeepDrive = [] {
    // The number is padded to two digits, so the names are equally long: six times 41 and five
    // separators make 251 characters. The temporary folder's own path comes before them, and
    // plan() checks that the sum is really past 260.
    QStringList names;
    for (int i = 1; i <= 6; ++i)
        names << QStringLiteral("duboki-folder-za-proveru-dugih-putanja-%1").arg(i, 2, 10, QLatin1Char('0'));
    return names.join(u'/');
}();
// 93 characters. With a root of at least 261 and "/Castell/Castell/" between them the full path
// has 371 or more, which is where plan() gets its limit of 350.
const QString kDeepFile = QStringLiteral("moduli/obracun-zarada-i-doprinosa-po-radniku/"
                                         "izvestaji-za-poresku-upravu-po-mesecima/mart.txt");
const QByteArray kDeepContent = "deep file of the package\n";
const QByteArray kDeepPackage = test::makeZip({{QStringLiteral("Castell.exe"), "MZ demo"},
                                               {QStringLiteral("config/app.ini"), "[app]\n"},
                                               {kDeepFile, kDeepContent}},
                                              false);
// The same with one more entry after the deep ones whose stored bytes no longer match its CRC: the
// unpacking fails after the deep folders and files are made.
const QByteArray kDeepBroken = [] {
    QByteArray zip = test::makeZip({{QStringLiteral("Castell.exe"), "MZ demo"},
                                    {QStringLiteral("config/app.ini"), "[app]\n"},
                                    {kDeepFile, kDeepContent},
                                    {QStringLiteral("zzz-last.txt"), "the last entry, damaged"}},
                                   false);
    // One letter of the last entry's content changes and the length stays, so the offsets in the
    // archive still hold and the check of that entry's CRC is what fails. The text has to lie
    // uncompressed in the archive: otherwise indexOf would give -1, which is no valid index.
    zip[zip.indexOf("damaged")] = 'D';
    return zip;
}();

// A depot list that names the package with a digest it does not have.
QByteArray wrongList() {
    // A digest, two spaces and the depot path, as sha256sum writes its lines. The server counts
    // this body too, so the mismatch row of badLine adds its length to the bytes it expects.
    return sha256("other") + "  install/ESIRVela/castell8.zip\n";
}

// Short pauses and a short stall limit, so that a bad line costs the tests little time.
const TransferPolicy kQuickRetries{3, 20, 300};
const QString kZipPath = QStringLiteral("/install/ESIRVela/castell8.zip");

// The words that JobRun writes into its trace and that the tables expect there. The switch has no
// default, so a compiler can point out a stage added later; the "?" after it is for a value
// outside the enum.
const char *stageName(JobProgress::Stage stage) {
    switch (stage) {
    case JobProgress::Stage::Downloading:
        return "downloading";
    case JobProgress::Stage::Verifying:
        return "verifying";
    case JobProgress::Stage::Unpacking:
        return "unpacking";
    }
    return "?";
}

} // namespace

// Unpacks nothing until it is cancelled, as a long unpacking would; reports progress meanwhile.
class EndlessExtractor : public ArchiveExtractor {
public:
    void extractFrom(const fs::Handle &, qint64, const QString &, const QString &,
                     const std::function<void(const ExtractionProgress &)> &progress,
                     const std::atomic<bool> *cancel, const Digest &) override {
        // The flag is looked at about every 10 ms, well inside the second that plan() allows
        // between cancel() and the end of the job. Without a flag to look at, the loop would not
        // end.
        for (qint64 beat = 0; !(cancel && *cancel); ++beat) {
            if (progress)
                progress({beat, 1000000, beat, 1000000});
            QThread::msleep(10);
        }
        // Leaving by this exception, not by returning, is what tells a cancelled unpacking from a
        // finished one; plan() expects the outcome Cancelled for it, with no failed step.
        throw Cancelled();
    }
};

// The ZIP extractor, noting which archive it was given (as the user knows it) and what it held.
class RecordingExtractor : public ArchiveExtractor {
public:
    // The list belongs to the test and has to outlive the job. The extractor adds to it while the
    // job runs, so the tests read it after wait() has returned.
    explicit RecordingExtractor(QList<QPair<QString, QByteArray>> *seen) : m_seen(seen) {}
    void extractFrom(const fs::Handle &archive, qint64 size, const QString &folder, const QString &display,
                     const std::function<void(const ExtractionProgress &)> &progress,
                     const std::atomic<bool> *cancel, const Digest &expected) override {
        // The whole archive is read through the handle the job holds, not through its path. A
        // short read leaves an empty entry in the list, which then fails the comparison with the
        // expected file in the test.
        QByteArray bytes(size, '\0');
        fs::Status status;
        if (fs::readAt(archive, bytes.data(), size, 0, &status) != size)
            bytes.clear();
        m_seen->append({display, bytes});
        // The real extractor does the work afterwards with the same arguments, so the job's
        // result, progress and files on disk are those of an ordinary unpacking.
        createZipExtractor(1)->extractFrom(archive, size, folder, display, progress, cancel, expected);
    }

private:
    QList<QPair<QString, QByteArray>> *m_seen;
};

// The depot over HTTP; the probe of an archive's end before its download only where a test asks for
// it, as most tests here follow the download itself request by request.
class DepotSource : public HttpSource {
public:
    DepotSource(Downloader &downloader, const QString &baseUrl, bool probes)
        : HttpSource(downloader, baseUrl), m_probes(probes) {}
    // A null answer means there is no probe, and the job goes straight to the download. Tests that
    // count requests rely on this: with the probe on, an untroubled download already takes two
    // requests for the package, as spaceCheck shows.
    ZipProbe *probeZip(const QString &depotPath, const TransferPolicy &policy) override {
        return m_probes ? HttpSource::probeZip(depotPath, policy) : nullptr;
    }

private:
    bool m_probes;
};

// A drive C folder, a depot on the fixture server and a job for the main application's plan, with
// everything it reports written down in order.
struct JobRun {
    // below: drive C as a folder below the temporary one, made here.
    explicit JobRun(const QString &below = QString())
        : root(below.isEmpty() ? drive.path() : drive.filePath(below)), platform(root) {
        // Needed for the deep drive, whose six folders do not exist yet; for the temporary folder
        // itself it changes nothing.
        QDir().mkpath(root);
        // The default depot has the package and no SHA256SUMS. A missing list is no failure: the
        // job then downloads without a digest to compare with, as the "success" row of plan()
        // shows.
        server.setRoute(QStringLiteral("/install/ESIRVela/castell8.zip"), {.body = kPackage});
    }

    // Replaces source and job, so it may be called again once the job before it has ended, as
    // visitReport does. The trace is not cleared and goes on across the runs. plan, folderText,
    // probes and the platform's free space have to be set before the call.
    void start(const QString &baseUrl = QString(),
               std::function<std::unique_ptr<ArchiveExtractor>()> makeExtractor = {},
               TransferPolicy transfers = {}) {
        // Without this, wait() after a second start would return at once with the result of the
        // job before.
        result.reset();
        source = std::make_unique<DepotSource>(*downloader, baseUrl.isEmpty() ? server.baseUrl() : baseUrl,
                                               probes);
        JobEnvironment environment{platform, *source};
        environment.makeExtractor = std::move(makeExtractor);
        environment.transfers = transfers;
        job = std::make_unique<InstallJob>(plan.value_or(planFor(package(PackageId::Castell))), folderText,
                                           environment, nullptr);
        // Progress comes many times per stage, so a stage is written down only when it differs
        // from the last entry: downloading, downloading, unpacking becomes two entries. Where a
        // log line came between, the same stage is written again.
        QObject::connect(job.get(), &InstallJob::progress, [this](const JobProgress &p) {
            const QString step = QString::fromLatin1(stageName(p.stage));
            if (trace.isEmpty() || trace.last() != step)
                trace << step;
            // A QVERIFY in a lambda marks the test as failed but leaves only the lambda; the job
            // runs on. Other plans download other files, so the name is checked for the default
            // plan alone.
            if (p.stage == JobProgress::Stage::Downloading && !plan)
                QVERIFY(p.file == QStringLiteral("c:\\Castell\\Castell\\castell.zip"));
        });
        QObject::connect(job.get(), &InstallJob::downloaded,
                         [this] { trace << QStringLiteral("downloaded"); });
        QObject::connect(job.get(), &InstallJob::logLine, [this](const QString &line) { trace << line; });
        // The trace gets its last entry before the result is set, and wait() looks at the result,
        // so the trace is complete up to "finished" when wait() returns.
        QObject::connect(job.get(), &InstallJob::finished, [this](const JobResult &r) {
            trace << QStringLiteral("finished");
            result = r;
        });
        // Comes after the connections, so that a signal sent from within start() itself is
        // recorded too.
        job->start();
    }
    // Gives false when the time runs out with no result, so callers wrap it in QVERIFY before they
    // read the result.
    bool wait(int ms = 20000) {
        return test::waitUntil([this] { return result.has_value(); }, ms);
    }
    QString c(const QString &tail) const { return root + u'/' + tail; }

    // The order of the members matters. root is computed from drive and platform is built from
    // root, so they are declared in that order; job comes after the source, the downloader, the
    // server and the platform it works with, and is therefore destroyed before them.
    QTemporaryDir drive;
    QString root; // drive C
    test::FakePlatform platform;
    Server server;
    // Held by pointer so that resumeLater can destroy it and make a new one, as a restarted
    // program would have.
    std::unique_ptr<Downloader> downloader = std::make_unique<Downloader>();
    std::unique_ptr<HttpSource> source;
    bool probes = false;
    std::optional<InstallPlan> plan; // the main application's unless set
    QString folderText = QStringLiteral("Castell");
    std::unique_ptr<InstallJob> job;
    QStringList trace;
    std::optional<JobResult> result;
};

// QtTest calls a slot once for each row of the slot with the same name and "_data". The tests make
// a JobRun of their own in each call, so no row sees another's folder, server or requests.
class TestInstallJob : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // One row for each way a job can end. The fault is a plain word that plan() turns into a
    // server route, a file on disk or a cancel; the trace is compared whole, so one stage or line
    // too many fails the row as well.
    void plan_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<Outcome>("outcome");
        QTest::addColumn<Step>("step");
        QTest::addColumn<QString>("message"); // contained in the result's message
        QTest::addColumn<QStringList>("trace");

        const QString log = QStringLiteral("\r\n- Završen je download aplikacije Castell");
        // "verifying" appears only where the list names the file. The damaged deep archive shares
        // this trace with the successes: the download is reported as complete before the unpacking
        // finds the bad entry.
        const QStringList complete{u"downloading"_s, u"downloaded"_s, log, u"unpacking"_s, u"finished"_s};
        const QStringList stopped{u"downloading"_s, u"finished"_s};
        // The list is asked for before the package. A job that ends at the list has therefore
        // reported no stage at all, and its trace is just "finished".
        const QStringList early{u"finished"_s};
        QTest::newRow("success") << u"none"_s << Outcome::Succeeded << Step::None << QString() << complete;
        QTest::newRow("listed and matching")
            << u"listed"_s << Outcome::Succeeded << Step::None << QString()
            << QStringList{u"downloading"_s, u"verifying"_s, u"downloaded"_s, log,
                           u"unpacking"_s,   u"finished"_s};
        QTest::newRow("404") << u"404"_s << Outcome::Failed << Step::Download
                             << u"Unexpected response status code: 404"_s << stopped;
        QTest::newRow("500") << u"500"_s << Outcome::Failed << Step::Download
                             << u"Unexpected response status code: 500"_s << stopped;
        QTest::newRow("redirect") << u"302"_s << Outcome::Failed << Step::Download
                                  << u"Unexpected response status code: 302"_s << stopped;
        QTest::newRow("closed mid-body") << u"cut"_s << Outcome::Failed << Step::Download
                                         << u"The connection was closed after"_s << stopped;
        // Nothing listens on the port, so it is the first request, the one for the list, that
        // fails. A list the server merely lacks is accepted; one that cannot be asked for ends the
        // job.
        QTest::newRow("refused") << u"refused"_s << Outcome::Failed << Step::ChecksumList
                                 << u"Connection refused"_s << early;
        // The digest is turned down before a verifying stage or the downloaded signal is reported,
        // so the trace is that of a failed download and only the step tells them apart.
        QTest::newRow("checksum mismatch")
            << u"mismatch"_s << Outcome::Failed << Step::Checksum
            << u"Preuzeta datoteka c:\\Castell\\Castell\\castell.zip nije ispravna"_s << stopped;
        QTest::newRow("damaged archive")
            << u"damaged"_s << Outcome::Failed << Step::Unpack
            << u"Corrupt ZIP file c:\\Castell\\Castell\\castell.zip."_s
            << QStringList{u"downloading"_s, u"downloaded"_s, log, u"unpacking"_s, u"finished"_s};
        QTest::newRow("folder is a file") << u"folder is a file"_s << Outcome::Failed << Step::LocalFile
                                          << u"Unable to create file"_s << stopped;
        QTest::newRow("cancel while the list stalls")
            << u"list stalls"_s << Outcome::Cancelled << Step::None << QString() << early;
        QTest::newRow("cancel while the package stalls")
            << u"package stalls"_s << Outcome::Cancelled << Step::None << QString() << stopped;
        QTest::newRow("cancel while unpacking")
            << u"unpacking"_s << Outcome::Cancelled << Step::None << QString()
            << QStringList{u"downloading"_s, u"downloaded"_s, log, u"unpacking"_s, u"finished"_s};
        QTest::newRow("deep drive: past MAX_PATH throughout")
            << u"deep"_s << Outcome::Succeeded << Step::None << QString() << complete;
        QTest::newRow("deep drive: damaged entry after the deep files, nothing left")
            << u"deep, damaged"_s << Outcome::Failed << Step::Unpack
            << u"Invalid CRC checksum while unzipping zzz-last.txt."_s << complete;
    }

    // Puts an older installation in place, prepares the fault, starts the job and cancels it where
    // the row asks for that. Then it compares the result and the trace, and last the disk: new
    // content after a success, the old content after a failure.
    void plan() {
        QFETCH(QString, fault);
        QFETCH(Outcome, outcome);
        QFETCH(Step, step);
        QFETCH(QString, message);
        QFETCH(QStringList, trace);

        const bool deep = fault.startsWith(QLatin1String("deep"));
        JobRun run(deep ? kDeepDrive : QString());
        const QString deepFile = run.c(u"Castell/Castell/"_s + kDeepFile);
        if (deep)
            QVERIFY2(run.root.size() > 260 && deepFile.size() > 350, qPrintable(deepFile));
        const QString zip = QStringLiteral("/install/ESIRVela/castell8.zip");
        const QString local = run.c(QStringLiteral("Castell/Castell/castell.zip"));
        QVERIFY(test::writeFile(run.c(QStringLiteral("Castell/Castell/config/app.ini")), "kept"));
        QVERIFY(test::writeFile(local, "earlier good copy"));
        QString baseUrl;
        // Faults that begin with a digit are HTTP statuses to answer with. front() needs a text
        // that is not empty, which holds for every row of the table.
        if (fault.front().isDigit()) {
            run.server.forceStatus(zip, fault.toInt());
        } else if (fault == QLatin1String("cut")) {
            run.server.setRoute(zip, {.body = kPackage, .mode = Server::Mode::CutAfter, .cutAfter = 40});
        } else if (fault == QLatin1String("refused")) {
            baseUrl = QStringLiteral("http://127.0.0.1:%1/").arg(Server::unusedPort());
        } else if (fault == QLatin1String("listed") || fault == QLatin1String("mismatch")) {
            const QByteArray digest = fault == QLatin1String("listed") ? sha256(kPackage) : sha256("other");
            run.server.setRoute(QStringLiteral("/install/SHA256SUMS"),
                                {.body = digest + "  install/ESIRVela/castell8.zip\n"});
        } else if (deep) {
            run.server.setRoute(
                zip, {.body = fault.endsWith(QLatin1String("damaged")) ? kDeepBroken : kDeepPackage});
        } else if (fault == QLatin1String("damaged")) {
            run.server.setRoute(zip, {.body = "<html>not a zip</html>"});
        } else if (fault == QLatin1String("folder is a file")) {
            // The seeded folder has to go first, as a file cannot take the name of a folder that
            // exists. The checks of the seeded files are left out for this fault further down.
            QVERIFY(QDir(run.c(QStringLiteral("Castell/Castell"))).removeRecursively());
            QVERIFY(
                test::writeFile(run.c(QStringLiteral("Castell/Castell")), "a file where the folder belongs"));
        } else if (fault.endsWith(QLatin1String("stalls"))) {
            const QString path =
                fault.startsWith(QLatin1String("list")) ? QStringLiteral("/install/SHA256SUMS") : zip;
            // The server sends 1000 of the 100000 bytes and then falls silent, so the request is
            // still open when cancel() comes.
            run.server.setRoute(
                path, {.body = QByteArray(100000, 'x'), .mode = Server::Mode::Stall, .cutAfter = 1000});
        }
        // Taken after the fault is prepared and before the job starts, so that whatever is new
        // afterwards is the job's doing.
        const QStringList before = treeOf(run.root);

        if (fault == QLatin1String("unpacking"))
            run.start(baseUrl, [] { return std::make_unique<EndlessExtractor>(); });
        else
            run.start(baseUrl);
        QElapsedTimer clock;
        if (fault == QLatin1String("unpacking")) {
            // Cancelled any earlier, the job would end in the download and the row would show
            // nothing about unpacking. The pause after it lets the endless extractor get into its
            // loop.
            QVERIFY(test::waitUntil([&] { return run.trace.contains(u"unpacking"_s); }));
            QTest::qWait(100);
            clock.start();
            run.job->cancel();
        } else if (outcome == Outcome::Cancelled) {
            const QByteArray path =
                fault.startsWith(QLatin1String("list")) ? "/install/SHA256SUMS" : zip.toUtf8();
            // The stalled request has to be the newest one. For the package this means waiting
            // past the list, which is asked for first and answered at once.
            QVERIFY(test::waitUntil([&] {
                const auto requests = run.server.requests();
                return !requests.isEmpty() && requests.last().path == path;
            }));
            QTest::qWait(100);
            clock.start();
            run.job->cancel();
            // A second cancel must change nothing: the trace compared below still has a single
            // "finished".
            run.job->cancel();
        }
        QVERIFY(run.wait());
        if (outcome == Outcome::Cancelled)
            QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));

        QCOMPARE(run.result->outcome, outcome);
        QCOMPARE(run.result->step, step);
        QVERIFY2(run.result->message.contains(message), qPrintable(run.result->message));
        QCOMPARE(run.trace, trace);
        // The result arrives while the job object still exists, so its state can be asked for and
        // must already say that it has ended.
        QVERIFY(!run.job->isRunning());

        if (outcome == Outcome::Succeeded) {
            QCOMPARE(test::readFile(run.c(QStringLiteral("Castell/Castell/config/app.ini"))),
                     QByteArray("[app]\n"));
            // The archive is deleted once it is unpacked, and so the earlier copy at the same path
            // is gone too.
            QVERIFY(!QFile::exists(local));
            QCOMPARE(run.result->files.size(), 1);
            if (deep) {
                QCOMPARE(test::readFile(deepFile), kDeepContent);
                QCOMPARE(run.result->files.first().digest, test::sha256Digest(kDeepPackage));
                return;
            }
            QCOMPARE(run.result->files.first().digest, test::sha256Digest(kPackage));
            QCOMPARE(run.result->files.first().listed, fault == QLatin1String("listed"));
            return;
        }
        // A job that did not succeed leaves what was there, and nothing new but its folders and the
        // visit report's record.
        if (fault != QLatin1String("folder is a file")) {
            QCOMPARE(test::readFile(run.c(QStringLiteral("Castell/Castell/config/app.ini"))),
                     QByteArray("kept"));
            // What lies at the archive's path depends on how far the job got. A download that
            // failed leaves the earlier copy, as it is replaced only by a complete file; when the
            // unpacking failed or was cancelled, the new archive is there, damaged or not.
            const QByteArray archive =
                fault == QLatin1String("damaged")         ? QByteArray("<html>not a zip</html>")
                : fault == QLatin1String("unpacking")     ? kPackage
                : fault == QLatin1String("deep, damaged") ? kDeepBroken
                                                          : QByteArray("earlier good copy");
            QCOMPARE(test::readFile(local), archive);
        }
        // Not even an empty folder of the half-unpacked tree.
        if (deep)
            QCOMPARE(treeOf(run.root), before + QStringList{u"Castell/vela-visit.log"_s});
        // Folders the job made on its way may stay, so an entry passes if it was there before, is
        // a folder or is the visit log.
        for (const QString &entry : treeOf(run.root))
            QVERIFY2(before.contains(entry) || QFileInfo(run.c(entry)).isDir() ||
                         entry == u"Castell/vela-visit.log"_s,
                     qPrintable(entry));
    }

    // One package job through each fault of a bad line: how many requests it takes, what the log
    // says between them, how many bytes cross the line, and that only the whole file is unpacked.
    void badLine_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<Outcome>("outcome");
        QTest::addColumn<int>("attempts");
        QTest::addColumn<QStringList>("retries"); // each retry line's count and reason, "2/3|reason"
        QTest::addColumn<bool>("ranged");         // every request after the first asks for the rest
        QTest::addColumn<qint64>("sent");         // body bytes of the package the server sent; -1: any
        QTest::addColumn<QByteArray>("file");     // what is unpacked

        const qint64 size = kBig.size();
        // The stalling rows stop at half the file. This is a position in the file and not a
        // length: a resumed request that stalls at the same place brings no new byte.
        const qint64 stall = size / 2;
        const QString closed = u"2/3|The connection was closed after"_s;
        const QString silent = u"2/3|No data from 127.0.0.1:"_s;
        const auto ok = Outcome::Succeeded;
        QTest::newRow("slow line") << u"slow"_s << ok << 1 << QStringList() << false << size << kBig;
        QTest::newRow("dropped twice, resumed")
            << u"drops"_s << ok << 3 << QStringList{closed, closed} << true << size << kBig;
        // Every attempt gets further, so none uses up the count.
        const qint64 often = size / 5;
        // Rounded up, since a remainder takes one more request. With 1003 bytes cut at 200 it is
        // (1003 + 199) / 200 = 6 requests and 5 retry lines; more than the three attempts of
        // kQuickRetries, and the job still succeeds.
        const int pieces = int((size + often - 1) / often);
        QStringList closedEach;
        for (int i = 1; i < pieces; ++i)
            closedEach << closed;
        QTest::newRow("keeps dropping, gets there")
            << u"always drops"_s << ok << pieces << closedEach << true << size << kBig;
        QTest::newRow("stalled once, resumed")
            << u"stall"_s << ok << 2 << QStringList{silent} << true << size << kBig;
        // The first half came from the old version and is thrown away; the new version is then
        // sent whole. The bytes on the line are therefore half of kBig and all of kBig2.
        QTest::newRow("changed between attempts")
            << u"changed"_s << ok << 2 << QStringList{silent} << true << stall + kBig2.size() << kBig2;
        QTest::newRow("no range support")
            << u"no ranges"_s << ok << 2 << QStringList{silent} << true << stall + size << kBig;
        // Three requests and one retry line: the stalled one, the ranged one whose answer starts
        // 100 bytes off, and one for the whole file, which follows without a pause line of its
        // own.
        QTest::newRow("a range that does not continue the file")
            << u"shifted"_s << ok << 3 << QStringList{silent} << true << qint64(-1) << kBig;
        // Without an etag there is nothing to prove that the rest belongs to the same file, so the
        // second request carries neither Range nor If-Range and the first half is sent twice.
        QTest::newRow("no validator: again from the start")
            << u"no etag"_s << ok << 2 << QStringList{silent} << false << stall + size << kBig;
        // The second and third requests stall where the first did and bring nothing, so the count
        // goes from 2/3 to 3/3 and then the job fails. The bytes sent stay at the first half, and
        // they stay on disk for the next job.
        QTest::newRow("stuck at the same byte")
            << u"same byte"_s << Outcome::Failed << 3 << QStringList{silent, u"3/3|No data from 127.0.0.1:"_s}
            << true << stall << QByteArray();
        QTest::newRow("server error, retried") << u"503"_s << Outcome::Failed << 3
                                               << QStringList{u"2/3|Unexpected response status code: 503"_s,
                                                              u"3/3|Unexpected response status code: 503"_s}
                                               << false << qint64(0) << QByteArray();
        QTest::newRow("not found, not retried")
            << u"404"_s << Outcome::Failed << 1 << QStringList() << false << qint64(0) << QByteArray();
        // The drops are retried and the file arrives whole. The wrong digest afterwards is final:
        // no fourth request, and no partial file to go on from.
        QTest::newRow("checksum mismatch, not retried")
            << u"mismatch"_s << Outcome::Failed << 3 << QStringList{closed, closed} << true
            << size + wrongList().size() << QByteArray();
    }

    void badLine() {
        QFETCH(QString, fault);
        QFETCH(Outcome, outcome);
        QFETCH(int, attempts);
        QFETCH(QStringList, retries);
        QFETCH(bool, ranged);
        QFETCH(qint64, sent);
        QFETCH(QByteArray, file);

        JobRun run;
        const qint64 size = kBig.size();
        Server::Response route{.body = kBig, .etag = "v1"};
        if (fault == QLatin1String("slow")) {
            route.rate = 4 * 1024 * 1024;
        } else if (fault == QLatin1String("drops") || fault == QLatin1String("mismatch")) {
            // The added byte keeps it at three requests whatever the remainder. A file of 301
            // bytes cut at 100 would need four (100, 100, 100, 1); cut at 101 it needs three (101,
            // 101, 99).
            route.dropAfter = size / 3 + 1;
        } else if (fault == QLatin1String("always drops")) {
            route.dropAfter = size / 5;
        } else if (fault == QLatin1String("503") || fault == QLatin1String("404")) {
            run.server.forceStatus(kZipPath, fault.toInt());
        } else {
            route.stalls = fault == QLatin1String("same byte") ? 3 : 1;
            route.stallAt = size / 2;
            if (fault == QLatin1String("changed")) {
                route.laterBody = kBig2;
                route.laterEtag = "v2";
            } else if (fault == QLatin1String("no ranges")) {
                route.ranges = false;
            } else if (fault == QLatin1String("no etag")) {
                route.etag.clear();
            } else if (fault == QLatin1String("shifted")) {
                route.rangeShift = 100;
            }
        }
        // A status forced above still holds after the route is set: the 503 and 404 rows count on
        // that.
        run.server.setRoute(kZipPath, route);
        if (fault == QLatin1String("mismatch"))
            run.server.setRoute(u"/install/SHA256SUMS"_s, {.body = wrongList()});

        QList<QPair<QString, QByteArray>> unpacked;
        run.start(
            {}, [&] { return std::make_unique<RecordingExtractor>(&unpacked); }, kQuickRetries);
        QVERIFY(run.wait());
        QCOMPARE(run.result->outcome, outcome);

        // The server also saw the request for SHA256SUMS, which is not an attempt at the package.
        QList<test::HttpFixtureServer::Request> requests;
        for (const auto &request : run.server.requests())
            if (request.path == kZipPath.toUtf8())
                requests << request;
        QCOMPARE(requests.size(), attempts);
        // After a 206 that does not continue the file, the whole file is asked for, at once.
        const qsizetype rangedUpTo = fault == QLatin1String("shifted") ? 2 : requests.size();
        for (qsizetype i = 1; i < requests.size(); ++i) {
            // If-Range goes with Range: the server then sends the rest only if its file still has
            // that etag, and the whole file otherwise. So "changed" needs no further request to
            // start over.
            QCOMPARE(requests[i].hasHeader("Range"), ranged && i < rangedUpTo);
            QCOMPARE(requests[i].header("If-Range"),
                     ranged && i < rangedUpTo ? QByteArray("\"v1\"") : QByteArray());
        }
        // The count covers all paths, the list included. It shows that a resumed download sends no
        // byte twice: three pieces of a dropped file add up to exactly its size.
        if (sent >= 0) // -1: what an aborted response had sent by then varies
            QCOMPARE(run.server.bodyBytesSent(), sent);

        QStringList retryLines;
        for (const QString &line : run.trace)
            if (line.startsWith(u"\r\n- Ponovni pokušaj"_s))
                retryLines << line;
        QCOMPARE(retryLines.size(), retries.size());
        for (qsizetype i = 0; i < retries.size(); ++i) {
            const QString head = u"\r\n- Ponovni pokušaj %1: c:\\Castell\\Castell\\castell.zip — "_s.arg(
                retries[i].section(u'|', 0, 0));
            QVERIFY2(retryLines[i].startsWith(head) && retryLines[i].contains(retries[i].section(u'|', 1)),
                     qPrintable(retryLines[i]));
        }

        const QString local = run.c(u"Castell/Castell/castell.zip"_s);
        if (outcome == Outcome::Succeeded) {
            // Asking again for the whole file after a foreign 206 is the same attempt.
            QCOMPARE(run.result->files.first().attempts,
                     fault == QLatin1String("shifted") ? attempts - 1 : attempts);
            QCOMPARE(unpacked.size(), 1);
            QCOMPARE(unpacked.first().first, u"c:\\Castell\\Castell\\castell.zip"_s);
            // Compared with == inside QVERIFY, so a mismatch reports the expression and does not
            // print some 300000 bytes.
            QVERIFY(unpacked.first().second == file);
            QVERIFY(test::readFile(run.c(u"Castell/Castell/Castell.exe"_s)) ==
                    (file == kBig ? kProgram : kProgram2));
        } else {
            QVERIFY(unpacked.isEmpty());
            QVERIFY(!QFile::exists(local));
        }
        // A partial file stays only where the next click can go on from it.
        const bool kept = fault == QLatin1String("same byte");
        // The partial file and its note have to go together: without the note the bytes could not
        // be matched with the server's file, and a note alone says nothing. After a success, a 503
        // or a wrong digest neither remains.
        QCOMPARE(QFile::exists(partialFileFor(local)), kept);
        QCOMPARE(QFile::exists(partialNoteFor(local)), kept);
        if (kept)
            QVERIFY(test::readFile(partialFileFor(local)) == kBig.left(sent));
    }

    // A partial file from before (a failed job, a cancelled one, a killed process) is continued by
    // the next job when its note still matches the server's file, and replaced when it does not.
    void resumeLater_data() {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("meanwhile");
        QTest::addColumn<bool>("resumes");
        QTest::addColumn<QByteArray>("file");

        QTest::newRow("after a failed job") << u"failed"_s << QString() << true << kBig;
        QTest::newRow("after a cancelled job") << u"cancelled"_s << QString() << true << kBig;
        QTest::newRow("after a killed process") << u"killed"_s << QString() << true << kBig;
        QTest::newRow("file changed on the server") << u"failed"_s << u"changed"_s << false << kBig2;
        // The bytes are all there, but without the note nothing tells which version they belong
        // to. The job asks for the whole file with no Range at all.
        QTest::newRow("note lost") << u"killed"_s << u"no note"_s << false << kBig;
        // A partial file longer than the package cannot be the start of it, though its note still
        // matches. It is dropped and the package is fetched from the beginning.
        QTest::newRow("partial longer than the file") << u"failed"_s << u"grown"_s << false << kBig;
    }

    // Two jobs one after the other on the same drive. The first is stopped at half the file in the
    // way the row says, then the partial file, its note or the server's file is altered, and the
    // second job shows what it made of them.
    void resumeLater() {
        QFETCH(QString, before);
        QFETCH(QString, meanwhile);
        QFETCH(bool, resumes);
        QFETCH(QByteArray, file);

        JobRun run;
        const QString local = run.c(u"Castell/Castell/castell.zip"_s);
        const qint64 stallAt = kBig.size() / 2;
        run.server.setRoute(kZipPath, {.body = kBig, .etag = "v1", .stalls = 1, .stallAt = stallAt});
        // Only the stall ends the first job, not the stall limit.
        TransferPolicy once{1, 20, before == QLatin1String("failed") ? 300 : 0};
        // A single attempt, so the stall is not retried within the first job. In the cancelled and
        // killed rows the stall limit is 0 and the request stays open until the test ends it
        // itself.
        run.start({}, {}, once);
        // Waits for the size on disk, not for the bytes sent: the cancelled and killed rows must
        // find exactly half the file written.
        QVERIFY(test::waitUntil([&] { return QFileInfo(partialFileFor(local)).size() == stallAt; }));
        QByteArray leftPart, leftNote;
        if (before == QLatin1String("failed")) {
            QVERIFY(run.wait());
            QCOMPARE(run.result->outcome, Outcome::Failed);
        } else if (before == QLatin1String("cancelled")) {
            run.job->cancel();
            QVERIFY(run.wait());
            QCOMPARE(run.result->outcome, Outcome::Cancelled);
        } else {
            // What a killed process leaves: the bytes written so far and the note.
            leftPart = test::readFile(partialFileFor(local));
            // Bytes and note are read before the job is destroyed and written back afterwards,
            // because the orderly end of the objects may treat the files differently than a kill,
            // which gives nobody a chance to tidy up.
            leftNote = test::readFile(partialNoteFor(local));
            // Destroyed in the order of use: the job works with the source, and the source with
            // the downloader.
            run.job.reset();
            run.source.reset();
            run.downloader.reset();
            QVERIFY(test::writeFile(partialFileFor(local), leftPart));
            QVERIFY(test::writeFile(partialNoteFor(local), leftNote));
            run.downloader = std::make_unique<Downloader>();
        }
        QCOMPARE(QFileInfo(partialFileFor(local)).size(), stallAt);
        QVERIFY(!QFile::exists(local));

        Server::Response route{.body = kBig, .etag = "v1"};
        if (meanwhile == QLatin1String("changed"))
            route = {.body = kBig2, .etag = "v2"};
        else if (meanwhile == QLatin1String("no note"))
            QVERIFY(QFile::remove(partialNoteFor(local)));
        else if (meanwhile == QLatin1String("grown"))
            QVERIFY(test::writeFile(partialFileFor(local), kBig + "more"));
        run.server.setRoute(kZipPath, route);
        // This starts the byte count over as well: the comparison further down expects the second
        // job's bytes alone, without the half the first one was sent.
        run.server.clearRequests();

        QList<QPair<QString, QByteArray>> unpacked;
        run.start(
            {}, [&] { return std::make_unique<RecordingExtractor>(&unpacked); }, kQuickRetries);
        QVERIFY(run.wait());
        QCOMPARE(run.result->outcome, Outcome::Succeeded);
        const auto requests = run.server.requests();
        QCOMPARE(requests.last().path, kZipPath.toUtf8());
        // The changed file is asked for from where the old one stopped; the server sends it whole.
        const bool asks = resumes || meanwhile == QLatin1String("changed");
        // The changed file is asked for with a Range too, since the job learns of the change only
        // from the answer. With 1000 bytes on disk the header would read "bytes=1000-", open at
        // the end.
        QCOMPARE(requests.last().header("Range"),
                 asks ? "bytes=" + QByteArray::number(stallAt) + '-' : QByteArray());
        // What counts is what was really reused. The changed file was asked for from the middle
        // but arrived whole, so it is reported as resumed from 0.
        QCOMPARE(run.result->files.first().resumedFrom, resumes ? stallAt : 0);
        QCOMPARE(run.server.bodyBytesSent(), resumes ? kBig.size() - stallAt : file.size());
        QCOMPARE(unpacked.size(), 1);
        QVERIFY(unpacked.first().second == file);
        QVERIFY(!QFile::exists(partialFileFor(local)));
        QVERIFY(!QFile::exists(partialNoteFor(local)));
    }

    // The free space of the install root's drive is weighed before a byte of the package is written:
    // against the download and what the archive's end says it unpacks to, before the download is asked
    // for; where the server gives no such end, against what the download announces. A resumed file
    // needs room only for its rest.
    void spaceCheck_data() {
        QTest::addColumn<QString>("server"); // "ranges", "no ranges", "silent end"
        QTest::addColumn<bool>("resumed");
        QTest::addColumn<qint64>("spare"); // free bytes beyond what is needed; negative: short
        // The rows lie on both sides of the limit: a spare of 0 leaves exactly the bytes needed
        // and must pass, and -1 is one byte short and must be turned down.
        QTest::newRow("download and unpacking, just enough") << u"ranges"_s << false << qint64(0);
        QTest::newRow("one byte short: refused before the download") << u"ranges"_s << false << qint64(-1);
        QTest::newRow("resumed, room for the rest and the unpacking") << u"ranges"_s << true << qint64(0);
        QTest::newRow("resumed, short") << u"ranges"_s << true << qint64(-1);
        QTest::newRow("no ranges: the download alone, just enough") << u"no ranges"_s << false << qint64(0);
        QTest::newRow("no ranges: one byte short") << u"no ranges"_s << false << qint64(-1);
        QTest::newRow("end of the file silent: the download alone") << u"silent end"_s << false << qint64(0);
    }

    void spaceCheck() {
        QFETCH(QString, server);
        QFETCH(bool, resumed);
        QFETCH(qint64, spare);
        JobRun run;
        const QString local = run.c(u"Castell/Castell/castell.zip"_s);
        const qint64 half = kBig.size() / 2;
        if (resumed) {
            run.server.setRoute(kZipPath, {.body = kBig, .etag = "v1", .stalls = 1, .stallAt = half});
            // One attempt with a stall limit of 200 leaves half the package on disk with its note.
            // The probe is still off and the free space has not been narrowed yet.
            run.start({}, {}, {1, 20, 200});
            QVERIFY(run.wait());
            QCOMPARE(QFileInfo(partialFileFor(local)).size(), half);
        }
        Server::Response route{.body = kBig, .etag = "v1", .ranges = server != u"no ranges"_s};
        if (server == u"silent end"_s) {
            route.stalls = 1;
            // The single stall is used up by the request for the archive's end, which stops 1000
            // bytes before the last one. The download after it runs through, and the job has to do
            // without the unpacked size.
            route.stallAt = kBig.size() - 1000;
        }
        run.server.setRoute(kZipPath, route);
        run.server.clearRequests();
        QVERIFY(test::writeFile(local, "earlier good copy"));
        QStringList before = treeOf(run.root);
        // The record of the second job will be in the tree as well. Left in, the entry would be
        // expected twice in the resumed row.
        before.removeAll(u"Castell/vela-visit.log"_s); // the first job's record
        // The 6 is the length of "[app]\n" in config/app.ini. Where the server gives no usable
        // end, the job cannot know the unpacked size, and nothing is added for it.
        const qint64 unpacked = server == u"ranges"_s ? kProgram.size() + 6 : 0;
        // For a resumed file only the half still to come counts, as the other half already takes
        // up its room on the drive. The unpacked size is added in full in both cases.
        const qint64 needed = kBig.size() - (resumed ? half : 0) + unpacked;
        run.platform.freeBytes = needed + spare;
        run.probes = true;
        run.start({}, {}, kQuickRetries);
        QVERIFY(run.wait());
        QList<Server::Request> requests;
        for (const Server::Request &request : run.server.requests())
            if (request.path == kZipPath.toUtf8())
                requests << request;
        QVERIFY(!requests.isEmpty());
        // A range with no start asks for the last bytes of the file, where a ZIP keeps its
        // directory of entries. It is the first request for the package, so the room can be
        // weighed before any download.
        QCOMPARE(requests.first().header("Range"), "bytes=-" + QByteArray::number(kZipTailBytes));
        if (spare >= 0) {
            QCOMPARE(run.result->outcome, Outcome::Succeeded);
            QCOMPARE(requests.size(), 2);
            QCOMPARE(test::readFile(run.c(u"Castell/Castell/Castell.exe"_s)), kProgram);
            return;
        }
        QCOMPARE(run.result->step, Step::Space);
        // Both numbers are in the message, with a comma for decimals and a point for thousands.
        // The free space is needed - 1 because the rows that get here are one byte short.
        QCOMPARE(run.result->message,
                 u"Na disku C: nema dovoljno mesta za c:\\Castell\\Castell\\castell.zip: potrebno je %1, a "
                 u"slobodno je %2. Oslobodite prostor pa kliknite ponovo."_s.arg(
                     FormatByteSize(needed, u',', u'.'), FormatByteSize(needed - 1, u',', u'.')));
        // Asked for the install root, a folder, and not for the archive, which may not exist yet.
        QCOMPARE(run.platform.freeSpaceAsked.last(), run.c(u"Castell"_s));
        // With the archive's end at hand the download is never asked for; without it the download's
        // answer is turned down before its body. Not retried, nothing written: the old copy stays, a
        // partial stays as it was.
        QCOMPARE(requests.size(), unpacked > 0 ? 1 : 2);
        QCOMPARE(run.server.requests().last().path, kZipPath.toUtf8());
        QCOMPARE(run.result->files.size(), 0);
        QCOMPARE(test::readFile(local), QByteArray("earlier good copy"));
        QCOMPARE(treeOf(run.root), before + QStringList{u"Castell/vela-visit.log"_s});
        if (resumed)
            QCOMPARE(QFileInfo(partialFileFor(local)).size(), half);
    }

    // Sizes from outside add up without wrapping: a "#size" near the largest number, for the file
    // after the archive, makes the need larger than any drive, never negative.
    void hugeListedSizeIsNoRoom() {
        JobRun run;
        const FoldersAndImages &images = foldersAndImages();
        const QByteArray anyDesk = "MZ any";
        const QByteArray imagesZip = test::makeZip({{u"a.png"_s, "png"}});
        run.server.setRoute(u"/"_s + QString::fromUtf16(images.imagesUrlPath), {.body = imagesZip});
        run.server.setRoute(u"/"_s + QString::fromUtf16(images.anyDeskUrlPath), {.body = anyDesk});
        // Ten below the largest value, so adding any more than 10 bytes for the images archive
        // would pass the end of qint64. A plain sum would wrap to a negative need, and a negative
        // need fits on every drive.
        const qint64 huge = std::numeric_limits<qint64>::max() - 10;
        const QByteArray imagesPath = QString::fromUtf16(images.imagesUrlPath).toUtf8();
        const QByteArray anyDeskPath = QString::fromUtf16(images.anyDeskUrlPath).toUtf8();
        // The two digest lines come first and are right, so the job gets past the list. The size
        // stands on a line of its own, "#size", the number and the path, and concerns the second
        // file.
        run.server.setRoute(u"/install/SHA256SUMS"_s,
                            {.body = sha256(imagesZip) + "  " + imagesPath + '\n' + sha256(anyDesk) + "  " +
                                     anyDeskPath + "\n#size " + QByteArray::number(huge) + ' ' + anyDeskPath +
                                     '\n'});
        run.plan = foldersAndImagesPlan();
        run.start();
        QVERIFY(run.wait());
        QCOMPARE(run.result->step, Step::Space);
        QVERIFY2(run.result->message.startsWith(u"Na disku C: nema dovoljno mesta za "_s),
                 qPrintable(run.result->message));
        // The need stops at the largest number: the message names exactly that, not a wrapped or
        // negative one.
        QVERIFY2(run.result->message.contains(u"potrebno je %1, a slobodno je %2."_s.arg(
                     FormatByteSize(std::numeric_limits<qint64>::max(), u',', u'.'),
                     FormatByteSize(run.platform.freeBytes, u',', u'.'))),
                 qPrintable(run.result->message));
        // The file with the huge size is checked together with the archive before it, so it is not
        // downloaded either.
        QVERIFY(!QFile::exists(run.c(u"Castell/tools/AnyDesk.exe"_s)));
    }

    // An empty folder text puts the applications into the root of drive C, where other software keeps
    // folders of its own: a "tools" folder there is not the tool's to move, whoever may change it. The
    // installers go into the tool's own folder, and so does the visit log; the log pane says where.
    void rootOfTheDrive_data() {
        QTest::addColumn<ToolId>("tool");
        QTest::newRow("an installer") << ToolId::AnyDesk;
        QTest::newRow("the fonts, unpacked in the installers' folder") << ToolId::Fonts;
    }

    void rootOfTheDrive() {
        QFETCH(ToolId, tool);
        JobRun run;
        const ToolEntry &entry = toolEntry(tool);
        const QByteArray body = tool == ToolId::Fonts ? test::makeZip({{u"Plex.ttf"_s, "font"}}) : "MZ any";
        run.server.setRoute(u"/"_s + QString::fromUtf16(entry.urlPath), {.body = body});
        const QString foreign = run.c(u"tools"_s);
        QVERIFY(test::writeFile(foreign + u"/theirs.dll"_s, "another program's"));
        // Rights for everybody would be a reason to move a folder of the tool's own aside. Here
        // the folder belongs to other software and has to stay where it is, with these rights.
        QVERIFY(QFile::setPermissions(foreign, QFileDevice::Permissions(0x7777)));
        run.folderText = QString();
        run.plan = planFor(entry);
        run.start();
        QVERIFY(run.wait());
        QVERIFY2(run.result->ok(), qPrintable(run.result->message));
        QCOMPARE(treeOf(foreign), QStringList{u"theirs.dll"_s});
        // The pattern would also match a copy renamed with an ending after "tools". One name in
        // the answer means that nothing was moved aside.
        QCOMPARE(QDir(run.root).entryList({u"tools*"_s}, QDir::Dirs), QStringList{u"tools"_s});
        const QString own = run.c(u"ProgramData/VelaInstall"_s);
        if (tool == ToolId::Fonts)
            QCOMPARE(test::readFile(own + u"/tools/fonts/Plex.ttf"_s), QByteArray("font"));
        else
            QCOMPARE(test::readFile(own + u"/tools/AnyDesk.exe"_s), body);
        QVERIFY(QFile::exists(own + u"/vela-visit.log"_s));
        QVERIFY(!QFile::exists(run.c(u"vela-visit.log"_s)));
        QVERIFY2(run.trace.contains(u"\r\n- Naziv foldera je prazan, pa aplikacije idu direktno u C:\\. "
                                    u"Instalacije se preuzimaju u C:\\ProgramData\\VelaInstall\\tools\\, "
                                    u"a zapis posete i dnevnici instalacija čuvaju se u "
                                    u"C:\\ProgramData\\VelaInstall\\."_s),
                 qPrintable(run.trace.join(u'|')));
    }

    // The list's "#size" is signed, the depot's answer on the archive's end is not: an end of another
    // length is set aside with a line, and the room is weighed against what the download announces.
    void endAgainstListedSize() {
        // The list says 1000 bytes more than the archive has, and the server's answer on the
        // archive's end gives the true length. The two disagree, so the unpacked size read from
        // that end must not count.
        JobRun run;
        run.server.setRoute(kZipPath, {.body = kBig, .etag = "v1"});
        run.server.setRoute(u"/install/SHA256SUMS"_s,
                            {.body = sha256(kBig) + "  install/ESIRVela/castell8.zip\n#size " +
                                     QByteArray::number(kBig.size() + 1000) +
                                     " install/ESIRVela/castell8.zip\n"});
        // Room for the download, not for the download and its unpacking together.
        run.platform.freeBytes = kBig.size() + 10;
        // With the end counted in, the job would need 300006 bytes more and fail with only 10 to
        // spare. That it succeeds shows the end was set aside.
        run.probes = true;
        run.start();
        QVERIFY(run.wait());
        QVERIFY2(run.result->ok(), qPrintable(run.result->message));
        QVERIFY2(run.trace.contains(
                     u"\r\n- Kraj arhive c:\\Castell\\Castell\\castell.zip na serveru govori o "
                     u"datoteci od %1 bajtova, a spisak datoteka navodi %2: ne uzima se u obzir, "
                     u"prostor se proverava prema veličinama sa spiska i servera."_s.arg(kBig.size())
                         .arg(kBig.size() + 1000)),
                 qPrintable(run.trace.join(u'|')));
        QCOMPARE(test::readFile(run.c(u"Castell/Castell/Castell.exe"_s)), kProgram);
    }

    // Ended while the archive's end is still coming: the job asks for nothing more, and what it
    // started ends with it.
    void endedWhileTheEndIsRead_data() {
        QTest::addColumn<bool>("destroyed"); // else cancelled
        QTest::newRow("cancelled") << false;
        QTest::newRow("destroyed") << true;
    }

    void endedWhileTheEndIsRead() {
        QFETCH(bool, destroyed);
        JobRun run;
        // The stall lies in the last 1000 bytes, so the request for the archive's end hangs and no
        // download has been asked for when the test ends the job.
        run.server.setRoute(kZipPath,
                            {.body = kBig, .etag = "v1", .stalls = 1, .stallAt = kBig.size() - 1000});
        run.probes = true;
        run.start();
        // Counts the requests for the package alone; the comparison gives 0 or 1, which is added
        // up. The list's request would blur the check that nothing follows.
        auto zipRequests = [&run] {
            qsizetype n = 0;
            for (const Server::Request &request : run.server.requests())
                n += request.path == kZipPath.toUtf8();
            return n;
        };
        QVERIFY(test::waitUntil([&] { return zipRequests() == 1; }));
        QTest::qWait(50);
        if (destroyed) {
            run.job.reset();
            // Time for a late request or signal to show itself. A destroyed job reports nothing,
            // so there is no result to wait for.
            QTest::qWait(200);
            QVERIFY(!run.result);
        } else {
            run.job->cancel();
            QVERIFY(run.wait(2000));
            QCOMPARE(run.result->outcome, Outcome::Cancelled);
        }
        // Still the one request for the end: its being cut short must not be taken for a server
        // without such an answer, after which the job would go on to the download.
        QCOMPARE(zipRequests(), 1);
        QVERIFY(!QFile::exists(partialFileFor(run.c(u"Castell/Castell/castell.zip"_s))));
    }

    // Every job adds one record to the visit report in the install root; what was there stays byte
    // for byte, also a record a killed process cut short.
    void visitReport() {
        // Three jobs on one drive write three records after the old text: a success with one
        // dropped connection, a 404, and one cancelled after 1000 bytes. The new part is then
        // compared line by line.
        JobRun run;
        const QString report = run.c(u"Castell/vela-visit.log"_s);
        const QByteArray earlier = "2026-12-01T09:00:00+01:00  uspešno  izvor http://old\n"
                                   "  c:\\Castell\\Castell\\castell.zip  12 B  SHA-256 ab  iz x  pokušaja 1\n"
                                   "2026-12-01T09:05:00+01:00  usp"; // cut short by a kill
        QVERIFY(test::writeFile(report, earlier));
        run.server.setRoute(u"/install/SHA256SUMS"_s,
                            {.body = sha256(kBig) + "  install/ESIRVela/castell8.zip\n"});
        // Just over half, so one drop is enough: two attempts, the second going on from size / 2 +
        // 1, the number the record is expected to name.
        run.server.setRoute(kZipPath, {.body = kBig, .etag = "v1", .dropAfter = kBig.size() / 2 + 1});
        run.start({}, {}, kQuickRetries);
        QVERIFY(run.wait());
        QCOMPARE(run.result->outcome, Outcome::Succeeded);
        run.server.forceStatus(kZipPath, 404);
        run.start({}, {}, kQuickRetries);
        QVERIFY(run.wait());
        // Status 0 lifts the forced 404, so that the third job gets the route set below.
        run.server.forceStatus(kZipPath, 0);
        run.server.setRoute(kZipPath, {.body = kBig, .etag = "v1", .stalls = 1, .stallAt = 1000});
        run.start({}, {}, {});
        QVERIFY(test::waitUntil([&] {
            return QFileInfo(partialFileFor(run.c(u"Castell/Castell/castell.zip"_s))).size() == 1000;
        }));
        run.job->cancel();
        QVERIFY(run.wait());

        const QByteArray bytes = test::readFile(report);
        // The old text ends in the middle of a line. A line break is added to it before the new
        // record, so the cut line stays as it was and does not run into the next one.
        QVERIFY(bytes.startsWith(earlier + '\n'));
        const QString added = QString::fromUtf8(bytes.mid(earlier.size() + 1));
        // Bytes that are not UTF-8 would turn into replacement characters on the way to QString
        // and come back different, so an equal round trip shows that the encoding is right.
        QCOMPARE(added.toUtf8(), bytes.mid(earlier.size() + 1)); // UTF-8 throughout
        const QStringList lines = added.split(u'\n');
        // The record names the source without the slash that ends the base address.
        const QString base = run.server.baseUrl().chopped(1);
        const QString time = u"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)"_s;
        const QStringList patterns{
            time + u"  uspešno  izvor "_s + QRegularExpression::escape(base),
            QRegularExpression::escape(
                u"  c:\\Castell\\Castell\\castell.zip  %1 B  SHA-256 %2  iz "
                u"install/ESIRVela/castell8.zip  pokušaja 2, nastavljeno od %3 B"_s.arg(kBig.size())
                    .arg(QString::fromLatin1(sha256(kBig)))
                    .arg(kBig.size() / 2 + 1)),
            time + QRegularExpression::escape(
                       u"  neuspešno: Server nema ovu datoteku (greška 404: nije "
                       u"pronađena). Proverite adresu servera u podešavanjima ili se "
                       u"javite podršci. — Unexpected response status code: 404  izvor "_s +
                       base),
            QRegularExpression::escape(u"  c:\\Castell\\Castell\\castell.zip  nije preuzeto  pokušaja 1"_s),
            time + QRegularExpression::escape(u"  prekinuto  izvor "_s + base),
            QRegularExpression::escape(
                u"  c:\\Castell\\Castell\\castell.zip  nije preuzeto  pokušaja 1, sačuvano 1000 B za nastavak"_s),
            QString()};
        // Three records of two lines each and the empty text after the last line break make seven.
        // Checked first, so that the loop does not read past the end of either list.
        QCOMPARE(lines.size(), patterns.size());
        for (qsizetype i = 0; i < lines.size(); ++i)
            QVERIFY2(QRegularExpression(u'^' + patterns[i] + u'$').match(lines[i]).hasMatch(),
                     qPrintable(lines[i]));
    }

    // Once ended, a job ignores further cancels; a job destroyed while it runs stops its transfer.
    void destroyedWhileRunning() {
        JobRun run;
        run.server.setRoute(QStringLiteral("/install/ESIRVela/castell8.zip"),
                            {.body = QByteArray(100000, 'x'), .mode = Server::Mode::Stall, .cutAfter = 1000});
        run.start();
        // Two requests are the list and then the package, so the transfer really is under way when
        // the job is destroyed.
        QVERIFY(test::waitUntil(
            [&] { return run.downloader->isRunning() && run.server.requests().size() == 2; }));
        run.job.reset();
        // The server keeps silent with the connection open, so it is the job's destruction that
        // stops the downloader and not the end of the answer.
        QVERIFY(test::waitUntil([&] { return !run.downloader->isRunning(); }, 2000));
        QVERIFY(!run.result);
        // Not even a partial file remains. This route, unlike those of resumeLater, gives no etag
        // to go on by.
        QCOMPARE(treeOf(run.c(QStringLiteral("Castell/Castell"))), QStringList());
    }
};

// The main function with an event loop but no GUI, so the test runs where there is no display. The
// include after it brings in the meta-object code, needed because the Q_OBJECT class is declared
// in a source file.
QTEST_GUILESS_MAIN(TestInstallJob)
#include "tst_installjob.moc"
