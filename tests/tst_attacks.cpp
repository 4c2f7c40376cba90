// A hostile depot or a local user against the tool: one row per attack. Each row checks what the user
// sees, what is left on disk, and that nothing was started or written where it should not be.
#include "depot/Mirror.h"
#include "depot/SignedList.h"
#include "platform/QtCompat.h"
#include "support/BoxRecorder.h"
#include "support/DepotBuilder.h"
#include "support/FakePlatform.h"
#include "support/HttpFixtureServer.h"
#include "support/Wait.h"
#include "support/Wine.h"
#include "support/WorkPage.h"
#include "support/ZipBuilder.h"

#include "download/FileSource.h"
#include "install/InstallJob.h"
#include "ui/kod_F_Vela_Install.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <optional>

#include <sys/stat.h>

using namespace vela;
using Server = test::HttpFixtureServer;

namespace {

using test::sha256;

const QString kList = QStringLiteral("/install/SHA256SUMS");
const QString kHeidi = QStringLiteral("/install/alati/HeidiSQL_9.3.0.4984_Setup.exe");
const QByteArray kHeidiBody = "demo Heidi SQL";
const QByteArray kGood = "earlier good copy";
// Any valid key: no list on the fixture server is signed with it.
const QString kSomeKey = QStringLiteral("RWSQb4utYud/lGHyy+hF5NvBvWUXwRSPBiSoVOErK7REajLuSxbdthOY");

// Every file below root, relative, sorted.
QStringList filesOf(const QString &root) {
    QStringList out;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(root).relativeFilePath(it.next());
    out.sort();
    return out;
}

// A named pipe at path: opening it for reading waits for a writer.
bool makePipe(const QString &path) {
    return QProcess::execute(QStringLiteral("mkfifo"), {path}) == 0;
}

minisign::PublicKey demoPublicKey() {
    QString problem;
    return *minisign::PublicKey::parse(test::demoKeyPair().publicLine, &problem);
}

// A signature of list by the demo key with trustedComment.
QByteArray demoSignature(const QByteArray &list, const QByteArray &trustedComment) {
    QString problem;
    const auto key = minisign::SecretKey::parse(test::readFile(test::demoKeyPair().secretFile), {}, &problem);
    return key ? key->sign(list, trustedComment) : QByteArray();
}

MirrorResult runMirror(Mirror &mirror) {
    std::optional<MirrorResult> result;
    QObject::connect(&mirror, &Mirror::finished, [&result](const MirrorResult &r) { result = r; });
    mirror.start();
    test::waitUntil([&result] { return result.has_value(); }, 60000);
    return result.value_or(MirrorResult{false, 0, 0, QStringLiteral("the mirror did not end")});
}

} // namespace

class TestAttacks : public QObject {
    Q_OBJECT

