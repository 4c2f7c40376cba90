// A job against depots that a hostile network or a careless office could hand over, served over
// HTTP and from a folder: only a list signed by the configured key, and files that match it, go on.
#include "depot/FolderSource.h"
#include "depot/Minisign.h"
#include "depot/SignedList.h"
#include "download/Downloader.h"
#include "download/FileSource.h"
#include "install/InstallJob.h"
#include "platform/Settings.h"
#include "platform/Sha256.h"
#include "support/BoxRecorder.h"
#include "support/DepotBuilder.h"
#include "support/FakePlatform.h"
#include "support/HttpFixtureServer.h"
#include "support/Wait.h"
#include "support/ZipBuilder.h"
#include "ui/kod_F_Vela_Install.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QStackedWidget>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <optional>

using namespace vela;
using namespace vela::test;
using namespace Qt::StringLiterals;

namespace {

enum class Fault {
    None,
    OtherKey,
    ListChanged,
    SignatureMissing,
    SignatureDamaged,
    SignatureTruncated,
    SignatureNotBase64,
    FileChanged,
    FileNotListed,
    ListClimbs,
    ListAbsolute,
    TrustedCommentTampered,
    SignedAhead, // dated more than a day after the present
    SignedSoon,  // dated less than a day after it: two clocks a little apart
};

const QString kArchive = QStringLiteral("install/ESIRVela/castell8.zip");
const QByteArray kOldArchive = "the archive a previous job left";

QByteArray readAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

minisign::SecretKey secretOf(const KeyPair &pair) {
    QString problem;
    const auto key = minisign::SecretKey::parse(readAll(pair.secretFile), {}, &problem);
    if (!key)
        qFatal("%s", qPrintable(problem));
    return *key;
}

// A depot of the main application's package signed by key, then spoiled as fault says.
void buildDepot(const QString &folder, Fault fault, const KeyPair &key, const KeyPair &other,
                bool withBlake2b = true) {
    const QByteArray archive = makeZip({{QStringLiteral("Castell.exe"), "MZ castell"},
                                        {QStringLiteral("config/app.ini"), "[Application]\r\n"}});
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const qint64 signedAt = fault == Fault::SignedAhead  ? now + 25 * 3600
                            : fault == Fault::SignedSoon ? now + 23 * 3600
                                                         : 1765800000;
    publishFolder(folder, {{kArchive, archive}, {QStringLiteral("install/alati/AnyDesk.exe"), "MZ any"}},
                  fault == Fault::OtherKey ? other : key, "depo 2026-12-15 v3", signedAt, withBlake2b);
    const QString list = folder + QStringLiteral("/install/SHA256SUMS");
    const QString signature = list + QStringLiteral(".minisig");
    QByteArray listText = readAll(list);
    QList<QByteArray> sigLines = readAll(signature).split('\n');
    auto resign = [&](const QByteArray &text) {
        QVERIFY(writeFile(list, text));
        QVERIFY(writeFile(signature, secretOf(key).sign(text, "depo 2026-12-15 v3")));
    };
    const QByteArray anyDigest = "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb";
    switch (fault) {
    case Fault::None:
    case Fault::OtherKey:
    case Fault::SignedAhead:
    case Fault::SignedSoon:
        break;
    case Fault::ListChanged:
        QVERIFY(writeFile(list, listText + anyDigest + "  install/alati/extra.exe\n"));
        break;
    case Fault::SignatureMissing:
        QVERIFY(QFile::remove(signature));
        break;
    case Fault::SignatureDamaged: {
        QByteArray bytes = QByteArray::fromBase64(sigLines[1]);
        bytes[20] = char(bytes[20] ^ 0x40);
        sigLines[1] = bytes.toBase64();
        QVERIFY(writeFile(signature, sigLines.join('\n')));
        break;
    }
    case Fault::SignatureTruncated:
        QVERIFY(writeFile(signature, sigLines.mid(0, 2).join('\n') + '\n'));
        break;
    case Fault::SignatureNotBase64:
        sigLines[1].replace(10, 4, "#%!*");
        QVERIFY(writeFile(signature, sigLines.join('\n')));
        break;
    case Fault::FileChanged:
        QVERIFY(writeFile(folder + u'/' + kArchive,
                          makeZip({{QStringLiteral("Castell.exe"), "MZ something else entirely"}})));
        break;
    case Fault::FileNotListed: {
        QByteArray kept;
        for (const QByteArray &line : listText.split('\n'))
            if (!line.contains(kArchive.toUtf8()) && !line.isEmpty())
                kept += line + '\n';
        resign(kept);
        break;
    }
    case Fault::ListClimbs:
        resign(listText + anyDigest + "  install/../../Windows/System32/evil.dll\n");
        break;
    case Fault::ListAbsolute:
        resign(listText + anyDigest + "  /install/ESIRVela/castell8.zip\n");
        break;
    case Fault::TrustedCommentTampered:
        sigLines[2] = "trusted comment: depo 2026-12-15 v4";
        QVERIFY(writeFile(signature, sigLines.join('\n')));
        break;
    }
}

} // namespace

