/*
 * Runs file operations against real files in temporary folders: device names, replacing,
 * appending, holding a folder, and working on a file that another process has open. Tests that
 * touch the disk build their own QTemporaryDir, so they share no files and need no order among
 * themselves. A _data() function adds the rows, and Qt Test calls the function of the same name
 * once per row. The fs calls that change files report through a status, while the extractor throws
 * Error. The held-file test starts the Holder process, makes one of five calls chosen by the row,
 * then checks the time taken and what is left on disk.
 */
#include "download/ArchiveExtractor.h"
#include "download/Catalogue.h"
#include "platform/Error.h"
#include "platform/FileHolders.h"
#include "platform/FileNames.h"
#include "platform/FileSystem.h"

#include "support/Wine.h"
#include "support/ZipBuilder.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

#include <thread>

using namespace vela;

class TestFileSystem : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void deviceNames_data();
    void deviceNames();
    void replaceKeepsTheNewFilesMode();
    void appendsNeverOverwriteEachOther();
    void appendRefusesALink();
    void holdFolder_data();
    void holdFolder();
    void heldFile_data();
    void heldFile();
};

namespace {

// A second process that holds a file open, as a scanner does, until it lets go or is killed.
class Holder {
public:
    // Killing ends a hold that still has most of its 30 seconds to run. The wait after it matters
    // on Windows, where the temporary folder cannot be deleted while the process has a file in it
    // open; a Holder must therefore be declared after its QTemporaryDir, so that it is destroyed
    // first.
    ~Holder() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(30000);
        }
    }

    // Returns true only after the helper has printed a line starting with "held", so the caller
    // can rely on the file being open from then on. A helper that fails to start, ends early or
    // stays silent for 30 seconds gives false.
    bool hold(const QString &path, int milliseconds) {
        m_process.start(QStringLiteral(VELA_HOLD_FILE),
                        {QDir::toNativeSeparators(path), QString::number(milliseconds)});
        if (!m_process.waitForStarted(30000))
            return false;
        QByteArray said;
        // Output may arrive in pieces, so it is gathered up to the first newline. The 30 seconds
        // apply to each wait, not to the loop as a whole.
        while (!said.contains('\n') && m_process.waitForReadyRead(30000))
            said += m_process.readAllStandardOutput();
        return said.startsWith("held");
    }

private:
    QProcess m_process;
};

} // namespace

// One table for the one function both the folder-text check and the extractor ask.
void TestFileSystem::deviceNames_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("device");

    // These rows fix the rule: case does not matter, only the part before the first dot counts
    // ("NUL.tar.gz"), and blanks or dots after the name do not hide it. COM and LPT take one digit
    // from 0 to 9 or a superscript one, two or three.
    const char *const devices[] = {
        "CON",           "con",   "Prn",    "AUX",    "NUL",     "nul.txt",   "NUL.tar.gz", "NUL .txt",
        "NUL.",          "nul  ", "con...", "COM0",   "COM9",    "com1.log",  "COM\u00b9",  "COM\u00b2",
        "LPT\u00b3.txt", "LPT0",  "lpt9",   "CONIN$", "conout$", "CONIN$.txt"};
    for (const char *name : devices)
        QTest::newRow(name) << QString::fromUtf8(name) << true;
    // The near misses: a second digit (COM10), a superscript four, two superscripts in a row, a
    // device name as the extension only (my.con), and CONIN without its dollar sign.
    const char *const plain[] = {"",      "CONSOLE", "NULL", "xNUL",      "NUL-1.txt", "my.con",
                                 "COM",   "COM10",   "COMA", "COM\u2074", "LPT",       "LPT\u00b9\u00b9",
                                 "CONIN", "CONIN$$", "AUX_x"};
    // The prefix keeps the row for the empty name from having an empty title.
    for (const char *name : plain)
        QTest::newRow(qPrintable(QStringLiteral("not: ") + QString::fromUtf8(name)))
            << QString::fromUtf8(name) << false;
}