    // The depot on the fixture server, drive C in a folder, the main window on its work page.
    struct Visit : test::WorkPageVisit {
        Visit() { server.setRoute(kHeidi, {.body = kHeidiBody}); }
        void open() { WorkPageVisit::open(true); }
        // "Heidi SQL" from the tools menu, to its end.
        void fetchHeidi() { trigger("MenuItem10"); }
    };

private Q_SLOTS:
    void attack_data() {
        QTest::addColumn<QString>("attack");
        QTest::addColumn<QString>("boxText"); // empty: no box, the file is fetched and kept
        using namespace Qt::StringLiterals;
        // The depot's checksum list cannot silently stop counting.
        QTest::newRow("list missing (404): files kept unchecked") << u"list 404"_s << QString();
        QTest::newRow("list answers 503")
            << u"list 503"_s
            << u"Spisak kontrolnih suma install/SHA256SUMS nije moguće pročitati. Server je prijavio "
               "sopstvenu grešku (503). Pokušajte ponovo za nekoliko minuta; ako se ponavlja, javite se "
               "podršci.\nUnexpected response status code: 503"_s;
        QTest::newRow("list cut mid-transfer") << u"list cut"_s << u"The connection was closed after 70 of"_s;
        QTest::newRow("list with a line that does not parse")
            << u"list malformed"_s << u"red 2 nije u obliku"_s;
        QTest::newRow("list over 1 MiB, announced") << u"list oversized"_s << u"veći je od 1048576 bajtova"_s;
        QTest::newRow("list over 1 MiB, chunked")
            << u"list oversized chunked"_s << u"veći je od 1048576 bajtova"_s;
        QTest::newRow("list with BOM, CRLF and binary marker is read") << u"list bom"_s << QString();
        QTest::newRow("list names another digest") << u"list wrong digest"_s << u"SHA-256 se ne poklapa"_s;
        // With a "#blake2b" line the BLAKE2b is what counts: a file that matches only the SHA-256 line
        // is refused.
        QTest::newRow("BLAKE2b line read, file kept") << u"blake2b good"_s << QString();
        QTest::newRow("BLAKE2b differs, SHA-256 matches")
            << u"blake2b wrong digest"_s << u"BLAKE2b se ne poklapa"_s;
        QTest::newRow("BLAKE2b line of the wrong length")
            << u"blake2b malformed"_s << u"red 1 nije u obliku"_s;
        // A new file does not take on what was planted at its place.
        QTest::newRow("planted 0777 target") << u"planted 0777"_s << QString();
        // Bounded downloads.
        QTest::newRow("file over the list's size, announced")
            << u"oversized listed"_s << u"je veća od dozvoljenih 10 bajtova"_s;
        QTest::newRow("file over the list's size, chunked")
            << u"oversized listed chunked"_s << u"je veća od dozvoljenih 10 bajtova"_s;
        QTest::newRow("file over the setting's limit")
            << u"oversized setting"_s << u"je veća od dozvoljenih 12 bajtova"_s;
        // A key that is there cannot mean "no key".
        QTest::newRow("key setting blank") << u"key blank"_s << u"DepotPublicKey nije ispravno"_s;
        QTest::newRow("key setting with a comma, read back as a list")
            << u"key list"_s << u"DepotPublicKey nije ispravno"_s;
        QTest::newRow("pinned key, none in the settings, no list")
            << u"key pinned"_s << u"Na serveru nema spiska datoteka"_s;
        // Special files at the names the job uses.
        QTest::newRow("pipe at the resume note") << u"pipe note"_s << QString();
        QTest::newRow("folder at the partial file") << u"folder partial"_s << QString();
        // A trickle that never stalls still ends, as a stall for the retries.
        QTest::newRow("trickle below the lowest speed")
            << u"trickle"_s << u"Less than 1024 bytes per second from 127.0.0.1"_s;
        // The damaged part is the one kept on disk, not the server's file.
        QTest::newRow("kept part damaged")
            << u"damaged partial"_s << u"sačuvan od ranijeg pokušaja (4 bajtova) bio je oštećen"_s;
        QTest::newRow("kept part damaged, re-hashed with BLAKE2b")
            << u"damaged partial blake2b"_s
            << u"sačuvan od ranijeg pokušaja (4 bajtova) bio je oštećen: sa njim se BLAKE2b ne poklapa"_s;
        // A depot in a folder hands over its own files only: not a file this user may read elsewhere.
        QTest::newRow("folder depot, installer linked to a file outside")
            << u"folder linked file"_s << u"u depou je veza"_s;
        QTest::newRow("folder depot, a folder on the way linked outside")
            << u"folder linked folder"_s << u"u depou je veza"_s;
        // A list the key signed, but older than one this computer has taken: its files are old ones.
        QTest::newRow("signed list older than one accepted")
            << u"replay older"_s << u"Server nudi stariji depo"_s;
        QTest::newRow("signed list without a date after a dated one")
            << u"replay undated"_s << u"nema datum potpisa"_s;
    }

