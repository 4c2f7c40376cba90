// The support bundle: one ZIP beside the visit log with what support asks for first, the password
// blanked, and whatever could not be read listed in its summary instead of failing.
#include "support/FakePlatform.h"
#include "support/Wine.h"

#include "download/ArchiveExtractor.h"
#include "install/InstallSession.h"
#include "install/SupportBundle.h"
#include "platform/QtCompat.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using namespace vela;
using namespace Qt::StringLiterals;

namespace {

bool writeFile(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

QByteArray readFile(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
}

// The ZIP's files, unpacked by the tool's own extractor: name -> content.
QMap<QString, QByteArray> unpacked(const QString &zip, const QString &into) {
    createZipExtractor(1)->extractAll(zip, into, zip);
    QMap<QString, QByteArray> files;
    QDir dir(into);
    for (const QString &name : dir.entryList(QDir::Files))
        files.insert(name, readFile(dir.filePath(name)));
    for (const QString &name : QDir(dir.filePath(u"logs"_s)).entryList(QDir::Files))
        files.insert(u"logs/"_s + name, readFile(dir.filePath(u"logs/"_s + name)));
    return files;
}

} // namespace

class TestSupportBundle : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void contents_data() {
        QTest::addColumn<bool>("visitLog");
        QTest::addColumn<QStringList>("msiLogs");
        QTest::addColumn<QStringList>("missing"); // how the summary's lines of what is missing begin
        QTest::newRow("everything there")
            << true << QStringList{u"mariadb-a.log"_s, u"mariadb-b.log"_s} << QStringList{};
        QTest::newRow("a first visit: no log yet")
            << false << QStringList{} << QStringList{u"vela-visit.log: "_s, u"logs\\*.log: "_s};
        QTest::newRow("a link among the installers' logs")
            << true << QStringList{u"link:stran.log"_s, u"mariadb-a.log"_s}
            << QStringList{u"logs/stran.log: "_s};
    }

    void contents() {
        QFETCH(bool, visitLog);
        QFETCH(QStringList, msiLogs);
        QFETCH(QStringList, missing);
        if (test::underWine() && msiLogs.join(u'|').contains(u"link:"_s))
            QSKIP("QFile::link makes a shortcut there, not a link");
        QTemporaryDir drive;
        const QString root = drive.filePath(u"Castell"_s);
        QVERIFY(QDir().mkpath(root));
        if (visitLog)
            QVERIFY(writeFile(root + u"/vela-visit.log"_s, "2026-12-18T01:00:00+01:00  uspešno\n"));
        QTemporaryDir elsewhere;
        QVERIFY(writeFile(elsewhere.filePath(u"tajna.txt"_s), "not for the bundle"));
        for (const QString &log : msiLogs) {
            if (log == u"link:vela-visit.log"_s) {
                QFile::remove(root + u"/vela-visit.log"_s);
                QVERIFY(QFile::link(elsewhere.filePath(u"tajna.txt"_s), root + u"/vela-visit.log"_s));
            } else if (log.startsWith(u"link:"_s)) {
                QDir().mkpath(root + u"/logs"_s);
                QVERIFY(QFile::link(elsewhere.filePath(u"tajna.txt"_s), root + u"/logs/"_s + log.mid(5)));
            } else {
                QVERIFY(writeFile(root + u"/logs/"_s + log, "MSI (s) " + log.toUtf8()));
            }
        }
        SupportBundleInput input;
        input.root = root;
        input.rootShown = u"C:\\Castell\\"_s;
        input.findings = QStringList{u"- Alat nije pokrenut kao administrator."_s};
        input.windowsVersion = u"6.1, servisni paket 1"_s;
        input.toolVersion = u"3.0"_s;
        input.settings = QList<QPair<QString, QString>>{{u"DatabasePassword"_s, u"wen47"_s},
                                                        {u"DownloadBaseUrl"_s, u"http://depo/"_s}};
        input.now = QDateTime(QDate(2026, 12, 18), QTime(1, 2, 3));

        const SupportBundleResult result = writeSupportBundle(input);
        QVERIFY2(result.ok, qPrintable(result.problem));
        QCOMPARE(result.fileShown, u"C:\\Castell\\vela-podrska-20261218-010203.zip"_s);
        QCOMPARE(result.file, root + u"/vela-podrska-20261218-010203.zip"_s);
        QCOMPARE(result.missing.size(), missing.size());
        for (qsizetype i = 0; i < missing.size(); ++i)
            QVERIFY2(result.missing[i].startsWith(missing[i]), qPrintable(result.missing[i]));

        QTemporaryDir out;
        const QMap<QString, QByteArray> files = unpacked(result.file, out.path());
        QStringList expected{u"podesavanja.txt"_s, u"provere.txt"_s, u"sadrzaj.txt"_s, u"verzije.txt"_s};
        if (visitLog && !msiLogs.contains(u"link:vela-visit.log"_s))
            expected << u"vela-visit.log"_s;
        for (const QString &log : msiLogs)
            if (!log.startsWith(u"link:"_s))
                expected << u"logs/"_s + log;
        expected.sort();
        QStringList names = files.keys();
        names.sort();
        QCOMPARE(names, expected);
        for (const QString &log : msiLogs)
            if (!log.startsWith(u"link:"_s))
                QCOMPARE(files.value(u"logs/"_s + log), "MSI (s) " + log.toUtf8());
        QCOMPARE(files.value(u"podesavanja.txt"_s),
                 QByteArray("DatabasePassword=\r\nDownloadBaseUrl=http://depo/\r\n"));
        QVERIFY(files.value(u"provere.txt"_s).contains("nije pokrenut kao administrator"));
        QVERIFY(files.value(u"verzije.txt"_s).contains("Install Vela 3.0"));
        QVERIFY(files.value(u"verzije.txt"_s).contains("Windows: 6.1, servisni paket 1"));
        const QString summary = QString::fromUtf8(files.value(u"sadrzaj.txt"_s));
        for (const QString &m : result.missing)
            QVERIFY2(summary.contains(u"  "_s + m), qPrintable(summary));
        QCOMPARE(summary.contains(u"Nedostaje:\r\n  ništa"_s), missing.isEmpty());
        QVERIFY(!summary.contains(u"wen47"_s));
        for (const QByteArray &content : files)
            QVERIFY(!content.contains("not for the bundle"));
    }

