// The tool's own folder follows the system's ProgramData: a program started while it lies elsewhere
// names its folder there. Under Wine the prefix's ProgramData is moved for that start (the test runs
// alone); elsewhere the folder stays where it always was, whatever the environment says.
#include "platform/InstallRoot.h"
#include "platform/QtCompat.h"

#include <QDir>
#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtTest>

using namespace vela;
using namespace Qt::StringLiterals;

namespace {

// Prints the tool's folder and the note on the default, as a program started now has them.
QStringList toolFolderOfANewProgram(const QProcessEnvironment &environment) {
    QProcess helper;
    helper.setProcessEnvironment(environment);
    helper.start(QStringLiteral(VELA_TOOL_FOLDER), {});
    if (!helper.waitForFinished(30000))
        return {helper.errorString()};
    QStringList said = QString::fromUtf8(helper.readAllStandardOutput()).split(u'\n');
    for (QString &line : said)
        line = line.trimmed();
    return said;
}

} // namespace

class tst_toolfolder : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void followsAMovedProgramData() {
        QTemporaryDir moved;
        QVERIFY(moved.isValid());
        const QString programData = QDir::toNativeSeparators(moved.path());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"ProgramData"_s, programData);
        QString expected = QString::fromUtf16(kDefaultToolFolder);
        if (QSysInfo::kernelType() == QLatin1String("winnt")) {
            // Where Windows (and Wine) read the folder from; an image that moves ProgramData sets it.
            // Written as the system keeps it, a string to expand, so that what is put back is the same.
            const QString key =
                u"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders"_s;
            const QString before = QSettings(u"HKEY_LOCAL_MACHINE\\"_s + key.mid(5), QSettings::NativeFormat)
                                       .value(u"Common AppData"_s)
                                       .toString();
            QVERIFY(!before.isEmpty());
            const auto set = [&](const QString &value) {
                return QProcess::execute(u"reg"_s, {u"add"_s, key, u"/v"_s, u"Common AppData"_s, u"/t"_s,
                                                    u"REG_EXPAND_SZ"_s, u"/d"_s, value, u"/f"_s}) == 0;
            };
            const auto restore = qScopeGuard([&] { QVERIFY(set(before)); });
            QVERIFY(set(programData));
            const QStringList said = toolFolderOfANewProgram(environment);
            expected = toolFolderBeneath(programData).value_or(u"?"_s);
            QVERIFY(expected != QString::fromUtf16(kDefaultToolFolder));
            QCOMPARE(said.value(0), expected);
            QCOMPARE(said.value(1), QString());
            return;
        }
        const QStringList said = toolFolderOfANewProgram(environment);
        QCOMPARE(said.value(0), expected);
        QCOMPARE(said.value(1), QString());
    }
};

QTEST_GUILESS_MAIN(tst_toolfolder)
#include "tst_toolfolder.moc"