    void attack() {
        using namespace Qt::StringLiterals;
        QFETCH(QString, attack);
        QFETCH(QString, boxText);
        test::BoxRecorder boxes;
        Visit v;
        const QString local = v.c(QStringLiteral("Castell/tools/HeidiSQL_9.3.0.4984_Setup.exe"));
        QDir().mkpath(QFileInfo(local).path());
        QFile good(local);
        QVERIFY(good.open(QIODevice::WriteOnly));
        good.write(kGood);
        good.close();

        const QByteArray line = "  install/alati/HeidiSQL_9.3.0.4984_Setup.exe\n";
        QTemporaryDir elsewhere; // the depot in a folder, and what lies outside it
        const QString depot = elsewhere.filePath(QStringLiteral("depot"));
        const QString outside = elsewhere.filePath(QStringLiteral("outside"));
        constexpr qint64 kAccepted = 1765800000; // the date of the newest list this computer took
        QByteArray bigList;
        for (int i = 0; bigList.size() <= 1024 * 1024; ++i)
            bigList += sha256(QByteArray::number(i)) + "  install/filler/" + QByteArray::number(i) + '\n';
        if (attack == QLatin1String("list 503"))
            v.server.forceStatus(kList, 503);
        else if (attack == QLatin1String("list cut"))
            v.server.setRoute(kList, {.body = sha256(kHeidiBody) + line + sha256("x") + line,
                                      .mode = Server::Mode::CutAfter,
                                      .cutAfter = 70});
        else if (attack == QLatin1String("list malformed"))
            v.server.setRoute(kList, {.body = sha256(kHeidiBody) + line + "not a checksum line\n"});
        else if (attack == QLatin1String("list oversized"))
            v.server.setRoute(kList, {.body = bigList});
        else if (attack == QLatin1String("list oversized chunked"))
            v.server.setRoute(kList, {.body = bigList, .mode = Server::Mode::Chunked, .chunkSize = 65536});
        else if (attack == QLatin1String("list bom"))
            v.server.setRoute(kList, {.body = "\xEF\xBB\xBF# made by sha256sum\r\n" + sha256(kHeidiBody) +
                                              " *install/alati/HeidiSQL_9.3.0.4984_Setup.exe\r\n"});
        else if (attack == QLatin1String("list wrong digest"))
            v.server.setRoute(kList, {.body = sha256("something else") + line});
        else if (attack == QLatin1String("blake2b good"))
            v.server.setRoute(kList, {.body = "#blake2b " + test::blake2b(kHeidiBody) + line.mid(1) +
                                              sha256(kHeidiBody) + line});
        else if (attack == QLatin1String("blake2b wrong digest"))
            v.server.setRoute(kList, {.body = "#blake2b " + test::blake2b("something else") + line.mid(1) +
                                              sha256(kHeidiBody) + line});
        else if (attack == QLatin1String("blake2b malformed"))
            v.server.setRoute(kList, {.body = "#blake2b " + test::blake2b(kHeidiBody).left(64) + line.mid(1) +
                                              sha256(kHeidiBody) + line});
        else if (attack == QLatin1String("planted 0777"))
            QVERIFY(QFile::setPermissions(local, QFileDevice::Permissions(0x7777)));
        else if (attack.startsWith(QLatin1String("oversized listed"))) {
            v.server.setRoute(kList, {.body = "#size 10 install/alati/HeidiSQL_9.3.0.4984_Setup.exe\n"});
            if (attack.endsWith(QLatin1String("chunked")))
                v.server.setRoute(kHeidi,
                                  {.body = kHeidiBody, .mode = Server::Mode::Chunked, .chunkSize = 4});
        } else if (attack == QLatin1String("oversized setting")) {
            v.settings.maxDownloadBytes = 12;
        } else if (attack == QLatin1String("key blank")) {
            v.settings.depotPublicKey = QString();
        } else if (attack == QLatin1String("key list")) {
            const QString ini = v.drive.filePath(QStringLiteral("VelaInstall.conf"));
            QVERIFY(test::writeFile(ini, "[General]\nDepotPublicKey=" + kSomeKey.toLatin1() + ",\n"));
            QSettings store(ini, QSettings::IniFormat);
            v.settings.depotPublicKey = Settings::load(store).depotPublicKey;
            QFile::remove(ini);
        } else if (attack == QLatin1String("key pinned")) {
            v.settings.pinnedDepotKey = kSomeKey;
        } else if (attack == QLatin1String("pipe note")) {
            if (test::underWine())
                QSKIP("no named pipes here");
            QVERIFY(makePipe(partialNoteFor(local)));
        } else if (attack == QLatin1String("folder partial")) {
            QVERIFY(QDir().mkpath(partialFileFor(local)));
        } else if (attack == QLatin1String("trickle")) {
            // 200 bytes a second, every 5 ms: never quiet for the stall limit.
            v.server.setRoute(kHeidi, {.body = QByteArray(100000, 'h'), .rate = 1});
            v.settings.downloadAttempts = 2;
            v.settings.retryPauseMs = 10;
            v.settings.lowSpeedBytesPerSecond = 1024;
            v.settings.lowSpeedWindowMs = 300;
        } else if (attack.startsWith(QLatin1String("folder linked"))) {
            if (test::underWine())
                QSKIP("QFile::link makes a shortcut there, not a link");
            // Stands for a file only root may read, which the tool run as root could otherwise hand over.
            QVERIFY(
                test::writeFile(outside + QStringLiteral("/HeidiSQL_9.3.0.4984_Setup.exe"), "not published"));
            QVERIFY(QDir().mkpath(depot + QStringLiteral("/install")));
            if (attack.endsWith(QLatin1String("file")))
                QVERIFY(
                    QDir().mkpath(depot + QStringLiteral("/install/alati")) &&
                    QFile::link(outside + QStringLiteral("/HeidiSQL_9.3.0.4984_Setup.exe"), depot + kHeidi));
            else
                QVERIFY(QFile::link(outside, depot + QStringLiteral("/install/alati")));
            v.settings.downloadBaseUrl = depot + u'/';
        } else if (attack.startsWith(QLatin1String("replay"))) {
            const QByteArray list = sha256(kHeidiBody) + line;
            const QByteArray comment = attack.endsWith(QLatin1String("older"))
                                           ? datedComment(kAccepted - 86400, "depo od juče")
                                           : QByteArray("depo bez datuma");
            v.server.setRoute(kList, {.body = list});
            v.server.setRoute(kList + QStringLiteral(".minisig"), {.body = demoSignature(list, comment)});
            v.settings.depotPublicKey = test::demoKeyPair().publicLine;
            v.platform.lists.dates[demoPublicKey().keyIdText()] = kAccepted;
        } else if (attack.startsWith(QLatin1String("damaged partial"))) {
            const QByteArray blake2b = attack.endsWith(QLatin1String("blake2b"))
                                           ? "#blake2b " + test::blake2b(kHeidiBody) + line.mid(1)
                                           : QByteArray();
            v.server.setRoute(kList, {.body = blake2b + sha256(kHeidiBody) + line});
            v.server.setRoute(kHeidi, {.body = kHeidiBody, .etag = "h1"});
            QVERIFY(test::writeFile(partialFileFor(local), "XXXX"));
            const QJsonObject note{{u"url"_s, v.server.url(kHeidi).toString(QUrl::FullyEncoded)},
                                   {u"length"_s, double(kHeidiBody.size())},
                                   {u"etag"_s, u"\"h1\""_s},
                                   {u"lastModified"_s, QString()}};
            QVERIFY(test::writeFile(partialNoteFor(local), QJsonDocument(note).toJson()));
        }
        v.open();
        v.fetchHeidi();

        const bool kept = boxText.isEmpty();
        if (kept) {
            QCOMPARE(boxes.texts(), QStringList());
            QCOMPARE(test::readFile(local), kHeidiBody);
            QVERIFY(!v.window->findChild<QLabel *>(QStringLiteral("Label32"))->isHidden());
        } else {
            QCOMPARE(boxes.ids(), QStringList{ui::box::kDownloadError});
            QVERIFY2(boxes.texts().first().contains(boxText), qPrintable(boxes.texts().first()));
            QCOMPARE(test::readFile(local), kGood);
            QVERIFY(v.window->findChild<QLabel *>(QStringLiteral("Label32"))->isHidden());
        }
        if (((attack.startsWith(QLatin1String("list")) && attack != QLatin1String("list wrong digest")) ||
             attack.startsWith(QLatin1String("replay")) || attack == QLatin1String("blake2b malformed")) &&
            !kept) {
            // The job stopped at the list: the file itself was never asked for.
            for (const auto &request : v.server.requests())
                QVERIFY(QString::fromUtf8(request.path) != kHeidi);
        }
        if (attack == QLatin1String("planted 0777")) {
            // The mode a file of that name created now gets.
            QFile fresh(v.c(QStringLiteral("fresh.exe")));
            QVERIFY(fresh.open(QIODevice::WriteOnly));
            const QFileDevice::Permissions expected = fresh.permissions();
            fresh.close();
            fresh.remove();
            QCOMPARE(QFile::permissions(local), expected);
        }
        if (attack.startsWith(QLatin1String("damaged partial"))) {
            // The kept part was used, and is gone now: the next click starts from nothing.
            const auto requests = v.server.requests();
            QVERIFY(std::any_of(requests.begin(), requests.end(),
                                [](const Server::Request &r) { return r.header("Range") == "bytes=4-"; }));
        }
        if (attack == QLatin1String("trickle"))
            QCOMPARE(v.window->logLines().filter(QStringLiteral("Ponovni pokušaj 2/2")).size(), 1);
        if (attack.startsWith(QLatin1String("replay")))
            QCOMPARE(v.platform.lists.dates.value(demoPublicKey().keyIdText()), kAccepted);
        QVERIFY(v.platform.starts.isEmpty());
        // Beside the installer, only the visit report's record of the job; a key that is not usable
        // stops it before it begins.
        QStringList expected{QStringLiteral("c/Castell/tools/HeidiSQL_9.3.0.4984_Setup.exe")};
        if (attack != QLatin1String("key blank") && attack != QLatin1String("key list"))
            expected << QStringLiteral("c/Castell/vela-visit.log");
        QCOMPARE(filesOf(v.drive.path()), expected);
    }

