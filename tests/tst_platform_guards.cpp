// The platform layer's guards: only web addresses reach the browser, a file is used as it was checked,
// and the install tree is reached through real folders only.
#include "support/FakePlatform.h"
#include "support/TestFiles.h"

#include "platform/Error.h"
#include "platform/HeldFile.h"
#include "platform/InstallRoot.h"
#include "platform/QtCompat.h"
#include "platform/WebAddress.h"
#include "platform/portable/PortablePlatform.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtTest>

using namespace vela;

namespace {

using test::writeFile;

// Puts other bytes at path the way an attacker would: a new file renamed over the old one.
bool swapIn(const QString &path, const QByteArray &bytes) {
    const QString other = path + QStringLiteral(".swap");
    return writeFile(other, bytes) && QFile::remove(path) && QFile::rename(other, path);
}

} // namespace

class tst_platform_guards : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void onlyWebAddressesAreOpened_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("opened");

        QTest::newRow("https") << QStringLiteral("https://www.vela-esir.rs/") << true;
        QTest::newRow("http, capitals") << QStringLiteral("HTTP://WWW.VELA-ESIR.RS/a?b=c") << true;
        QTest::newRow("program path") << QStringLiteral("C:\\Windows\\System32\\calc.exe") << false;
        QTest::newRow("UNC name") << QStringLiteral("\\\\server\\share\\setup.exe") << false;
        QTest::newRow("file: address") << QStringLiteral("file:///C:/Windows/System32/calc.exe") << false;
        QTest::newRow("local path") << QStringLiteral("/usr/bin/xterm") << false;
        QTest::newRow("no host") << QStringLiteral("http://") << false;
        QTest::newRow("backslashes after the scheme") << QStringLiteral("http:\\\\server\\share") << false;
        QTest::newRow("leading space") << QStringLiteral(" https://www.vela-esir.rs/") << false;
        QTest::newRow("javascript") << QStringLiteral("javascript:alert(1)") << false;
    }
    void onlyWebAddressesAreOpened() {
        QFETCH(QString, address);
        QFETCH(bool, opened);
        test::FakePlatform platform;
        QString refusal;
        try {
            platform.openUrl(address);
        } catch (const Error &e) {
            refusal = e.text();
        }
        QCOMPARE(platform.openedUrls, opened ? QStringList{address} : QStringList());
        QCOMPARE(refusal.isEmpty(), opened);
        if (!opened)
            QVERIFY2(refusal.contains(QStringLiteral("nije internet adresa")), qPrintable(refusal));
        // The stand-in platform refuses the same before it would start a browser.
        if (!opened) {
            QTemporaryDir dir;
            PortablePlatform portable(dir.filePath(QStringLiteral("regional.ini")), dir.path());
            QVERIFY_THROWS_EXCEPTION(Error, portable.openUrl(address));
        }
    }

    // A checked file is used through the handle that checked it; a different file at the path is refused.
    void heldFileIsTheCheckedFile_data() {
        QTest::addColumn<QString>("swap"); // what happens to the file after its download was checked
        QTest::addColumn<bool>("usable");

        QTest::newRow("untouched") << QString() << true;
        QTest::newRow("replaced before use") << QStringLiteral("before") << false;
        QTest::newRow("replaced by a link") << QStringLiteral("link") << false;
        QTest::newRow("replaced while held") << QStringLiteral("held") << false;
    }
    void heldFileIsTheCheckedFile() {
        QFETCH(QString, swap);
        QFETCH(bool, usable);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("setup.exe"));
        const QByteArray good = "the installer the list names";
        const QByteArray evil = "something else";
        QVERIFY(writeFile(path, good));
        const Digest expected = test::sha256Digest(good);

        if (swap == QLatin1String("before"))
            QVERIFY(swapIn(path, evil));
        if (swap == QLatin1String("link")) {
            const QString target = dir.filePath(QStringLiteral("elsewhere.exe"));
            QVERIFY(writeFile(target, good));
            QVERIFY(QFile::remove(path));
            QVERIFY(QFile::link(target, path));
        }
        QString error;
        QString signer;
        std::unique_ptr<HeldFile> held = holdForUse(path, expected, false, &signer, &error);
        if (swap == QLatin1String("held")) {
            QVERIFY2(held, qPrintable(error));
            // Windows refuses the swap itself (the file is held without delete sharing); elsewhere the
            // path then names another file. Either way what is read is what was checked.
            const bool swappedIn = swapIn(path, evil);
            QCOMPARE(held->readAll().value_or(QByteArray()), good);
            QVERIFY(!swappedIn || !held->stillAtPath());
            return;
        }
        QCOMPARE(bool(held), usable);
        if (usable) {
            QCOMPARE(held->readAll().value_or(QByteArray()), good);
            QCOMPARE(held->digest(DigestAlgorithm::Sha256).value_or(Digest()), expected);
            QCOMPARE(held->digest(DigestAlgorithm::Blake2b).value_or(Digest()), test::blake2bDigest(good));
            QVERIFY(held->stillAtPath());
        } else {
            QVERIFY(!error.isEmpty());
        }
    }

    void unlistedFileIsHeldWithoutHash() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("x.sql"));
        QVERIFY(writeFile(path, "SELECT 1;"));
        QString error;
        std::unique_ptr<HeldFile> held = holdForUse(path, std::nullopt, false, nullptr, &error);
        QVERIFY2(held, qPrintable(error));
        QCOMPARE(held->readAll().value_or(QByteArray()), QByteArray("SELECT 1;"));
        QVERIFY(
            !holdForUse(dir.filePath(QStringLiteral("missing.sql")), std::nullopt, false, nullptr, &error));
        QVERIFY(error.contains(QStringLiteral("missing.sql")));
    }

    // Where no signature can be checked, a required one is never assumed.
    void requiredSignatureWithoutCheckIsRefused() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("setup.exe"));
        QVERIFY(writeFile(path, "MZ"));
        QString error;
        QString signer;
        QVERIFY(!holdForUse(path, test::sha256Digest("MZ"), true, &signer, &error));
        QVERIFY2(error.contains(QStringLiteral("potpis")), qPrintable(error));
        QVERIFY(signer.isEmpty());
    }

    // A file where the root should be is no folder to work in: the box names the root as the user
    // knows it.
    void fileInTheRootsPlace() {
        QTemporaryDir dir;
        const QString root = dir.filePath(QStringLiteral("Castell"));
        QVERIFY(writeFile(root, "not a folder"));
        try {
            (void)holdInstallFolders({{root, QStringLiteral("C:\\Castell\\"), false}});
            QFAIL("a file was taken for the root");
        } catch (const Error &error) {
            QVERIFY2(error.text().startsWith(QStringLiteral("Folder C:\\Castell\\ ne može da se otvori: ")),
                     qPrintable(error.text()));
        }
        QVERIFY(QFileInfo(root).isFile());
    }
};

QTEST_GUILESS_MAIN(tst_platform_guards)
#include "tst_platform_guards.moc"
