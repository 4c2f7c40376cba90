// The folder that stands for drive C: Windows paths map into it as Windows would read them.
#include "platform/DriveMap.h"
#include "support/ZipBuilder.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

using namespace vela;

// Each row of map_data() is one run of map(), which maps the row's path against a fresh folder and
// compares the result with drive.root() plus the expected tail. The moc include at the end is
// needed because a Q_OBJECT class is declared in a .cpp file.
class TestDriveMap : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void map_data() {
        QTest::addColumn<QString>("windowsPath");
        QTest::addColumn<QString>("expected"); // relative to the root; "<none>" for no mapping
        QTest::newRow("as written") << QStringLiteral("C:\\Castell\\Castell\\castell.zip")
                                    << QStringLiteral("Castell/Castell/castell.zip");
        // The file on disk is WS.ZIP, so the expected spelling comes from the folder and not from
        // the path as given. The castell.zip of the row above is not on disk and keeps its written
        // spelling.
        QTest::newRow("lower-case drive")
            << QStringLiteral("c:\\Castell\\WS\\WS.zip") << QStringLiteral("Castell/WS/WS.ZIP");
        QTest::newRow("other case of existing names") << QStringLiteral("C:\\castell\\hospita\\Hospita.zip")
                                                      << QStringLiteral("Castell/Hospita/hospita.zip");
        QTest::newRow("doubled backslash")
            << QStringLiteral("C:\\\\Lumo\\\\lumo.zip") << QStringLiteral("Lumo/lumo.zip");
        QTest::newRow("forward slashes")
            << QStringLiteral("C:/Castell/tools/") << QStringLiteral("Castell/tools");
        QTest::newRow("dot-dot stays on the drive")
            << QStringLiteral("C:\\..\\..\\etc\\passwd") << QStringLiteral("etc/passwd");
        // The folder x is not created by map(), so the pair x\.. has to cancel out without it on
        // disk.
        QTest::newRow("dot-dot inside")
            << QStringLiteral("C:\\Castell\\x\\..\\tools") << QStringLiteral("Castell/tools");
        QTest::newRow("the root") << QStringLiteral("C:\\") << QString();
        QTest::newRow("other drive") << QStringLiteral("D:\\Castell") << QStringLiteral("<none>");
        QTest::newRow("no drive") << QStringLiteral("Castell\\x") << QStringLiteral("<none>");
        QTest::newRow("empty") << QString() << QStringLiteral("<none>");
    }

    void map() {
        QFETCH(QString, windowsPath);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        // These names must exist before the path is mapped; without them the rows with other case
        // would have nothing to match.
        QVERIFY(test::writeFile(dir.filePath(QStringLiteral("Castell/WS/WS.ZIP")), "zip"));
        QVERIFY(test::writeFile(dir.filePath(QStringLiteral("Castell/Hospita/hospita.zip")), "zip"));
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("Castell/tools"))));
        const DriveMap drive(dir.path());
        const QString mapped = drive.map(windowsPath);
        if (expected == QLatin1String("<none>"))
            QVERIFY(mapped.isEmpty());
        else
            QCOMPARE(mapped, expected.isEmpty() ? drive.root() : drive.root() + QLatin1Char('/') + expected);
    }
};

QTEST_GUILESS_MAIN(TestDriveMap)
#include "tst_drivemap.moc"