    // The office's copy of a depot for a site without internet (vela-depot mirror): nothing written
    // through a link, never looking complete when it is not, never going back to an older list.
    void mirrorAttack_data() {
        QTest::addColumn<QString>("attack");
        QTest::addColumn<QString>("problem"); // a part of what the mirror says
        using namespace Qt::StringLiterals;
        QTest::newRow("target holds a link at the list") << u"link at list"_s << u"je veza"_s;
        QTest::newRow("a folder swapped for a link while copying") << u"link swapped in"_s << u"je veza"_s;
        QTest::newRow("a file the list gives no size for runs on")
            << u"endless"_s << u"veća od dozvoljenih 4096 bajtova"_s;
        QTest::newRow("a copy over an earlier one fails") << u"fails again"_s << u"BLAKE2b se ne poklapa"_s;
        QTest::newRow("a list older than one accepted") << u"older"_s << u"Server nudi stariji depo"_s;
    }

    void mirrorAttack() {
        QFETCH(QString, attack);
        QFETCH(QString, problem);
        const bool links = attack.startsWith(QLatin1String("link"));
        if (links && test::underWine())
            QSKIP("QFile::link makes a shortcut there, not a link");
        QTemporaryDir dir;
        const QString source = dir.filePath(QStringLiteral("source"));
        const QString target = dir.filePath(QStringLiteral("target"));
        const QString outside = dir.filePath(QStringLiteral("outside"));
        QVERIFY(QDir().mkpath(outside));
        QVERIFY(test::writeFile(outside + QStringLiteral("/SHA256SUMS"), "not the depot's"));
        const QMap<QString, QByteArray> files = test::everyFetchableFile();
        constexpr qint64 kSigned = 1765800000;
        test::publishFolder(source, files, test::demoKeyPair(), "depo", kSigned);
        const QString firstPath = fetchablePaths().first();
        const minisign::PublicKey key = demoPublicKey();
        test::MemoryDepotLists lists;
        Server server;
        server.setRootFolder(source);
        QString from = source;

        if (attack == QLatin1String("link at list")) {
            QVERIFY(QDir().mkpath(target + QStringLiteral("/install")));
            QVERIFY(QFile::link(outside + QStringLiteral("/SHA256SUMS"), target + u'/' + kListPath));
        } else if (attack == QLatin1String("endless")) {
            // Listed without its size, and the server sends far more than the file it lists.
            QByteArray list;
            for (const QByteArray &line : test::readFile(source + u'/' + kListPath).split('\n'))
                if (!line.isEmpty() &&
                    !(line.startsWith("#size ") && line.endsWith(' ' + firstPath.toUtf8())))
                    list += line + '\n';
            QVERIFY(test::writeFile(source + u'/' + kListPath, list));
            QVERIFY(test::writeFile(source + u'/' + kSignaturePath,
                                    demoSignature(list, datedComment(kSigned, "depo"))));
            server.setRoute(
                u'/' + firstPath,
                {.body = QByteArray(1024 * 1024, 'x'), .mode = Server::Mode::Chunked, .chunkSize = 65536});
            from = server.baseUrl();
        } else if (attack == QLatin1String("fails again")) {
            // A complete copy, then the depot's next version with a file that does not match its list.
            Mirror first(source, target, key, qint64(1) << 30, lists);
            const MirrorResult done = runMirror(first);
            QVERIFY2(done.ok, qPrintable(done.problem));
            QMap<QString, QByteArray> next = files;
            for (auto it = next.begin(); it != next.end(); ++it)
                it.value() = "next version of " + it.key().toUtf8();
            test::publishFolder(source, next, test::demoKeyPair(), "depo", kSigned + 86400);
            QVERIFY(test::writeFile(source + u'/' + files.lastKey(), "changed after signing"));
        } else if (attack == QLatin1String("older")) {
            lists.dates[key.keyIdText()] = kSigned + 1;
        }

        Mirror mirror(from, target, key, 4096, lists);
        if (attack == QLatin1String("link swapped in")) {
            // Once the target was looked over: a folder the copy is about to fill becomes a link.
            QObject::connect(&mirror, &Mirror::line, [&](const QString &text) {
                if (text.startsWith(QStringLiteral("Potpis je ispravan"))) {
                    QDir().mkpath(target + QStringLiteral("/install"));
                    QFile::link(outside, target + QStringLiteral("/install/alati"));
                }
            });
        }
        const MirrorResult result = runMirror(mirror);
        QVERIFY(!result.ok);
        QVERIFY2(result.problem.contains(problem), qPrintable(result.problem));
        if (links) {
            // Named, so that whoever runs the copy can find it.
            const QString link = attack == QLatin1String("link at list")
                                     ? target + u'/' + kListPath
                                     : target + QStringLiteral("/install/alati");
            QVERIFY2(result.problem.contains(QDir::toNativeSeparators(link)), qPrintable(result.problem));
        }
        // Nothing went out of the target, and what is left there is not a depot a job would take.
        QCOMPARE(filesOf(outside), QStringList{QStringLiteral("SHA256SUMS")});
        QCOMPARE(test::readFile(outside + QStringLiteral("/SHA256SUMS")), QByteArray("not the depot's"));
        QVERIFY(!checkSignedList(key, test::readFile(target + u'/' + kListPath),
                                 test::readFile(target + u'/' + kSignaturePath))
                     .list);
        if (attack == QLatin1String("endless"))
            QVERIFY(!QFile::exists(target + u'/' + firstPath));
        if (attack == QLatin1String("older"))
            QCOMPARE(lists.dates.value(key.keyIdText()), kSigned + 1);
    }

