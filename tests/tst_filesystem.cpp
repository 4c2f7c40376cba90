#include "download/Catalogue.h"
#include "platform/FileNames.h"
#include "platform/FileSystem.h"

#include "support/Wine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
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
};

// One table for the one function both the folder-text check and the extractor ask.
void TestFileSystem::deviceNames_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("device");

    const char *const devices[] = {
        "CON",           "con",   "Prn",    "AUX",    "NUL",     "nul.txt",   "NUL.tar.gz", "NUL .txt",
        "NUL.",          "nul  ", "con...", "COM0",   "COM9",    "com1.log",  "COM\u00b9",  "COM\u00b2",
        "LPT\u00b3.txt", "LPT0",  "lpt9",   "CONIN$", "conout$", "CONIN$.txt"};
    for (const char *name : devices)
        QTest::newRow(name) << QString::fromUtf8(name) << true;
    const char *const plain[] = {"",      "CONSOLE", "NULL", "xNUL",      "NUL-1.txt", "my.con",
                                 "COM",   "COM10",   "COMA", "COM\u2074", "LPT",       "LPT\u00b9\u00b9",
                                 "CONIN", "CONIN$$", "AUX_x"};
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
    const auto write = [](const QString &path, const QByteArray &data) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
    };
    QVERIFY(write(target, "planted"));
    QVERIFY(QFile::setPermissions(target, QFileDevice::Permissions(0x7777)));
    if (QFile::permissions(target) != QFileDevice::Permissions(0x7777))
        QSKIP("Permissions here are a read-only flag only; a planted file's access list is not checked");
    QVERIFY(write(fresh, "downloaded"));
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
    auto writer = [&log](char tag) {
        for (int i = 0; i < 200; ++i)
            if (!fs::appendRecord(log, QByteArray(40, tag) + QByteArray::number(i) + '\n').ok())
                return false;
        return true;
    };
    bool otherOk = false;
    std::thread other([&] { otherOk = writer('b'); });
    const bool ok = writer('a');
    other.join();
    QVERIFY(ok && otherOk);
    QFile file(log);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    QCOMPARE(lines.size(), 401); // and an empty one after the last newline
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
    fs::Handle folder;
    const fs::Status status = fs::holdFolder(path + tail, folder);
    QCOMPARE(status.ok(), held);
    QCOMPARE(folder.isOpen(), held);
    QCOMPARE(status.code() == fs::Status::link().code(), link);
}

QTEST_GUILESS_MAIN(TestFileSystem)
#include "tst_filesystem.moc"
