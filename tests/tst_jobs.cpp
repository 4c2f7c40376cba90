// What every job kind promises its owner, checked alike for each: finished() exactly once and as the
// last signal, ended() right after it, nothing from inside start() or cancel(), and a cancel before the
// start, during the work or after the end that leaves the result saying so (or, after the end, leaves
// it alone).

#include "support/FakePlatform.h"
#include "support/HttpFixtureServer.h"
#include "support/TestFiles.h"
#include "support/Wait.h"

#include "depot/FolderSource.h"
#include "download/Downloader.h"
#include "download/FallbackSource.h"
#include "install/InstallJob.h"
#include "install/InstallerRun.h"
#include "install/Preflight.h"
#include "platform/Job.h"
#include "tools/DatabaseCreator.h"

#include <QDir>
#include <QMetaMethod>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

using namespace vela;
using namespace Qt::StringLiterals;

namespace {

// Every signal a job sends, in order, by name.
class SignalLog : public QObject {
    Q_OBJECT
public:
    explicit SignalLog(QObject *job) {
        const QMetaMethod any = metaObject()->method(metaObject()->indexOfSlot("any()"));
        const QMetaObject *meta = job->metaObject();
        for (int i = QObject::staticMetaObject.methodCount(); i < meta->methodCount(); ++i)
            if (meta->method(i).methodType() == QMetaMethod::Signal)
                connect(job, meta->method(i), this, any);
    }
    QStringList names;

public Q_SLOTS:
    void any() { names << QString::fromLatin1(sender()->metaObject()->method(senderSignalIndex()).name()); }
};

// One job of a kind, made ready to start, with what the test asks of it.
struct Subject {
    Subject() = default;
    Subject(Subject &&) = default;
    Subject &operator=(Subject &&) = default;
    // The job first, then what it was given, in the reverse order of their making.
    ~Subject() {
        while (!keep.empty())
            keep.pop_back();
    }

    QPointer<Job> job;
    std::unique_ptr<SignalLog> log;
    std::function<bool()> cancelled;                      // the result that came says the job was cancelled
    std::function<bool()> underway = [] { return true; }; // the work has begun, so a cancel cuts it
    std::function<bool()> didWork;                        // the job did something outside itself
    std::function<void()> letEnd = [] {};                 // what makes a started job end by itself
    std::vector<std::shared_ptr<void>> keep;              // what the job needs to live
};

template <JobKind J, class Cancelled> void follow(Subject &subject, J *job, Cancelled saysCancelled) {
    subject.job = job;
    subject.log = std::make_unique<SignalLog>(job);
    auto said = std::make_shared<std::optional<bool>>();
    QObject::connect(
        job, &J::finished, subject.log.get(),
        [said, saysCancelled](const typename J::Result &result) { *said = saysCancelled(result); });
    subject.cancelled = [said] { return said->value_or(false); };
}

using Maker = std::function<Subject(const QString &work)>;

struct Kind {
    Maker make;
};

} // namespace

Q_DECLARE_METATYPE(Kind)

