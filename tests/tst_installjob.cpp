// The install job without a window: plans against the fixture server, what it reports and what it
// leaves on disk.
#include "support/FakePlatform.h"
#include "support/HttpFixtureServer.h"
#include "support/Wait.h"
#include "support/ZipBuilder.h"

#include "download/ArchiveExtractor.h"
#include "install/FileSource.h"
#include "install/InstallJob.h"
#include "platform/Error.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

using namespace vela;
using Server = test::HttpFixtureServer;
using Outcome = JobResult::Outcome;
using Step = JobResult::Step;
using namespace Qt::StringLiterals;

Q_DECLARE_METATYPE(Outcome)
Q_DECLARE_METATYPE(Step)

namespace {

// Every entry below root, relative, sorted.
QStringList treeOf(const QString &root) {
    QStringList out;
    QDirIterator it(root, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(root).relativeFilePath(it.next());
    out.sort();
    return out;
}

QByteArray sha256(const QByteArray &bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

const QByteArray kPackage = test::makeZip(
    {{QStringLiteral("Castell.exe"), "MZ demo"}, {QStringLiteral("config/app.ini"), "[app]\n"}});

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
    void extractAll(const QString &, const QString &, const QString &,
                    const std::function<void(const ExtractionProgress &)> &progress,
                    const std::atomic<bool> *cancel) override {
        for (qint64 beat = 0; !(cancel && *cancel); ++beat) {
            if (progress)
                progress({beat, 1000000, beat, 1000000});
            QThread::msleep(10);
        }
        throw Cancelled();
    }
};

// A drive C folder, a depot on the fixture server and a job for the main application's plan, with
// everything it reports written down in order.
struct JobRun {
    JobRun() : platform(drive.path()) {
        server.setRoute(QStringLiteral("/install/ESIRVela/castell8.zip"), {.body = kPackage});
    }

    void start(const QString &baseUrl = QString(),
               std::function<std::unique_ptr<ArchiveExtractor>()> makeExtractor = {}) {
        source = std::make_unique<HttpSource>(downloader, baseUrl.isEmpty() ? server.baseUrl() : baseUrl);
        JobEnvironment environment{platform, *source};
        environment.makeExtractor = std::move(makeExtractor);
        job = std::make_unique<InstallJob>(planFor(package(PackageId::Castell)), QStringLiteral("Castell"),
                                           environment, nullptr);
        QObject::connect(job.get(), &InstallJob::progress, [this](const JobProgress &p) {
            const QString step = QString::fromLatin1(stageName(p.stage));
            if (trace.isEmpty() || trace.last() != step)
                trace << step;
            if (p.stage == JobProgress::Stage::Downloading)
                QVERIFY(p.file == QStringLiteral("c:\\Castell\\Castell\\castell.zip"));
        });
        QObject::connect(job.get(), &InstallJob::downloaded,
                         [this] { trace << QStringLiteral("downloaded"); });
        QObject::connect(job.get(), &InstallJob::logLine, [this](const QString &line) { trace << line; });
        QObject::connect(job.get(), &InstallJob::finished, [this](const JobResult &r) {
            trace << QStringLiteral("finished");
            result = r;
        });
        job->start();
    }
    bool wait(int ms = 20000) {
        return test::waitUntil([this] { return result.has_value(); }, ms);
    }
    QString c(const QString &tail) const { return drive.filePath(tail); }

    QTemporaryDir drive;
    test::FakePlatform platform;
    Server server;
    Downloader downloader;
    std::unique_ptr<HttpSource> source;
    std::unique_ptr<InstallJob> job;
    QStringList trace;
    std::optional<JobResult> result;
};

class TestInstallJob : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void plan_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<Outcome>("outcome");
        QTest::addColumn<Step>("step");
        QTest::addColumn<QString>("message"); // contained in the result's message
        QTest::addColumn<QStringList>("trace");

        const QString log = QStringLiteral("\r\n- Završen je download aplikacije Castell");
        const QStringList complete{u"downloading"_s, u"downloaded"_s, log, u"unpacking"_s, u"finished"_s};
        const QStringList stopped{u"downloading"_s, u"finished"_s};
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
        QTest::newRow("refused") << u"refused"_s << Outcome::Failed << Step::ChecksumList
                                 << u"Connection refused"_s << early;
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
    }