void TestFileSystem::deviceNames() {
    QFETCH(QString, name);
    QFETCH(bool, device);

    QCOMPARE(isWindowsDeviceName(name), device);
    // The folder check names dots and spaces at the end first.
    if (!name.endsWith(QLatin1Char('.')) && !name.endsWith(QLatin1Char(' ')))
        QCOMPARE(folderTextProblem(name).endsWith(QStringLiteral("rezervisano ime uređaja.")), device);
}

// A file planted at the target with every permission passes none of them to the new file.
void TestFileSystem::replaceKeepsTheNewFilesMode() {
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("tools.zip"));
    const QString fresh = dir.filePath(QStringLiteral("tools.zip.part"));
    // The QFile closes when the lambda returns, so permissions are read and the file is replaced
    // with no handle of this test still open. A short write counts as failure.
    const auto write = [](const QString &path, const QByteArray &data) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
    };
    QVERIFY(write(target, "planted"));
    QVERIFY(QFile::setPermissions(target, QFileDevice::Permissions(0x7777)));
    // Reading the mode back shows whether this system stores full permissions at all; where it
    // does not, the comparison below would prove nothing.
    if (QFile::permissions(target) != QFileDevice::Permissions(0x7777))
        QSKIP("Permissions here are a read-only flag only; a planted file's access list is not checked");
    QVERIFY(write(fresh, "downloaded"));
    // Read before the replacement, because afterwards the fresh name is gone. The check that
    // follows makes sure the two modes differ, so the final comparison can tell which one
    // survived.
    const QFileDevice::Permissions expected = QFile::permissions(fresh);
    QVERIFY(expected != QFile::permissions(target));

    const fs::Status status = fs::replaceFile(fresh, target);
    QVERIFY2(status.ok(), qPrintable(status.reason()));
    QCOMPARE(QFile::permissions(target), expected);
    QVERIFY(!QFile::exists(fresh));
    QFile file(target);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("downloaded"));
}

// Two writers at once, each appending whole records: none is lost or cut into another.
void TestFileSystem::appendsNeverOverwriteEachOther() {
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("vela-visit.log"));
    // Each record is 40 copies of the tag, a running number and a newline, for example forty a's
    // and then 17. The result is returned as a bool, so the second thread needs no Qt Test macro.
    auto writer = [&log](char tag) {
        for (int i = 0; i < 200; ++i)
            if (!fs::appendRecord(log, QByteArray(40, tag) + QByteArray::number(i) + '\n').ok())
                return false;
        return true;
    };
    bool otherOk = false;
    std::thread other([&] { otherOk = writer('b'); });
    const bool ok = writer('a');
    // The join has to come before the check. QVERIFY returns from the function on failure, and
    // destroying a thread that is still joinable ends the program; the join also makes it sound to
    // read otherOk here.
    other.join();
    QVERIFY(ok && otherOk);
    QFile file(log);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    // Two writers with 200 records each give 400 newlines, and splitting on them gives 401 pieces.
    // A lost record would lower the count.
    QCOMPARE(lines.size(), 401); // and an empty one after the last newline
    // Forty equal letters and then only digits: a record cut into by the other writer would show
    // mixed letters or a wrong run length.
    static const QRegularExpression record(QStringLiteral("^(a{40}|b{40})\\d+$"));
    for (qsizetype i = 0; i + 1 < lines.size(); ++i)
        QVERIFY2(record.match(QString::fromLatin1(lines.at(i))).hasMatch(), lines.at(i).constData());
}

// A link planted at the log's name is not written through.
void TestFileSystem::appendRefusesALink() {
    if (test::underWine())
        QSKIP("QFile::link makes a shortcut there, not a link");
    QTemporaryDir dir;
    const QString elsewhere = dir.filePath(QStringLiteral("elsewhere"));
    const QString log = dir.filePath(QStringLiteral("vela-visit.log"));
    // Opening for writing creates the file empty, so a size of 0 at the end shows that nothing
    // came through the link.
    QFile target(elsewhere);
    QVERIFY(target.open(QIODevice::WriteOnly));
    target.close();
    QVERIFY(QFile::link(elsewhere, log));
    QVERIFY(!fs::appendRecord(log, "record\n").ok());
    QCOMPARE(QFileInfo(elsewhere).size(), 0);
}