Q_DECLARE_METATYPE(Fault)
Q_DECLARE_METATYPE(DownloadStatus)

class TstDepotJobs : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void signedDepot_data();
    void signedDepot();
    void unsignedDepotFromAFolder();
    void windowOfflineWithAFolderDepot();
    void brokenKeySetting();
    void folderCopy_data();
    void folderCopy();
    void severalDepots_data();
    void severalDepots();
    void deadDepotGoesLast();

private:
    QTemporaryDir m_keys;
    KeyPair m_key;
    KeyPair m_other;
};

void TstDepotJobs::initTestCase() {
    QVERIFY(m_keys.isValid());
    m_key = demoKeyPair();
    m_other = makeKeyPair(m_keys.path(), QStringLiteral("other"));
}

void TstDepotJobs::signedDepot_data() {
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<bool>("overHttp");
    QTest::addColumn<bool>("withBlake2b");
    QTest::addColumn<QString>("message"); // a part of it; empty: the job succeeds
    const struct {
        const char *name;
        Fault fault;
        const char16_t *message;
    } cases[] = {
        {"correctly signed", Fault::None, u""},
        {"signed by another key", Fault::OtherKey, u"nije potpisan ključem iz podešavanja DepotPublicKey"},
        {"list changed after signing", Fault::ListChanged, u"spisak je menjan posle potpisivanja"},
        {"signature missing", Fault::SignatureMissing, u"nema potpisa spiska datoteka"},
        {"signature damaged", Fault::SignatureDamaged, u"potpis oštećen"},
        {"signature truncated", Fault::SignatureTruncated, u"nema četiri reda"},
        {"signature not base64", Fault::SignatureNotBase64, u"nije ispravan base64"},
        {"file changed after listing", Fault::FileChanged, u"%1 se ne poklapa"},
        {"file not on the list", Fault::FileNotListed, u"nije na potpisanom spisku"},
        {"list names ../", Fault::ListClimbs, u"van servera"},
        {"list names an absolute path", Fault::ListAbsolute, u"van servera"},
        {"trusted comment tampered", Fault::TrustedCommentTampered, u"potpisani komentar je menjan"},
        {"signed more than a day ahead", Fault::SignedAhead, u"više od jednog dana posle sadašnjeg trenutka"},
        {"signed less than a day ahead", Fault::SignedSoon, u""},
    };
    // A list as vela-depot writes it now, with "#blake2b" lines, and one an older publisher wrote.
    for (const bool blake2b : {true, false}) {
        for (const bool http : {true, false}) {
            for (const auto &c : cases) {
                QString message = QString::fromUtf16(c.message);
                if (message.contains(u"%1"))
                    message = message.arg(blake2b ? u"BLAKE2b"_s : u"SHA-256"_s);
                QTest::addRow("%s, %s%s", c.name, http ? "HTTP" : "folder", blake2b ? "" : ", SHA-256 only")
                    << c.fault << http << blake2b << message;
            }
        }
    }
}