namespace {

template <class T, class... Args> std::shared_ptr<T> kept(Subject &subject, Args &&...args) {
    auto made = std::make_shared<T>(std::forward<Args>(args)...);
    subject.keep.push_back(made);
    return made;
}

const QByteArray kBody(200 * 1024, 'v');

Subject httpTransfer(const QString &work) {
    Subject s;
    auto server = kept<test::HttpFixtureServer>(s);
    server->setRoute(u"/file"_s, {.body = kBody});
    auto downloader = kept<Downloader>(s);
    DownloadRequest request(server->url(u"/file"_s), work + u"/file.bin"_s);
    auto *transfer = downloader->prepare(request);
    follow(s, transfer, [](const DownloadResult &r) { return r.status == DownloadStatus::Aborted; });
    s.didWork = [server] { return !server->requests().isEmpty(); };
    return s;
}

Subject stalledHttpTransfer(const QString &work) {
    Subject s;
    auto server = kept<test::HttpFixtureServer>(s);
    // Announced whole, a piece sent, then silence: the cancel meets it mid-body.
    server->setRoute(u"/stall"_s,
                     {.body = kBody, .mode = test::HttpFixtureServer::Mode::Stall, .cutAfter = 10});
    auto downloader = kept<Downloader>(s);
    DownloadRequest request(server->url(u"/stall"_s), work + u"/file.bin"_s);
    request.resumable = true;
    auto *transfer = downloader->prepare(request);
    auto arrived = std::make_shared<bool>(false);
    QObject::connect(transfer, &DownloadHandler::progress, [arrived](qint64 done, qint64) {
        if (done > 0)
            *arrived = true;
    });
    follow(s, transfer, [](const DownloadResult &r) { return r.status == DownloadStatus::Aborted; });
    s.underway = [arrived] { return *arrived; };
    s.didWork = [server] { return !server->requests().isEmpty(); };
    // Nothing ends a stall but a cancel or the stall limit, which this request does not set.
    s.letEnd = [server] { server->stop(); };
    return s;
}

// The depot in a folder beside the target's folder, holding "file".
QString folderDepot(const QString &work, const QString &name) {
    const QString depot = work + u'/' + name + u'/';
    QDir().mkpath(depot);
    test::writeFile(depot + u"file"_s, kBody);
    return depot;
}

Subject folderCopy(const QString &work) {
    Subject s;
    auto source = kept<FolderSource>(s, folderDepot(work, u"depot"_s));
    QDir().mkpath(work + u"/target"_s);
    auto *copy = source->prepare(u"file"_s, DownloadRequest(QUrl(), work + u"/target/file"_s));
    follow(s, copy, [](const DownloadResult &r) { return r.status == DownloadStatus::Aborted; });
    s.didWork = [target = work + u"/target/file"_s] { return QFile::exists(target); };
    return s;
}

// The first depot lacks the file, so the second serves it.
Subject fallbackTransfer(const QString &work) {
    Subject s;
    const QString empty = work + u"/empty/"_s;
    QDir().mkpath(empty);
    std::vector<std::unique_ptr<FileSource>> depots;
    depots.push_back(std::make_unique<FolderSource>(empty));
    depots.push_back(std::make_unique<FolderSource>(folderDepot(work, u"depot"_s)));
    auto source = kept<FallbackSource>(s, std::move(depots));
    QDir().mkpath(work + u"/target"_s);
    auto *transfer = source->prepare(u"file"_s, DownloadRequest(QUrl(), work + u"/target/file"_s));
    follow(s, transfer, [](const DownloadResult &r) { return r.status == DownloadStatus::Aborted; });
    s.didWork = [target = work + u"/target/file"_s] { return QFile::exists(target); };
    return s;
}

Subject installerRun(const QString &work) {
    Subject s;
    auto platform = kept<test::FakePlatform>(s, work + u"/drive_c"_s);
    QDir().mkpath(work + u"/drive_c/Castell/tools"_s);
    test::writeFile(work + u"/drive_c/Castell/tools/setup.exe"_s, "installer");
    const QString package = u"C:\\Castell\\tools\\setup.exe"_s;
    auto *run =
        new InstallerRun({package, package, {}, false}, {*platform, u"C:\\Castell\\"_s, std::nullopt});
    kept<std::unique_ptr<InstallerRun>>(s, run); // the run does not delete itself
    follow(s, run, [](const InstallerResult &r) { return r.cancelled; });
    s.underway = [platform] { return !platform->programs.isEmpty(); };
    s.didWork = [platform] { return !platform->starts.isEmpty(); };
    s.letEnd = [platform] {
        if (!platform->programs.isEmpty() && platform->programs.first())
            platform->programs.first()->end(0);
    };
    return s;
}

Subject preflight(const QString &work) {
    Subject s;
    auto platform = kept<test::FakePlatform>(s, work + u"/drive_c"_s);
    auto depot = kept<FolderSource>(s, folderDepot(work, u"depot"_s));
    // A port nobody listens on: the check gets its answer at once.
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost);
    PreflightSetup setup{*platform, *depot};
    setup.databasePort = closed.serverPort();
    auto *checks = new Preflight(setup);
    kept<std::unique_ptr<Preflight>>(s, checks);
    follow(s, checks, [](const PreflightResult &r) { return r.cancelled; });
    s.didWork = [platform] { return !platform->freeSpaceAsked.isEmpty(); };
    return s;
}

// A server that takes connections and never answers; each read waits a second at most.
Subject databaseCreation(const QString &work) {
    Subject s;
    auto server = kept<QTcpServer>(s);
    server->listen(QHostAddress::LocalHost);
    auto connections = kept<QList<QTcpSocket *>>(s);
    // Not the shared pointer: the server would hold itself through its own connection.
    QObject::connect(server.get(), &QTcpServer::newConnection, server.get(),
                     [listening = server.get(), connections] {
                         while (QTcpSocket *socket = listening->nextPendingConnection())
                             connections->append(socket);
                     });
    test::writeFile(work + u"/create.sql"_s, "SELECT 1;\n");
    ConnectionSettings settings;
    settings.host = u"127.0.0.1"_s;
    settings.port = server->serverPort();
    settings.waitSeconds = 1;
    auto *creation = new DatabaseCreationJob(settings, {{work + u"/create.sql"_s, u"Database"_s}});
    kept<std::unique_ptr<DatabaseCreationJob>>(s, creation);
    follow(s, creation, [](const DatabaseCreation &r) { return r.cancelled; });
    s.didWork = [connections] { return !connections->isEmpty(); };
    return s;
}