    void plan() {
        QFETCH(QString, fault);
        QFETCH(Outcome, outcome);
        QFETCH(Step, step);
        QFETCH(QString, message);
        QFETCH(QStringList, trace);

        JobRun run;
        const QString zip = QStringLiteral("/install/ESIRVela/castell8.zip");
        const QString local = run.c(QStringLiteral("Castell/Castell/castell.zip"));
        QVERIFY(test::writeFile(run.c(QStringLiteral("Castell/Castell/config/app.ini")), "kept"));
        QVERIFY(test::writeFile(local, "earlier good copy"));
        QString baseUrl;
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
        } else if (fault == QLatin1String("damaged")) {
            run.server.setRoute(zip, {.body = "<html>not a zip</html>"});
        } else if (fault == QLatin1String("folder is a file")) {
            QVERIFY(QDir(run.c(QStringLiteral("Castell/Castell"))).removeRecursively());
            QVERIFY(
                test::writeFile(run.c(QStringLiteral("Castell/Castell")), "a file where the folder belongs"));
        } else if (fault.endsWith(QLatin1String("stalls"))) {
            const QString path =
                fault.startsWith(QLatin1String("list")) ? QStringLiteral("/install/SHA256SUMS") : zip;
            run.server.setRoute(
                path, {.body = QByteArray(100000, 'x'), .mode = Server::Mode::Stall, .cutAfter = 1000});
        }
        const QStringList before = treeOf(run.drive.path());

        if (fault == QLatin1String("unpacking"))
            run.start(baseUrl, [] { return std::make_unique<EndlessExtractor>(); });
        else
            run.start(baseUrl);
        QElapsedTimer clock;
        if (fault == QLatin1String("unpacking")) {
            QVERIFY(test::waitUntil([&] { return run.trace.contains(u"unpacking"_s); }));
            QTest::qWait(100);
            clock.start();
            run.job->cancel();
        } else if (outcome == Outcome::Cancelled) {
            const QByteArray path =
                fault.startsWith(QLatin1String("list")) ? "/install/SHA256SUMS" : zip.toUtf8();
            QVERIFY(test::waitUntil([&] {
                const auto requests = run.server.requests();
                return !requests.isEmpty() && requests.last().path == path;
            }));
            QTest::qWait(100);
            clock.start();
            run.job->cancel();
            run.job->cancel();
        }
        QVERIFY(run.wait());
        if (outcome == Outcome::Cancelled)
            QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));

        QCOMPARE(run.result->outcome, outcome);
        QCOMPARE(run.result->step, step);
        QVERIFY2(run.result->message.contains(message), qPrintable(run.result->message));
        QCOMPARE(run.trace, trace);
        QVERIFY(!run.job->isRunning());

        if (outcome == Outcome::Succeeded) {
            QCOMPARE(test::readFile(run.c(QStringLiteral("Castell/Castell/config/app.ini"))),
                     QByteArray("[app]\n"));
            QVERIFY(!QFile::exists(local));
            QCOMPARE(run.result->files.size(), 1);
            QCOMPARE(run.result->files.first().sha256, sha256(kPackage));
            QCOMPARE(run.result->files.first().listed, fault == QLatin1String("listed"));
            return;
        }
        // A job that did not succeed leaves what was there, and nothing new but its folders.
        if (fault != QLatin1String("folder is a file")) {
            QCOMPARE(test::readFile(run.c(QStringLiteral("Castell/Castell/config/app.ini"))),
                     QByteArray("kept"));
            const QByteArray archive =
                fault == QLatin1String("damaged")     ? QByteArray("<html>not a zip</html>")
                : fault == QLatin1String("unpacking") ? kPackage
                                                      : QByteArray("earlier good copy");
            QCOMPARE(test::readFile(local), archive);
        }
        for (const QString &entry : treeOf(run.drive.path()))
            QVERIFY2(before.contains(entry) || QFileInfo(run.c(entry)).isDir(), qPrintable(entry));
    }

    // Once ended, a job ignores further cancels; a job destroyed while it runs stops its transfer.
    void destroyedWhileRunning() {
        JobRun run;
        run.server.setRoute(QStringLiteral("/install/ESIRVela/castell8.zip"),
                            {.body = QByteArray(100000, 'x'), .mode = Server::Mode::Stall, .cutAfter = 1000});
        run.start();
        QVERIFY(
            test::waitUntil([&] { return run.downloader.isRunning() && run.server.requests().size() == 2; }));
        run.job.reset();
        QVERIFY(test::waitUntil([&] { return !run.downloader.isRunning(); }, 2000));
        QVERIFY(!run.result);
        QCOMPARE(treeOf(run.c(QStringLiteral("Castell/Castell"))), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestInstallJob)
#include "tst_installjob.moc"