void TstDepotJobs::signedDepot() {
    QFETCH(Fault, fault);
    QFETCH(bool, overHttp);
    QFETCH(bool, withBlake2b);
    QFETCH(QString, message);
    QTemporaryDir depot, drive;
    buildDepot(depot.path(), fault, m_key, m_other, withBlake2b);
    HttpFixtureServer server;
    server.setRootFolder(depot.path());
    Downloader http;
    const std::unique_ptr<FileSource> source =
        depotSource(overHttp ? server.baseUrl() : depot.path() + QLatin1Char('/'), http);

    // What an earlier job left: the archive stays unless a good one replaces it.
    FakePlatform platform(drive.path());
    const QString archive = drive.filePath(QStringLiteral("Castell/Castell/castell.zip"));
    QVERIFY(writeFile(archive, kOldArchive));

    QString depotKeyProblem;
    JobEnvironment environment{platform, *source};
    environment.depotKey = minisign::PublicKey::parse(m_key.publicLine, &depotKeyProblem);
    InstallJob job(planFor(package(PackageId::Castell)), QStringLiteral("Castell"), environment);
    std::optional<JobResult> result;
    QStringList signedComments;
    QObject::connect(&job, &InstallJob::finished, [&result](const JobResult &r) { result = r; });
    QObject::connect(&job, &InstallJob::depotSigned, [&](const QString &c) { signedComments << c; });
    job.start();
    QVERIFY(waitUntil([&result] { return result.has_value(); }, 30000));

    const QString unpacked = drive.filePath(QStringLiteral("Castell/Castell/Castell.exe"));
    if (message.isEmpty()) {
        QVERIFY2(result->ok(), qPrintable(result->message));
        // The date the list was signed, once, in words.
        const QString signedAt = fault == Fault::SignedSoon ? shownSigningDate(platform.lists.dates.first())
                                                            : QStringLiteral("15.12.2025 12:00 UTC");
        QCOMPARE(signedComments, QStringList{u"depo 2026-12-15 v3 (potpisan %1)"_s.arg(signedAt)});
        QCOMPARE(readAll(unpacked), QByteArray("MZ castell"));
        return;
    }
    QCOMPARE(result->outcome, JobResult::Outcome::Failed);
    QVERIFY2(result->message.contains(message), qPrintable(result->message));
    QVERIFY(result->step == JobResult::Step::ChecksumList || result->step == JobResult::Step::Checksum);
    // Nothing replaced, nothing unpacked, no temporary file left, nothing started.
    QCOMPARE(readAll(archive), kOldArchive);
    QVERIFY(!QFile::exists(unpacked));
    QCOMPARE(QDir(drive.filePath(QStringLiteral("Castell/Castell"))).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("castell.zip")});
    QVERIFY(platform.starts.isEmpty());
    // A date from the future is never kept: the genuine lists after it still pass.
    if (fault == Fault::SignedAhead)
        QCOMPARE(platform.lists.dates, (QMap<QString, qint64>{}));
    if (fault == Fault::FileChanged || fault == Fault::FileNotListed)
        QCOMPARE(signedComments.size(), 1); // the list itself was fine
    else
        QVERIFY(signedComments.isEmpty());
}

// Without a key a folder depot behaves as an HTTP one without a signature: a list is used when
// there, a missing file is named.
void TstDepotJobs::unsignedDepotFromAFolder() {
    QTemporaryDir depot, drive;
    buildDepot(depot.path(), Fault::SignatureMissing, m_key, m_other);
    QVERIFY(QFile::remove(depot.filePath(kArchive)));
    Downloader http;
    const std::unique_ptr<FileSource> source =
        depotSource(QUrl::fromLocalFile(depot.path()).toString() + u'/', http);
    FakePlatform platform(drive.path());
    InstallJob job(planFor(package(PackageId::Castell)), QStringLiteral("Castell"), {platform, *source});
    std::optional<JobResult> result;
    QObject::connect(&job, &InstallJob::finished, [&result](const JobResult &r) { result = r; });
    job.start();
    QVERIFY(waitUntil([&result] { return result.has_value(); }, 30000));
    QCOMPARE(result->step, JobResult::Step::Download);
    QVERIFY2(result->message.contains(QStringLiteral("castell8.zip")) &&
                 result->message.contains(QStringLiteral("ne postoji")),
             qPrintable(result->message));
}