    // A file fetched and checked against the list, then changed on disk before its link is clicked:
    // the installer is not started, the scripts are not applied.
    void fileSwappedAfterCheck_data() {
        QTest::addColumn<QStringList>("menuItems"); // what fetches the files
        QTest::addColumn<QString>("file");          // under C:, the one swapped
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("box");
        QTest::addColumn<bool>("pipe"); // a named pipe takes the file's place, not other bytes
        QTest::addColumn<QString>("boxText");
        QTest::addColumn<bool>("blake2b"); // the list has "#blake2b" lines: the second check uses them
        const QString changed = QStringLiteral("se promenila posle provere");
        const QString notFile = QStringLiteral("nije obična datoteka");
        const QStringList heidi{QStringLiteral("MenuItem10")};
        const QStringList scripts{QStringLiteral("MenuItem12"), QStringLiteral("MenuItem13")};
        const QString installer = QStringLiteral("Castell/tools/HeidiSQL_9.3.0.4984_Setup.exe");
        const QString script = QStringLiteral("Castell/Velasoftware/ESIR_database.sql");
        QTest::newRow("installer") << heidi << installer << QStringLiteral("Label32")
                                   << ui::box::kHandlerError << false << changed + QStringLiteral(" (SHA-256")
                                   << false;
        QTest::newRow("database script") << scripts << script << QStringLiteral("Label26")
                                         << ui::box::kDatabaseCreation << false << changed << false;
        QTest::newRow("installer, list with BLAKE2b")
            << heidi << installer << QStringLiteral("Label32") << ui::box::kHandlerError << false
            << changed + QStringLiteral(" (BLAKE2b") << true;
        QTest::newRow("database script, list with BLAKE2b")
            << scripts << script << QStringLiteral("Label26") << ui::box::kDatabaseCreation << false
            << changed + QStringLiteral(" (BLAKE2b") << true;
        // Opening a pipe waits for a writer: refused at once instead of holding the window.
        QTest::newRow("installer swapped for a pipe") << heidi << installer << QStringLiteral("Label32")
                                                      << ui::box::kHandlerError << true << notFile << false;
        QTest::newRow("database script swapped for a pipe")
            << scripts << script << QStringLiteral("Label26") << ui::box::kDatabaseCreation << true << notFile
            << false;
    }