    // A ZIP of that name already there is not overwritten: the bundle says why it made none.
    void neverOverAnotherFile() {
        QTemporaryDir drive;
        SupportBundleInput input;
        input.root = drive.path();
        input.rootShown = u"C:\\Castell\\"_s;
        input.now = QDateTime(QDate(2026, 12, 18), QTime(1, 2, 3));
        const QString taken = drive.filePath(supportBundleName(input.now));
        QVERIFY(writeFile(taken, "someone else's"));
        const SupportBundleResult result = writeSupportBundle(input);
        QVERIFY(!result.ok);
        QVERIFY(!result.problem.isEmpty());
        QCOMPARE(readFile(taken), QByteArray("someone else's"));
        QVERIFY(supportBundleLine(result).startsWith(u"\r\n- Paket za podršku nije napravljen: "_s));
    }

    // From the session: the root the folder box names, the settings as stored, a line that names the file.
    void fromTheSession() {
        QTemporaryDir drive;
        test::FakePlatform platform(drive.path());
        {
            QSettings store(u"Vela"_s, u"VelaInstall"_s);
            store.setValue(u"DatabasePassword"_s, u"tajna-lozinka"_s);
            store.setValue(u"DownloadProxy"_s, u"none"_s);
        }
        InstallSession session(platform, Settings::defaults(), FormatSettings{});
        std::optional<SupportBundleResult> result;
        connect(&session, &InstallSession::supportBundleMade, this,
                [&](const SupportBundleResult &r) { result = r; });
        QVERIFY(!session.startSupportBundle(u"Castell"_s));
        QCOMPARE(int(session.startSupportBundle(u"Castell"_s).reason), int(SessionRefusal::Reason::Busy));
        QVERIFY(QTest::qWaitFor([&] { return result.has_value(); }, 10000));
        QSettings(u"Vela"_s, u"VelaInstall"_s).clear();
        QVERIFY2(result->ok, qPrintable(result->problem));
        QVERIFY(result->fileShown.startsWith(u"C:\\Castell\\vela-podrska-"_s));
        QCOMPARE(QFileInfo(result->file).path(), QFileInfo(platform.nativePath(u"C:\\Castell\\x"_s)).path());
        QVERIFY(supportBundleLine(*result).startsWith(u"\r\n- Paket za podršku: "_s + result->fileShown));
        QTemporaryDir out;
        const QMap<QString, QByteArray> files = unpacked(result->file, out.path());
        QVERIFY(files.value(u"podesavanja.txt"_s).contains("DatabasePassword=\r\n"));
        QVERIFY(files.value(u"podesavanja.txt"_s).contains("DownloadProxy=none\r\n"));
        QCOMPARE(int(session.startSupportBundle(u"a|b"_s).reason),
                 int(SessionRefusal::Reason::InvalidFolder));
    }
};

QTEST_GUILESS_MAIN(TestSupportBundle)
#include "tst_supportbundle.moc"