// A technician without internet and the depot on a stick: the jobs run, the heading still says there
// is no connection, and the signed comment shows once however many jobs run.
void TstDepotJobs::windowOfflineWithAFolderDepot() {
    QTemporaryDir depot, drive;
    buildDepot(depot.path(), Fault::None, m_key, m_other);
    FakePlatform platform(drive.path());
    platform.connected = false;
    Settings settings = Settings::defaults();
    settings.downloadBaseUrl = QDir::toNativeSeparators(depot.path()) + QDir::separator();
    settings.depotPublicKey = m_key.publicLine;
    BoxRecorder boxes;
    ui::TF_Vela_Install window(platform, settings, FormatSettings{});
    window.show();
    QCOMPARE(window.findChild<QLabel *>(QStringLiteral("Label2"))->text(), QStringLiteral("no  connection"));
    window.findChild<QStackedWidget *>(QStringLiteral("Notebook1"))->setCurrentIndex(1);
    QAction *anyDesk = window.PopupMenu1()->findChild<QAction *>(QStringLiteral("MenuItem14"));
    QVERIFY(anyDesk);
    for (int run = 0; run < 2; ++run) {
        anyDesk->trigger();
        QVERIFY(waitUntil([&window] { return !window.isJobRunning(); }));
    }
    QCOMPARE(boxes.texts(), QStringList());
    QCOMPARE(readAll(drive.filePath(QStringLiteral("Castell/tools/AnyDesk.exe"))), QByteArray("MZ any"));
    // Each entry after a blank line, the signed comment's too.
    QCOMPARE(window.logLines(),
             (QStringList{
                 QString(),
                 QStringLiteral(
                     "- Potpisan spisak datoteka depoa: depo 2026-12-15 v3 (potpisan 15.12.2025 12:00 UTC)"),
                 QString(), QStringLiteral("- Završen je download AnyDesk"), QString(),
                 QStringLiteral("- Završen je download AnyDesk")}));
}

// A key setting that is not a key stops every job before anything is asked of the depot.
void TstDepotJobs::brokenKeySetting() {
    QTemporaryDir depot, drive;
    buildDepot(depot.path(), Fault::None, m_key, m_other);
    FakePlatform platform(drive.path());
    Settings settings = Settings::defaults();
    settings.downloadBaseUrl = depot.path() + u'/';
    settings.depotPublicKey = m_key.publicLine.left(20);
    BoxRecorder boxes;
    ui::TF_Vela_Install window(platform, settings, FormatSettings{});
    window.show();
    window.PopupMenu1()->findChild<QAction *>(QStringLiteral("MenuItem14"))->trigger();
    QVERIFY(waitUntil([&window] { return !window.isJobRunning(); }));
    QCOMPARE(boxes.texts().size(), 1);
    QVERIFY2(boxes.texts().first().contains(QStringLiteral("DepotPublicKey nije ispravno")),
             qPrintable(boxes.texts().first()));
    QVERIFY(!QFile::exists(drive.filePath(QStringLiteral("Castell/tools/AnyDesk.exe"))));
}

// The folder source keeps the handlers' contract: a copy that does not succeed leaves the target as
// it was and no file beside it, and a file planted at the target passes no permissions on. It hands
// over the depot's own files, whole: nothing through a link, nothing other than a regular file, and
// nothing that changed while it was read.
void TstDepotJobs::folderCopy_data() {
    QTest::addColumn<QString>("what");
    QTest::addColumn<DownloadStatus>("status");
    QTest::addColumn<QString>("message"); // a part of the error text
    QTest::newRow("copied, checked") << QStringLiteral("copied") << DownloadStatus::Ok << QString();
    QTest::newRow("copied into memory") << QStringLiteral("memory") << DownloadStatus::Ok << QString();
    QTest::newRow("onto a planted 0777 file") << QStringLiteral("planted") << DownloadStatus::Ok << QString();
    QTest::newRow("digest differs") << QStringLiteral("digest") << DownloadStatus::ChecksumMismatch
                                    << QString();
    QTest::newRow("longer than the limit")
        << QStringLiteral("limit") << DownloadStatus::TooLarge << QString();
    QTest::newRow("not in the depot")
        << QStringLiteral("missing") << DownloadStatus::HttpError << QStringLiteral("ne postoji u depou");
    QTest::newRow("cancelled") << QStringLiteral("cancelled") << DownloadStatus::Aborted << QString();
    // The copy is done, its end not yet announced: the target stays as it was all the same.
    QTest::newRow("cancelled after the copy")
        << QStringLiteral("cancelled late") << DownloadStatus::Aborted << QString();
    QTest::newRow("no room for it") << QStringLiteral("refused") << DownloadStatus::Refused << QString();
    QTest::newRow("cut short while copied") << QStringLiteral("cut short") << DownloadStatus::Incomplete
                                            << QStringLiteral("promenila tokom kopiranja");
    QTest::newRow("a link to a file outside") << QStringLiteral("linked file") << DownloadStatus::NetworkError
                                              << QStringLiteral("install/alati/f.bin u depou je veza");
    QTest::newRow("a folder on the way linked outside")
        << QStringLiteral("linked folder") << DownloadStatus::NetworkError
        << QStringLiteral("install/alati u depou je veza");
    QTest::newRow("a pipe in the depot")
        << QStringLiteral("pipe") << DownloadStatus::NetworkError << QStringLiteral("nije obična datoteka");
}