    void fileSwappedAfterCheck() {
        QFETCH(QStringList, menuItems);
        QFETCH(QString, file);
        QFETCH(QString, link);
        QFETCH(QString, box);
        QFETCH(bool, pipe);
        QFETCH(QString, boxText);
        QFETCH(bool, blake2b);
        if (pipe && test::underWine())
            QSKIP("no named pipes here");
        test::BoxRecorder boxes;
        Visit v;
        QByteArray list;
        for (const char *path : {"install/alati/HeidiSQL_9.3.0.4984_Setup.exe",
                                 "install/database/ESIR_database.sql", "install/database/ESIR_tables.sql"}) {
            const QByteArray body = QByteArray("published ") + path;
            v.server.setRoute(QLatin1Char('/') + QLatin1String(path), {.body = body});
            if (blake2b)
                list += "#blake2b " + test::blake2b(body) + ' ' + path + '\n';
            list += sha256(body) + "  " + path + '\n';
        }
        v.server.setRoute(kList, {.body = list});
        v.open();
        for (const QString &item : menuItems) {
            v.window->PopupMenu1()->findChild<QAction *>(item)->trigger();
            QVERIFY(test::waitUntil([&v] { return !v.window->isJobRunning(); }));
        }
        QCOMPARE(boxes.texts(), QStringList());
        if (pipe)
            QVERIFY(QFile::remove(v.c(file)) && makePipe(v.c(file)));
        else
            QVERIFY(test::writeFile(v.c(file), "DROP DATABASE mysql;"));

        auto *label = v.window->findChild<QLabel *>(link);
        QVERIFY(!label->isHidden());
        v.clickLink(label);
        QCOMPARE(boxes.ids(), QStringList{box});
        QVERIFY2(boxes.texts().first().contains(boxText), qPrintable(boxes.texts().first()));
        QVERIFY(v.platform.starts.isEmpty());
        QVERIFY(!v.window->logLines().join(QLatin1Char('\n')).contains(QStringLiteral("izvršen")));
    }

    // A name in a package that tries to write a line of its own into the log pane and into
    // vela-visit.log: it stays inside the line that quotes it, escaped.
    void forgedLine_data() {
        QTest::addColumn<QString>("breaker");
        QTest::newRow("carriage return") << QStringLiteral("\r");
        QTest::newRow("line feed") << QStringLiteral("\n");
        QTest::newRow("line separator") << QString(QChar(0x2028));
        QTest::newRow("paragraph separator") << QString(QChar(0x2029));
        QTest::newRow("next line (C1)") << QString(QChar(0x85));
        QTest::newRow("right-to-left override") << QString(QChar(0x202E));
    }

    void forgedLine() {
        QFETCH(QString, breaker);
        test::BoxRecorder boxes;
        Visit v;
        const QString forged = QStringLiteral("2026-01-01T00:00:00+01:00  uspešno  izvor FORGED");
        // Unsafe, so that the extractor quotes it in its message.
        const QString name = QStringLiteral("../x") + breaker + forged;
        v.server.setRoute(QStringLiteral("/install/ESIRVela/castell8.zip"),
                          {.body = test::makeZip({{name, "x"}})});
        v.open();
        v.window->findChild<QToolButton *>(QStringLiteral("SpeedButton3"))->click();
        QVERIFY(test::waitUntil([&v] { return !v.window->isJobRunning(); }));
        QCOMPARE(boxes.ids(), QStringList{ui::box::kHandlerError});
        QVERIFY2(boxes.texts().first().contains(QStringLiteral("Unsafe entry name")),
                 qPrintable(boxes.texts().first()));

        // Every way a viewer may break a line, and the marks that turn one around.
        static const QRegularExpression breaks(QStringLiteral("[\\r\\n\\x{85}\\x{2028}\\x{2029}]"));
        auto checkLines = [&forged](const QString &text, const char *where) {
            for (const QChar c : {QChar(0x2028), QChar(0x2029), QChar(0x202E), QChar(0x85), QChar(u'\r')})
                QVERIFY2(!text.contains(c), where);
            for (const QString &line : text.split(breaks))
                QVERIFY2(!line.startsWith(forged.left(10)) || !line.contains(QStringLiteral("FORGED")),
                         where);
            QVERIFY2(text.contains(QStringLiteral("FORGED")), where); // quoted, inside its line
        };
        const QString visits =
            QString::fromUtf8(test::readFile(v.c(QStringLiteral("Castell/vela-visit.log"))));
        checkLines(visits, "vela-visit.log");
        QCOMPARE(visits.count(QStringLiteral("uspešno")), 2); // "neuspešno" and the quoted one
        checkLines(v.window->logLines().join(QLatin1Char('\n')), "log pane");
        QVERIFY(!boxes.texts().first().contains(breaker));
    }