// A folder is held as itself; a link in its place is refused, also when the path ends in a separator
// (which would have the system follow it).
void TestFileSystem::holdFolder_data() {
    QTest::addColumn<QString>("at"); // what stands at the name
    QTest::addColumn<QString>("tail");
    QTest::addColumn<bool>("held");
    QTest::addColumn<bool>("link");
    QTest::newRow("folder") << QStringLiteral("folder") << QString() << true << false;
    QTest::newRow("folder, separator at the end")
        << QStringLiteral("folder") << QStringLiteral("/") << true << false;
    QTest::newRow("link to a folder") << QStringLiteral("link") << QString() << false << true;
    QTest::newRow("link, separator at the end")
        << QStringLiteral("link") << QStringLiteral("/") << false << true;
    QTest::newRow("file") << QStringLiteral("file") << QString() << false << false;
    QTest::newRow("nothing") << QStringLiteral("nothing") << QString() << false << false;
}

void TestFileSystem::holdFolder() {
    QFETCH(QString, at);
    QFETCH(QString, tail);
    QFETCH(bool, held);
    QFETCH(bool, link);
    if (link && test::underWine())
        QSKIP("QFile::link makes a shortcut there, not a link");
    QTemporaryDir dir;
    const QString elsewhere = dir.filePath(QStringLiteral("elsewhere"));
    QVERIFY(QDir().mkpath(elsewhere));
    const QString path = dir.filePath(at);
    if (at == QLatin1String("folder"))
        QVERIFY(QDir().mkpath(path));
    else if (at == QLatin1String("link"))
        QVERIFY(QFile::link(elsewhere, path));
    else if (at == QLatin1String("file"))
        QVERIFY(QFile(path).open(QIODevice::WriteOnly));
    // The handle starts closed and must be open exactly when the call succeeds.
    fs::Handle folder;
    const fs::Status status = fs::holdFolder(path + tail, folder);
    QCOMPARE(status.ok(), held);
    QCOMPARE(folder.isOpen(), held);
    // The link code is expected on the link rows and nowhere else: a file or a missing name must
    // fail with some other code.
    QCOMPARE(status.code() == fs::Status::link().code(), link);
}

// A file held for a moment is waited for; one held past the limit leaves everything as it was, and the
// extractor's message names the file.
void TestFileSystem::heldFile_data() {
    QTest::addColumn<QString>("call");
    QTest::addColumn<int>("holdMs");
    QTest::addColumn<bool>("done");
    // Five calls with two hold times each give ten rows. 2000 ms is expected to end within the
    // normal patience, while 30000 ms outlasts the shortened one.
    for (const char *call : {"replaceFile", "replaceIn", "removeIn", "mergeInto", "extract"}) {
        const QString name = QString::fromLatin1(call);
        QTest::newRow(qPrintable(name + QStringLiteral(", held for 2 s"))) << name << 2000 << true;
        QTest::newRow(qPrintable(name + QStringLiteral(", held past the limit"))) << name << 30000 << false;
    }
}