void TstDepotJobs::folderCopy() {
    QFETCH(QString, what);
    QFETCH(DownloadStatus, status);
    QFETCH(QString, message);
    QTemporaryDir depot, target, outside;
    QByteArray bytes(3 * 1024 * 1024 + 5, '\0'); // a few pieces and a short one
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 7 + i / 4096);
    const QString file = depot.filePath(QStringLiteral("install/alati/f.bin"));
    if (what == QLatin1String("linked file")) {
        // Any file this user may read, put in the depot by whoever may write there.
        QVERIFY(writeFile(outside.filePath(QStringLiteral("f.bin")), bytes));
        QVERIFY(QDir().mkpath(depot.filePath(QStringLiteral("install/alati"))));
        QVERIFY(QFile::link(outside.filePath(QStringLiteral("f.bin")), file));
    } else if (what == QLatin1String("linked folder")) {
        QVERIFY(writeFile(outside.filePath(QStringLiteral("f.bin")), bytes));
        QVERIFY(QDir().mkpath(depot.filePath(QStringLiteral("install"))));
        QVERIFY(QFile::link(outside.path(), depot.filePath(QStringLiteral("install/alati"))));
    } else if (what == QLatin1String("pipe")) {
        QVERIFY(QDir().mkpath(depot.filePath(QStringLiteral("install/alati"))));
        QCOMPARE(QProcess::execute(QStringLiteral("mkfifo"), {file}), 0);
    } else {
        QVERIFY(writeFile(file, bytes));
    }
    const bool opened = status != DownloadStatus::HttpError && status != DownloadStatus::NetworkError;
    const QString local = target.filePath(QStringLiteral("f.bin"));
    QVERIFY(writeFile(local, "old"));
    if (what == QLatin1String("planted"))
        QVERIFY(QFile::setPermissions(local, QFileDevice::Permissions(0x7777)));

    FolderSource source(depot.path() + u'/');
    DownloadRequest request;
    if (what != QLatin1String("memory"))
        request.localFile = local;
    // A file cut short is not caught by a digest where the depot gives none.
    if (what != QLatin1String("cut short"))
        request.expectedDigest =
            Digest{DigestAlgorithm::Sha256,
                   what == QLatin1String("digest") ? Sha256::hexOf("other") : Sha256::hexOf(bytes)};
    if (what == QLatin1String("limit"))
        request.maxBytes = bytes.size() - 1;
    qint64 asked = -1;
    request.admit = [&](qint64 bytesToCome) {
        asked = bytesToCome;
        // Cut short after the size was taken and before the copy reads it.
        if (what == QLatin1String("cut short"))
            QFile::resize(file, 1024 * 1024);
        return what == QLatin1String("refused") ? QStringLiteral("nema mesta") : QString();
    };
    DownloadHandler *handler =
        source.fetch(what == QLatin1String("missing") ? QStringLiteral("install/alati/none.bin")
                                                      : QStringLiteral("install/alati/f.bin"),
                     request);
    std::optional<DownloadResult> result;
    qint64 lastProgress = 0;
    QObject::connect(handler, &DownloadHandler::progress, [&](qint64 done, qint64) { lastProgress = done; });
    QObject::connect(handler, &DownloadHandler::finished, [&](const DownloadResult &r) { result = r; });
    if (what == QLatin1String("cancelled"))
        handler->cancel();
    if (what == QLatin1String("cancelled late")) {
        QThread::msleep(500); // no event is handled meanwhile
        handler->cancel();
    }
    QVERIFY(!result); // never from inside the call that started it
    QVERIFY(waitUntil([&] { return result.has_value(); }));

    QCOMPARE(result->status, status);
    QVERIFY2(result->errorText.contains(message), qPrintable(result->errorText));
    QCOMPARE(asked, opened ? bytes.size() : -1);
    QCOMPARE(QDir(target.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("f.bin")});
    if (status != DownloadStatus::Ok) {
        QCOMPARE(readAll(local), QByteArray("old"));
        if (what == QLatin1String("missing"))
            QCOMPARE(result->httpStatus, 404);
        return;
    }
    QCOMPARE(result->digest.hex, Sha256::hexOf(bytes));
    QCOMPARE(result->bytesReceived, bytes.size());
    QCOMPARE(lastProgress, bytes.size());
    if (what == QLatin1String("memory")) {
        QCOMPARE(result->body, bytes);
        QCOMPARE(readAll(local), QByteArray("old"));
        return;
    }
    QCOMPARE(readAll(local), bytes);
    QFile fresh(target.filePath(QStringLiteral("fresh")));
    QVERIFY(fresh.open(QIODevice::WriteOnly));
    const QFileDevice::Permissions expected = fresh.permissions();
    fresh.close();
    fresh.remove();
    QCOMPARE(QFile::permissions(local), expected);
}