Subject installJob(const QString &work) {
    Subject s;
    auto platform = kept<test::FakePlatform>(s, work + u"/drive_c"_s);
    auto depot = kept<FolderSource>(s, folderDepot(work, u"depot"_s));
    InstallPlan plan;
    plan.folders = QStringList{u"Castell"_s};
    plan.downloads = {{u"file"_s, u"Castell\\file"_s}};
    plan.drive = u"C:"_s;
    auto *job = new InstallJob(plan, u"Castell"_s, JobEnvironment{*platform, *depot});
    kept<std::unique_ptr<InstallJob>>(s, job);
    follow(s, job, [](const JobResult &r) { return r.outcome == JobResult::Outcome::Cancelled; });
    s.didWork = [root = work + u"/drive_c/Castell"_s] { return QFileInfo::exists(root); };
    return s;
}

} // namespace

class TestJobs : public QObject {
    Q_OBJECT

    static void kinds() {
        QTest::addColumn<Kind>("kind");
        QTest::newRow("http transfer") << Kind{httpTransfer};
        QTest::newRow("http transfer, stalled mid-body") << Kind{stalledHttpTransfer};
        QTest::newRow("folder copy") << Kind{folderCopy};
        QTest::newRow("depots in turn") << Kind{fallbackTransfer};
        QTest::newRow("installer run") << Kind{installerRun};
        QTest::newRow("checks before a visit") << Kind{preflight};
        QTest::newRow("database creation") << Kind{databaseCreation};
        QTest::newRow("install job") << Kind{installJob};
    }

    // The job's last words: finished exactly once, ended right after it, nothing later.
    static void verifyEnd(const Subject &s) {
        QVERIFY2(test::waitUntil([&] { return s.log->names.contains(u"ended"_s); }, 20000),
                 qPrintable(s.log->names.join(u' ')));
        QTest::qWait(100); // anything sent after the end would come by now
        const QStringList &names = s.log->names;
        QCOMPARE(names.count(u"finished"_s), 1);
        QCOMPARE(names.count(u"ended"_s), 1);
        QCOMPARE(names.mid(names.size() - 2), (QStringList{u"finished"_s, u"ended"_s}));
    }

private Q_SLOTS:
    void cancelBeforeStart_data() { kinds(); }
    // Ends as cancelled without touching anything, and a start() after it does not begin the work.
    void cancelBeforeStart() {
        QFETCH(Kind, kind);
        QTemporaryDir work;
        Subject s = kind.make(work.path());
        QVERIFY(s.job);
        s.job->cancel();
        QCOMPARE(s.log->names, QStringList());
        s.job->start();
        QCOMPARE(s.log->names, QStringList());
        verifyEnd(s);
        QVERIFY(s.cancelled());
        QVERIFY(!s.didWork());
    }

    void cancelDuringTheWork_data() { kinds(); }
    void cancelDuringTheWork() {
        QFETCH(Kind, kind);
        QTemporaryDir work;
        Subject s = kind.make(work.path());
        s.job->start();
        QCOMPARE(s.log->names, QStringList()); // nothing from inside start()
        QVERIFY(test::waitUntil(s.underway, 10000));
        QVERIFY(!s.log->names.contains(u"finished"_s));
        const qsizetype before = s.log->names.size();
        s.job->cancel();
        QCOMPARE(s.log->names.size(), before); // nor from inside cancel()
        s.job->cancel();                       // a second one changes nothing
        verifyEnd(s);
        QVERIFY(s.cancelled());
    }

    void cancelAfterTheEnd_data() { kinds(); }
    // The end stands: a late cancel (or start) sends nothing and the result is the one that came.
    void cancelAfterTheEnd() {
        QFETCH(Kind, kind);
        QTemporaryDir work;
        Subject s = kind.make(work.path());
        s.job->start();
        QVERIFY(test::waitUntil(s.underway, 10000));
        s.letEnd();
        verifyEnd(s);
        QVERIFY(!s.cancelled());
        const QStringList names = s.log->names;
        if (s.job) { // a transfer is gone once it has ended
            QVERIFY(s.job->hasEnded());
            s.job->cancel();
            s.job->start();
        }
        QTest::qWait(100);
        QCOMPARE(s.log->names, names);
    }
};

QTEST_GUILESS_MAIN(TestJobs)
#include "tst_jobs.moc"