void TestFileSystem::heldFile() {
    QFETCH(QString, call);
    QFETCH(int, holdMs);
    QFETCH(bool, done);
    // Only Windows keeps an open file from being renamed or deleted.
    const bool blocks = QSysInfo::kernelType() == QLatin1String("winnt");
    // The short hold still runs on such systems; there the call is simply expected to succeed, and
    // the waiting time is not checked.
    if (!done && !blocks)
        QSKIP("An open file blocks no rename or delete here");

    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("out"));
    const QString target = out + QStringLiteral("/tools.ini");
    const QString fresh = out + QStringLiteral("/tools.ini.part");
    const QString staged = dir.filePath(QStringLiteral("staged"));
    const QString archive = dir.filePath(QStringLiteral("tools.zip"));
    QVERIFY(test::writeFile(target, "old"));
    if (call == QLatin1String("replaceFile") || call == QLatin1String("replaceIn"))
        QVERIFY(test::writeFile(fresh, "new"));
    if (call == QLatin1String("mergeInto"))
        QVERIFY(test::writeFile(staged + QStringLiteral("/tools.ini"), "new"));
    if (call == QLatin1String("extract"))
        QVERIFY(test::writeFile(archive, test::makeZip({{QStringLiteral("tools.ini"), "new"}})));
    // Both listings are taken once all inputs are in place, so a stray temporary file or a
    // vanished source shows up as a difference afterwards.
    const QStringList before = QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    const QStringList outBefore = QDir(out).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

    // Past the limit the wait itself is not the point: two seconds show it as well as ten.
    const int patience = fs::holdPatience();
    // The patience is set through a function and outlives this row. The guard puts it back on
    // every way out, including the early return of a failed QVERIFY.
    const auto restore = qScopeGuard([patience] { fs::setHoldPatience(patience); });
    if (!done)
        fs::setHoldPatience(2000);

    Holder holder;
    QVERIFY(holder.hold(target, holdMs));
    if (blocks && !test::underWine()) {
        // Wine's Restart Manager knows no holders; Windows names the program.
        QVERIFY2(fs::whoHolds(target).contains(QStringLiteral("hold_file"), Qt::CaseInsensitive),
                 qPrintable(fs::whoHolds(target)));
    }
    // The clock starts only after the helper has the file, so part of the hold has already passed
    // by now.
    QElapsedTimer timer;
    timer.start();
    bool ok = false;
    QString message;
    fs::Handle folder;
    QVERIFY(fs::openFolder(out, folder).ok());
    if (call == QLatin1String("replaceFile")) {
        ok = fs::replaceFile(fresh, target).ok();
    } else if (call == QLatin1String("replaceIn")) {
        ok = fs::replaceIn(folder, "tools.ini.part", "tools.ini").ok();
    } else if (call == QLatin1String("removeIn")) {
        ok = fs::removeIn(folder, "tools.ini").ok();
    } else if (call == QLatin1String("mergeInto")) {
        // This handle closes at the end of the branch. On failure the merge reports the name
        // relative to the folder, not the full path.
        fs::Handle from;
        QVERIFY(fs::openFolder(staged, from).ok());
        QByteArray failed;
        ok = fs::mergeInto(from, folder, &failed).ok();
        if (!ok)
            QCOMPARE(failed, QByteArray("tools.ini"));
    } else {
        // The extractor has no status to return: reaching the line after the call means success,
        // and the text of a thrown Error is kept for the check at the end.
        try {
            createZipExtractor(1)->extractAll(archive, QDir::toNativeSeparators(out), archive);
            ok = true;
        } catch (const Error &error) {
            message = error.text();
        }
    }
    const qint64 elapsed = timer.elapsed();
    folder.reset();

    QCOMPARE(ok, done);
    if (done) {
        // The bound is 1000 ms and not 2000 because the hold began before the timer did. On
        // systems that do not block, the call may finish at once.
        if (blocks)
            QVERIFY2(elapsed >= 1000, qPrintable(QString::number(elapsed))); // it waited for the holder
        // Removing is the one call that leaves no target; the other four must leave the new
        // content there.
        QCOMPARE(QFile::exists(target), call != QLatin1String("removeIn"));
        if (call != QLatin1String("removeIn"))
            QCOMPARE(test::readFile(target), QByteArray("new"));
        QVERIFY(!QFile::exists(fresh));
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
        return;
    }
    // Not before the patience of 2 seconds has run out, and well before the holder's 30 seconds
    // are over, so the call gave up by itself and was not let through by the holder's release.
    QVERIFY2(elapsed >= 2000 && elapsed < 15000, qPrintable(QString::number(elapsed)));
    QCOMPARE(test::readFile(target), QByteArray("old"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
    QCOMPARE(QDir(out).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), outBefore);
    // A merge that fails must leave the staged file where it was, so the call can be repeated.
    if (call == QLatin1String("mergeInto"))
        QCOMPARE(test::readFile(staged + QStringLiteral("/tools.ini")), QByteArray("new"));
    if (call == QLatin1String("extract")) {
        QVERIFY2(message.contains(QDir::toNativeSeparators(target)), qPrintable(message));
        qInfo("%s", qPrintable(message));
    }
}

QTEST_GUILESS_MAIN(TestFileSystem)
#include "tst_filesystem.moc"