// DownloadBaseUrl naming several depots: each file goes to the next depot on a failure of the one it
// is at, and only a list with its signature from one depot, checked, governs them all.
void TstDepotJobs::severalDepots_data() {
    QTest::addColumn<QStringList>("depots");
    QTest::addColumn<int>("servedBy");    // the depot the archive comes from; -1: none
    QTest::addColumn<QString>("message"); // a part of the failure; empty: the job succeeds
    QTest::addColumn<bool>("cancel");     // cancelled once the first depot is asked for the archive
    QTest::addColumn<bool>("keyed");      // DepotPublicKey is set
    QTest::newRow("nothing listens at the first")
        << QStringList{u"dead"_s, u"good"_s} << 1 << QString() << false << true;
    QTest::newRow("the first serves a damaged file")
        << QStringList{u"damaged"_s, u"good"_s} << 1 << QString() << false << true;
    QTest::newRow("the first never answers")
        << QStringList{u"silent"_s, u"good"_s} << 1 << QString() << false << true;
    QTest::newRow("the first answers 503")
        << QStringList{u"503"_s, u"good"_s} << 1 << QString() << false << true;
    QTest::newRow("the first lacks the file")
        << QStringList{u"404"_s, u"good"_s} << 1 << QString() << false << true;
    QTest::newRow("the first cuts it short, the second starts afresh")
        << QStringList{u"cut"_s, u"good"_s} << 1 << QString() << false << true;
    QTest::newRow("then a folder") << QStringList{u"dead"_s, u"folder"_s} << 1 << QString() << false << true;
    QTest::newRow("the first serves, the second is not asked")
        << QStringList{u"good"_s, u"dead"_s} << 0 << QString() << false << true;
    QTest::newRow("every depot fails, the last one's error")
        << QStringList{u"dead"_s, u"damaged"_s, u"503"_s} << -1 << u"503"_s << false << true;
    QTest::newRow("a cancel does not go on to the next")
        << QStringList{u"stalls"_s, u"good"_s} << -1 << QString() << true << true;
    // The list of the second governs the first depot's file as well.
    QTest::newRow("the first list does not verify, the second does")
        << QStringList{u"list changed"_s, u"good"_s} << 0 << QString() << false << true;
    // Its word on the archive's end is worth no more than its list: the end is read from the depot
    // whose list verified, and the lie costs the first depot the file.
    QTest::newRow("the first list does not verify, and its archive's end lies")
        << QStringList{u"list changed, end lies"_s, u"good"_s} << 1 << QString() << false << true;
    QTest::newRow("a list from one depot, its signature from another")
        << QStringList{u"signature missing"_s, u"signature only"_s} << -1 << u"nema potpisa spiska datoteka"_s
        << false << true;
    QTest::newRow("no list verifies, the first one's problem")
        << QStringList{u"other key"_s, u"list changed"_s} << -1
        << u"nije potpisan ključem iz podešavanja DepotPublicKey"_s << false << true;
    // Without a key a depot without a list does not leave the files unchecked while another has one.
    QTest::newRow("unsigned: the first has no list and a damaged file")
        << QStringList{u"unlisted damaged"_s, u"good"_s} << 1 << QString() << false << false;
}