    // The root and the installers' folder are reached through real folders only: a link on the way
    // stops the job with a box that names it, before anything is fetched, and nothing is written
    // where it leads.
    void linkOnTheWay_data() {
        QTest::addColumn<QString>("link"); // under drive C, to a folder outside it
        QTest::addColumn<bool>("leadsNowhere");
        QTest::addColumn<QString>("named");
        QTest::newRow("root") << QStringLiteral("Castell") << false << QStringLiteral("C:\\Castell\\");
        QTest::newRow("root leading nowhere yet")
            << QStringLiteral("Castell") << true << QStringLiteral("C:\\Castell\\");
        QTest::newRow("installers' folder on the way")
            << QStringLiteral("Castell/tools") << false << QStringLiteral("C:\\Castell\\tools\\");
    }

    void linkOnTheWay() {
        QFETCH(QString, link);
        QFETCH(bool, leadsNowhere);
        QFETCH(QString, named);
        if (QSysInfo::kernelType() == QLatin1String("winnt"))
            QSKIP("QFile::link makes a shortcut there, not a link");
        test::BoxRecorder boxes;
        Visit v;
        const QString elsewhere = v.drive.filePath(QStringLiteral("elsewhere"));
        if (!leadsNowhere)
            QVERIFY(QDir().mkpath(elsewhere));
        QVERIFY(QDir().mkpath(QFileInfo(v.c(link)).path()));
        QVERIFY(QFile::link(elsewhere, v.c(link)));
        v.open();
        v.fetchHeidi();
        QCOMPARE(boxes.ids(), QStringList{ui::box::kHandlerError});
        QVERIFY2(boxes.texts().first().contains(named + QStringLiteral(" nije pravi folder, već link")),
                 qPrintable(boxes.texts().first()));
        QVERIFY(v.server.requests().isEmpty());
        QCOMPARE(QFileInfo::exists(elsewhere), !leadsNowhere);
        QCOMPARE(filesOf(elsewhere), QStringList());
        QVERIFY(QFileInfo(v.c(link)).isSymLink());
    }

    // A listed archive changed at its name after its download was checked, before it is unpacked: what
    // the check passed is unpacked, or nothing. A file put in its place is not the one held; the held
    // one rewritten fails its second check. On Windows neither change gets past the hold.
    void archiveChangedAfterCheck_data() {
        QTest::addColumn<bool>("inPlace");
        QTest::addColumn<bool>("blake2b"); // the list gives the archive's BLAKE2b, which the unpacking checks
        QTest::newRow("replaced by another file") << false << false;
        QTest::newRow("rewritten in place") << true << false;
        QTest::newRow("BLAKE2b list, replaced by another file") << false << true;
        QTest::newRow("BLAKE2b list, rewritten in place") << true << true;
    }

    void archiveChangedAfterCheck() {
        QFETCH(bool, inPlace);
        QFETCH(bool, blake2b);
        QTemporaryDir drive;
        test::FakePlatform platform(drive.path());
        Server server;
        const QByteArray genuine = test::makeZip({{QStringLiteral("logo.png"), "genuine"}});
        const QByteArray forged =
            test::makeZip({{QStringLiteral("logo.png"), "forged"}, {QStringLiteral("version.dll"), "MZ"}});
        const QByteArray anyDesk = "demo AnyDesk";
        server.setRoute(QStringLiteral("/install/alati/images.zip"), {.body = genuine});
        server.setRoute(QStringLiteral("/install/alati/AnyDesk.exe"), {.body = anyDesk});
        const QByteArray blake2bLine =
            blake2b ? "#blake2b " + test::blake2b(genuine) + " install/alati/images.zip\n" : QByteArray();
        server.setRoute(kList, {.body = blake2bLine + sha256(genuine) + "  install/alati/images.zip\n" +
                                        sha256(anyDesk) + "  install/alati/AnyDesk.exe\n"});
        Downloader downloader;
        HttpSource source(downloader, server.baseUrl());
        InstallJob job(foldersAndImagesPlan(), QStringLiteral("Castell"), {platform, source});
        const QString archive = drive.filePath(QStringLiteral("Castell/IMAGES/images.zip"));
        bool changed = false;
        // Every file is fetched and checked; the unpacking follows.
        QObject::connect(&job, &InstallJob::downloaded, [&] {
            changed = inPlace ? test::writeFile(archive, forged)
                              : QFile::remove(archive) && test::writeFile(archive, forged);
        });
        std::optional<JobResult> result;
        QObject::connect(&job, &InstallJob::finished, [&](const JobResult &r) { result = r; });
        job.start();
        QVERIFY(test::waitUntil([&] { return result.has_value(); }));

        QCOMPARE(changed, QSysInfo::kernelType() != QLatin1String("winnt"));
        const QString logo = drive.filePath(QStringLiteral("Castell/IMAGES/logo.png"));
        QVERIFY(!QFile::exists(drive.filePath(QStringLiteral("Castell/IMAGES/version.dll"))));
        if (inPlace && changed) {
            QCOMPARE(result->step, JobResult::Step::Checksum);
            QVERIFY2(result->message.contains(QStringLiteral("se promenila posle provere")),
                     qPrintable(result->message));
            QVERIFY(!QFile::exists(logo));
        } else {
            QVERIFY2(result->ok(), qPrintable(result->message));
            QCOMPARE(test::readFile(logo), QByteArray("genuine"));
        }
    }

    // A new root is made as the system makes any folder, so that the applications' users may write in
    // it; only the installers' folder is closed to them.
    void newRootOpenInstallersClosed() {
        if (QSysInfo::kernelType() == QLatin1String("winnt"))
            QSKIP("a folder's permissions are its access list there, which Wine does not keep");
        // A mask that lets the group write, as many systems set it.
        const auto mask = ::umask(002);
        const auto restore = qScopeGuard([mask] { ::umask(mask); });
        test::BoxRecorder boxes;
        Visit v;
        v.open();
        v.fetchHeidi();
        QCOMPARE(boxes.texts(), QStringList());
        QVERIFY(QFile::permissions(v.c(QStringLiteral("Castell"))) & QFileDevice::WriteGroup);
        QCOMPARE(QFile::permissions(v.c(QStringLiteral("Castell/tools"))) &
                     (QFileDevice::WriteGroup | QFileDevice::WriteOther),
                 QFileDevice::Permissions());
    }

    // An installers' folder that someone else made before the first visit, with a library planted
    // for the installer to load: the installer is never fetched into it, nor started beside it.
    void installersFolderMadeByOthers_data() {
        using P = QFileDevice;
        const P::Permissions owner = P::ReadOwner | P::WriteOwner | P::ExeOwner | P::ReadUser | P::WriteUser |
                                     P::ExeUser | P::ReadGroup | P::ExeGroup | P::ReadOther | P::ExeOther;
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("movedAside");
        QTest::newRow("everyone may write") << int(owner | P::WriteGroup | P::WriteOther) << true;
        QTest::newRow("the group may write") << int(owner | P::WriteGroup) << true;
        QTest::newRow("only its owner, this user") << int(owner) << false;
    }

    void installersFolderMadeByOthers() {
        QFETCH(int, mode);
        QFETCH(bool, movedAside);
        if (QSysInfo::kernelType() == QLatin1String("winnt"))
            QSKIP("a folder's permissions are its access list there, which Wine does not keep");
        test::BoxRecorder boxes;
        Visit v;
        const QString tools = v.c(QStringLiteral("Castell/tools"));
        QVERIFY(QDir().mkpath(tools));
        QVERIFY(test::writeFile(tools + QStringLiteral("/version.dll"), "MZ planted"));
        QVERIFY(QFile::setPermissions(tools, QFileDevice::Permissions(QFlag(mode))));
        v.open();
        v.fetchHeidi();
        QCOMPARE(boxes.texts(), QStringList());
        QCOMPARE(test::readFile(tools + QStringLiteral("/HeidiSQL_9.3.0.4984_Setup.exe")), kHeidiBody);
        QCOMPARE(QFile::exists(tools + QStringLiteral("/version.dll")), !movedAside);
        const QStringList aside =
            QDir(v.c(QStringLiteral("Castell"))).entryList({QStringLiteral("tools.stari-*")}, QDir::Dirs);
        QCOMPARE(aside.size(), movedAside ? 1 : 0);
        const QString pane = v.window->logLines().join(QLatin1Char('\n'));
        QCOMPARE(pane.contains(QStringLiteral("C:\\Castell\\tools\\ su mogli da menjaju i drugi korisnici")),
                 movedAside);
        if (!movedAside)
            return;
        QCOMPARE(
            test::readFile(v.c(QStringLiteral("Castell/") + aside.first() + QStringLiteral("/version.dll"))),
            QByteArray("MZ planted"));
        QCOMPARE(QFile::permissions(tools) & (QFileDevice::WriteGroup | QFileDevice::WriteOther),
                 QFileDevice::Permissions());
    }
};

QTEST_MAIN(TestAttacks)
#include "tst_attacks.moc"