void TstDepotJobs::severalDepots() {
    QFETCH(QStringList, depots);
    QFETCH(int, servedBy);
    QFETCH(QString, message);
    QFETCH(bool, cancel);
    QFETCH(bool, keyed);
    QTemporaryDir drive;
    std::vector<std::unique_ptr<QTemporaryDir>> folders;
    std::vector<std::unique_ptr<HttpFixtureServer>> servers;
    std::vector<std::unique_ptr<QTcpServer>> silent; // accepts, and never says a word
    QStringList settings, locations;
    for (const QString &kind : depots) {
        folders.push_back(std::make_unique<QTemporaryDir>());
        const QString folder = folders.back()->path();
        const Fault fault = kind.endsWith(u"damaged"_s)          ? Fault::FileChanged
                            : kind.startsWith(u"list changed"_s) ? Fault::ListChanged
                            : kind == u"signature missing"_s     ? Fault::SignatureMissing
                            : kind == u"other key"_s             ? Fault::OtherKey
                                                                 : Fault::None;
        buildDepot(folder, fault, m_key, m_other);
        if (kind == u"signature only"_s || kind.startsWith(u"unlisted"_s))
            QVERIFY(QFile::remove(folder + u"/install/SHA256SUMS"_s));
        if (kind == u"dead"_s) {
            settings << u"http://127.0.0.1:%1/"_s.arg(HttpFixtureServer::unusedPort());
            locations << settings.last().chopped(1);
        } else if (kind == u"silent"_s) {
            silent.push_back(std::make_unique<QTcpServer>());
            QVERIFY(silent.back()->listen(QHostAddress::LocalHost));
            settings << u"http://127.0.0.1:%1/"_s.arg(silent.back()->serverPort());
            locations << settings.last().chopped(1);
        } else if (kind == u"folder"_s) {
            settings << folder + u'/';
            locations << QDir::toNativeSeparators(folder + u'/');
        } else {
            servers.push_back(std::make_unique<HttpFixtureServer>());
            HttpFixtureServer &server = *servers.back();
            server.setRootFolder(folder);
            if (kind == u"503"_s)
                server.forceStatus(u'/' + kArchive, 503);
            if (kind == u"404"_s)
                QVERIFY(QFile::remove(folder + u'/' + kArchive));
            if (kind == u"stalls"_s)
                server.setRoute(u'/' + kArchive, {.body = readAll(folder + u'/' + kArchive),
                                                  .mode = HttpFixtureServer::Mode::Stall,
                                                  .cutAfter = 100});
            // An archive that unpacks to more than the drive has: its end says so truly.
            if (kind.endsWith(u"end lies"_s))
                server.setRoute(
                    u'/' + kArchive,
                    {.body = makeZip({{u"big.bin"_s, QByteArray(2 << 20, '\0')}}, false), .etag = "\"big\""});
            if (kind == u"cut"_s)
                server.setRoute(u'/' + kArchive, {.body = readAll(folder + u'/' + kArchive),
                                                  .mode = HttpFixtureServer::Mode::CutAfter,
                                                  .cutAfter = 100,
                                                  .etag = "\"v1\""});
            settings << server.baseUrl();
            locations << server.baseUrl().chopped(1);
        }
    }
    Downloader http;
    const std::unique_ptr<FileSource> source = depotSource(settings.join(u" | "_s), http);
    QCOMPARE(source->depots().size(), depots.size());

    FakePlatform platform(drive.path());
    platform.freeBytes = 3 << 20; // room for every depot's true archive
    const QString archive = drive.filePath(QStringLiteral("Castell/Castell/castell.zip"));
    QVERIFY(writeFile(archive, kOldArchive));
    QString keyProblem;
    JobEnvironment environment{platform, *source};
    if (keyed)
        environment.depotKey = minisign::PublicKey::parse(m_key.publicLine, &keyProblem);
    environment.transfers = {1, 20, cancel ? 20000 : 300};
    InstallJob job(planFor(package(PackageId::Castell)), QStringLiteral("Castell"), environment);
    std::optional<JobResult> result;
    QStringList lines;
    QObject::connect(&job, &InstallJob::finished, [&result](const JobResult &r) { result = r; });
    QObject::connect(&job, &InstallJob::logLine, [&lines](const QString &line) { lines << line; });
    job.start();
    // The probe of the archive's end asks for its last bytes ("bytes=-N"); a download from the start
    // asks for no range, and one that goes on from a partial file for "bytes=N-".
    auto range = [](const HttpFixtureServer::Request &r) { return r.header("Range"); };
    auto askedForArchive = [&range](const HttpFixtureServer &server) {
        const QList<HttpFixtureServer::Request> requests = server.requests();
        return std::any_of(requests.begin(), requests.end(), [&range](const HttpFixtureServer::Request &r) {
            return r.path.endsWith("castell8.zip") && !range(r).startsWith("bytes=-");
        });
    };
    if (cancel) {
        QVERIFY(waitUntil([&] { return askedForArchive(*servers.front()); }));
        QTest::qWait(50);
        job.cancel();
    }
    QVERIFY(waitUntil([&result] { return result.has_value(); }, 30000));

    const QString unpacked = drive.filePath(QStringLiteral("Castell/Castell/Castell.exe"));
    const QStringList left =
        QDir(drive.filePath(QStringLiteral("Castell/Castell"))).entryList(QDir::Files | QDir::Hidden);
    if (servedBy < 0) {
        QCOMPARE(result->outcome, cancel ? JobResult::Outcome::Cancelled : JobResult::Outcome::Failed);
        QVERIFY2(result->message.contains(message), qPrintable(result->message));
        QCOMPARE(readAll(archive), kOldArchive);
        QVERIFY(!QFile::exists(unpacked));
        QCOMPARE(left, QStringList{QStringLiteral("castell.zip")}); // nothing kept beside it
        if (cancel)
            QVERIFY(!askedForArchive(*servers.back()));
        return;
    }
    QVERIFY2(result->ok(), qPrintable(result->message));
    QCOMPARE(readAll(unpacked), QByteArray("MZ castell"));
    const QString served = locations.at(servedBy);
    QVERIFY2(lines.contains(u"\r\n- Preuzeto sa: %1 (c:\\Castell\\Castell\\castell.zip)"_s.arg(served)),
             qPrintable(lines.join(u'|')));
    const QByteArray visits = readAll(drive.filePath(QStringLiteral("Castell/vela-visit.log")));
    QVERIFY2(visits.contains(u"  sa %1\n"_s.arg(served).toUtf8()), visits.constData());
    // What the first depot cut short is not continued from the second.
    for (const auto &server : servers)
        for (const HttpFixtureServer::Request &request : server->requests())
            QVERIFY2(!range(request).startsWith("bytes=") || range(request).startsWith("bytes=-"),
                     range(request).constData());
}

QTEST_MAIN(TstDepotJobs)
// A depot nobody answers at is asked once: the files after the first go to the others first, and it
// stays the last resort.
void TstDepotJobs::deadDepotGoesLast() {
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 deadPort = closed.serverPort();
    closed.close();
    HttpFixtureServer good;
    for (const char *name : {"a", "b", "c"})
        good.setRoute(QStringLiteral("/install/%1").arg(QLatin1String(name)), {.body = QByteArray(name)});
    QTemporaryDir dir;
    Downloader http;
    const std::unique_ptr<FileSource> source =
        depotSource(QStringLiteral("http://127.0.0.1:%1/|%2").arg(deadPort).arg(good.baseUrl()), http);
    QStringList retriesPerFile;
    for (const char *name : {"a", "b", "c"}) {
        DownloadRequest request;
        request.localFile = dir.filePath(QLatin1String(name));
        request.policy.attempts = 2;
        request.policy.retryPauseMs = 10;
        DownloadHandler *handler =
            source->fetch(QStringLiteral("install/%1").arg(QLatin1String(name)), request);
        int retries = 0;
        std::optional<DownloadResult> result;
        connect(handler, &DownloadHandler::retrying, this, [&retries] { ++retries; });
        connect(handler, &DownloadHandler::finished, this,
                [&result](const DownloadResult &r) { result = r; });
        QVERIFY(waitUntil([&] { return result.has_value(); }, 20000));
        QVERIFY2(result->ok(), qPrintable(result->errorText));
        QCOMPARE(result->depot, QUrl(good.baseUrl()).toString(QUrl::RemovePath));
        retriesPerFile << QString::number(retries);
    }
    QCOMPARE(retriesPerFile, (QStringList{u"1"_s, u"0"_s, u"0"_s}));
}

#include "tst_depot_jobs.moc"
