// The signed file list against the real minisign program, the publishing command and mirroring.
#include "platform/QtCompat.h"

#include "depot/DepotLocation.h"
#include "depot/Minisign.h"
#include "depot/Mirror.h"
#include "depot/Publisher.h"
#include "depot/SignedList.h"
#include "support/DepotBuilder.h"
#include "support/FakePlatform.h"
#include "support/HttpFixtureServer.h"
#include "support/TestFiles.h"
#include "support/Wait.h"
#include "support/Wine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <limits>

using namespace vela;
using namespace Qt::StringLiterals;
using namespace vela::test;

namespace {

// The QVERIFY macros return from a void function, so a helper that returns a key cannot use them.
// A line that does not parse ends the whole program through qFatal, with the parser's own words.
minisign::PublicKey publicKeyOf(const KeyPair &pair) {
    QString problem;
    const auto key = minisign::PublicKey::parse(pair.publicLine, &problem);
    if (!key)
        qFatal("%s", qPrintable(problem));
    return *key;
}

// Reads the secret key file from disk at each call, so the key comes from the same bytes the
// minisign program uses. The password stays empty for an unencrypted key. A wrong password ends
// the program like an unreadable key, so tests that expect a failure call parse themselves.
minisign::SecretKey secretKeyOf(const KeyPair &pair, const QByteArray &password = {}) {
    QString problem;
    const auto key = minisign::SecretKey::parse(test::readFile(pair.secretFile), password, &problem);
    if (!key)
        qFatal("%s", qPrintable(problem));
    return *key;
}

// Runs one mirror to its end and hands back its result. Without a record of list dates from the
// caller it starts with an empty one, so that a date taken in one run cannot influence the next.
// The default limit for unlisted bytes is 1 << 30, that is 1 GiB.
MirrorResult runMirror(const QString &from, const QString &target, const minisign::PublicKey &key,
                       QStringList *lines = nullptr, DepotListRecord *lists = nullptr,
                       qint64 maxUnlistedBytes = qint64(1) << 30) {
    // Declared before the mirror, so it is destroyed after it and the mirror can use the record
    // for its whole life.
    MemoryDepotLists fresh;
    Mirror mirror(from, target, key, maxUnlistedBytes, lists ? *lists : fresh);
    std::optional<MirrorResult> result;
    // Both signals are connected before start(), so that a line or a result emitted while start()
    // still runs is not lost.
    QObject::connect(&mirror, &Mirror::line, [lines](const QString &line) {
        if (lines)
            *lines << line;
    });
    // The optional does two jobs: it holds the result, and having a value is what ends the wait
    // below.
    QObject::connect(&mirror, &Mirror::finished, [&result](const MirrorResult &r) { result = r; });
    mirror.start();
    waitUntil([&result] { return result.has_value(); }, 60000);
    // After 60 seconds without the signal the optional is still empty. The caller then gets a
    // failed result with a readable problem, which its own checks report, instead of reading an
    // empty optional.
    return result.value_or(MirrorResult{false, 0, 0, QStringLiteral("the mirror did not end")});
}

} // namespace

// QTest runs a slot once for every row that the slot of the same name with _data adds. The rows
// share the keys and one temporary folder, so tests that build depots put the row's name into the
// folder name to keep the rows apart.
class TstDepotSigning : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void minisignSignsWeVerify_data();
    void minisignSignsWeVerify();
    void weSignMinisignVerifies_data();
    void weSignMinisignVerifies();
    void secretKeys_data();
    void secretKeys();
    void publishingRefuses_data();
    void publishingRefuses();
    void publishingRefusesLinks_data();
    void publishingRefusesLinks();
    void listDates_data();
    void listDates();
    void listsFromTheFuture_data();
    void listsFromTheFuture();
    void depotLocation_data();
    void depotLocation();
    void mirror_data();
    void mirror();
    void mirrorRefuses_data();
    void mirrorRefuses();

private:
    // Lives as long as the test object and is removed with it. Files of earlier rows are still
    // there when later rows run.
    QTemporaryDir m_dir;
    // The key the lists here are signed with. Tests read its files but write changed versions
    // elsewhere or keep them in memory, since later tests need it unchanged.
    KeyPair m_key;
    // A second valid key that signs nothing here. It shows that a good signature is refused under
    // the wrong key and that accepted dates are kept per key.
    KeyPair m_other;
};

// Runs once before the other slots. If a check fails here, QTest runs none of the test functions,
// so they can rely on both keys being there.
void TstDepotSigning::initTestCase() {
    QVERIFY(m_dir.isValid());
    m_key = demoKeyPair();
    m_other = makeKeyPair(m_dir.path(), QStringLiteral("other"));
    // The base64 text of a minisign public key starts with the encoded algorithm letters "Ed". The
    // bytes 0x45 0x64 give R, W and the beginning of a third character.
    QVERIFY(m_key.publicLine.startsWith(QLatin1String("RW")));
}

// What minisign signs, in either of its formats, is accepted here with its trusted comment.
void TstDepotSigning::minisignSignsWeVerify_data() {
    QTest::addColumn<bool>("legacy");
    QTest::newRow("prehashed") << false;
    QTest::newRow("legacy") << true;
}

// The program signs a list on disk, then the same bytes go to checkSignedList in memory. The file
// named in the list does not exist, which does not matter: this step judges the text and its
// signature, not the depot's files.
void TstDepotSigning::minisignSignsWeVerify() {
    QFETCH(bool, legacy);
    const QString list = m_dir.filePath(QStringLiteral("minisign-signed"));
    const QByteArray text =
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad  install/alati/a.exe\n";
    QVERIFY(writeFile(list, text));
    // -W tells minisign that the key has no password. Without it the program would ask for one,
    // and nothing is given to it as input here.
    QStringList arguments{QStringLiteral("-S"), QStringLiteral("-W"),
                          QStringLiteral("-s"), m_key.secretFile,
                          QStringLiteral("-m"), list,
                          QStringLiteral("-t"), QStringLiteral("depo 2026-12-15 v7")};
    // Without -l the program signs a hash of the file, with it the file's own bytes. Both kinds
    // must be accepted by the same call below.
    if (legacy)
        arguments << QStringLiteral("-l");
    QByteArray output;
    QCOMPARE(runMinisign(arguments, {}, &output), 0);
    // minisign puts the signature beside the signed file, under the same name with .minisig added.
    // Both rows use one path, so each reads what its own run has just written.
    const QByteArray signature = test::readFile(list + QStringLiteral(".minisig"));

    const ListCheck check = checkSignedList(publicKeyOf(m_key), text, signature);
    QVERIFY2(check.list, qPrintable(check.problem));
    QCOMPARE(check.trustedComment, QStringLiteral("depo 2026-12-15 v7"));
    QVERIFY(check.list->expectedFor(QStringLiteral("install/alati/a.exe")));
    // The same signature does not pass for another key or another list.
    QVERIFY(!checkSignedList(publicKeyOf(m_other), text, signature).list);
    // One added newline names no further file, yet it changes the signed bytes, and that alone
    // must be enough for a refusal.
    QVERIFY(!checkSignedList(publicKeyOf(m_key), text + "\n", signature).list);
}

// What the publishing code signs passes "minisign -V", from an unencrypted and from an encrypted key.
void TstDepotSigning::weSignMinisignVerifies_data() {
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<bool>("legacy");
    QTest::newRow("unencrypted key, prehashed") << QByteArray() << false;
    QTest::newRow("unencrypted key, legacy") << QByteArray() << true;
    // The password has letters outside ASCII, so this code and minisign must derive the same key
    // from the same UTF-8 bytes.
    QTest::newRow("encrypted key") << QByteArrayLiteral("lozinka čćž") << false;
}

// Signs with this project's code and lets the minisign program judge. The prehashed rows go
// through publishDepot, which writes list and signature itself. The legacy row writes the list by
// hand and calls sign, because the algorithm can be chosen there.
void TstDepotSigning::weSignMinisignVerifies() {
    QFETCH(QByteArray, password);
    QFETCH(bool, legacy);
    const KeyPair pair = password.isEmpty()
                             ? m_key
                             : encryptedCopy(m_key, m_dir.path(), QStringLiteral("encrypted"), password);
    const QString folder =
        m_dir.filePath(QStringLiteral("published-%1").arg(QString::fromUtf8(QTest::currentDataTag())));
    QDir().mkpath(folder + QStringLiteral("/install/alati"));
    QVERIFY(writeFile(folder + QStringLiteral("/install/alati/a.exe"), "a"));
    QVERIFY(writeFile(folder + QStringLiteral("/install/b.sql"), "b"));

    const minisign::SecretKey secret = secretKeyOf(pair, password);
    // The public key derived from the opened secret key must be the one in the pair's public line.
    // This shows that the password opened the right key before anything is signed with it.
    QCOMPARE(secret.publicKey().line(), pair.publicLine);
    if (legacy) {
        const QByteArray list =
            "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb  install/alati/a.exe\n";
        QVERIFY(writeFile(folder + QStringLiteral("/install/SHA256SUMS"), list));
        QVERIFY(writeFile(folder + QStringLiteral("/install/SHA256SUMS.minisig"),
                          secret.sign(list, "legacy test", "c", minisign::Algorithm::Legacy)));
    } else {
        // The date is passed apart from the comment, and the comment holds a tab, the character
        // that also separates the fields of a trusted comment. The check of minisign's output
        // below expects the date first and the comment after it, tab included.
        const PublishResult result = publishDepot(folder, secret, "depo v1\tpotpisan", 1765800000);
        QVERIFY2(result.ok, qPrintable(result.problem));
        // The published paths are relative to the depot folder, use forward slashes and come in
        // sorted order. The list and its signature are not among them.
        QCOMPARE(result.files,
                 (QStringList{QStringLiteral("install/alati/a.exe"), QStringLiteral("install/b.sql")}));
    }
    QByteArray output;
    QCOMPARE(runMinisign({QStringLiteral("-V"), QStringLiteral("-p"), pair.publicFile, QStringLiteral("-m"),
                          folder + QStringLiteral("/install/SHA256SUMS")},
                         {}, &output),
             0);
    // minisign shows the date vela-depot signs in the field its own comments carry.
    QVERIFY2(output.contains(legacy ? "legacy test" : "timestamp:1765800000\tdepo v1\tpotpisan"),
             output.constData());
    // The two spaces before the path are the separator after the digest, and the newline ends the
    // entry. The match therefore covers the whole name and not the end of a longer one.
    if (!legacy)
        QVERIFY(test::readFile(folder + QStringLiteral("/install/SHA256SUMS")).contains("  install/b.sql\n"));
    if (!password.isEmpty()) {
        // minisign itself opens the key with the same password: the encryption is its own.
        const QString other = folder + QStringLiteral("/other.txt");
        QVERIFY(writeFile(other, "x"));
        // No -W here, so minisign asks for the password and reads it as one line from its input.
        // The newline added to the password ends that line.
        QCOMPARE(runMinisign({QStringLiteral("-S"), QStringLiteral("-s"), pair.secretFile,
                              QStringLiteral("-m"), other},
                             password + '\n', &output),
                 0);
        // Verifying needs the public key alone, so no password is given. It proves that the secret
        // key minisign opened belongs to the public key of the pair.
        QCOMPARE(runMinisign({QStringLiteral("-V"), QStringLiteral("-p"), pair.publicFile,
                              QStringLiteral("-m"), other},
                             {}, &output),
                 0);
    }
}

void TstDepotSigning::secretKeys_data() {
    QTest::addColumn<int>("damage"); // 0 none, 1 wrong password, 2 flipped key byte, 3 not a key
    QTest::addColumn<QString>("problem");
    QTest::newRow("wrong password") << 1 << QStringLiteral("pogrešna lozinka");
    QTest::newRow("damaged key") << 2 << QStringLiteral("oštećen");
    QTest::newRow("not a key file") << 3 << QStringLiteral("nije u formatu minisign");
}

// Prepares the text of a key file in memory, damaged as the row says, and expects parse to refuse
// it with a message that fits the damage. The files on disk stay as they are, because m_key is
// used by other tests too.
void TstDepotSigning::secretKeys() {
    QFETCH(int, damage);
    QFETCH(QString, problem);
    // Only the first kind of damage needs an encrypted key: a password can be wrong only where
    // there is one. The copy is locked with "pravo" and later opened with "krivo".
    const QByteArray password = damage == 1 ? QByteArray("pravo") : QByteArray();
    const KeyPair pair =
        damage == 1 ? encryptedCopy(m_key, m_dir.path(), QStringLiteral("pw"), password) : m_key;
    QByteArray file = test::readFile(pair.secretFile);
    if (damage == 2) {
        QList<QByteArray> lines = file.split('\n');
        QByteArray bytes = QByteArray::fromBase64(lines[1]);
        // The fields before the secret key are three algorithm marks of 2 bytes, the salt of 32,
        // two limits of 8 each and the key id of 8, together 62 bytes. Adding 5 gives offset 67,
        // the sixth byte of the secret key.
        constexpr int kInsideSecretKey = 2 + 2 + 2 + 32 + 8 + 8 + 8 + 5;
        // Flipping one bit keeps the length, the base64 and the algorithm marks valid. The damage
        // can be found only by checking the key's content, which is why the expected message
        // differs from that for a file of another format.
        bytes[kInsideSecretKey] = char(bytes.at(kInsideSecretKey) ^ 1);
        lines[1] = bytes.toBase64();
        file = lines.join('\n');
    } else if (damage == 3) {
        // A public key file also has a comment line and a base64 line, so it looks much like a
        // secret key until its data is read.
        file = test::readFile(pair.publicFile);
    }
    QString why;
    QVERIFY(!minisign::SecretKey::parse(file, damage == 1 ? QByteArray("krivo") : QByteArray(), &why));
    QVERIFY2(why.contains(problem), qPrintable(why));
}

// The publishing code signs nothing that a job would refuse.
void TstDepotSigning::publishingRefuses_data() {
    // The value chooses the damage. Empty means that the file changes and the list does not,
    // "blake2b" or "sha256" that one digest in the list is swapped, and other text is appended to
    // the list as one more entry.
    QTest::addColumn<QByteArray>("listTail");
    QTest::addColumn<QString>("problem");
    const QByteArray digest = "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb";
    QTest::newRow("names a missing file") << digest + "  install/nema.exe\n"
                                          << QStringLiteral("install/nema.exe koje nema");
    QTest::newRow("names ../") << digest + "  install/../../etc/passwd\n" << QStringLiteral("van servera");
    QTest::newRow("names an absolute path") << digest + "  /etc/passwd\n" << QStringLiteral("van servera");
    QTest::newRow("a file changed after listing")
        << QByteArray() << QStringLiteral("install/a.exe se ne slaže");
    // A job checks one of the two digests: the list must hold for both.
    QTest::newRow("the BLAKE2b line disagrees")
        << QByteArray("blake2b") << QStringLiteral("install/a.exe se ne slaže sa spiskom (BLAKE2b)");
    QTest::newRow("the SHA-256 line disagrees")
        << QByteArray("sha256") << QStringLiteral("install/a.exe se ne slaže sa spiskom (SHA-256)");
}

// Starts from a depot that publishes without complaint, removes the signature, does one kind of
// damage and asks for a new signature. The key and the date are the same in both calls, so the
// refusal can come only from the damage.
void TstDepotSigning::publishingRefuses() {
    QFETCH(QByteArray, listTail);
    QFETCH(QString, problem);
    const QString folder =
        m_dir.filePath(QStringLiteral("refused-%1").arg(QString::fromUtf8(QTest::currentDataTag())));
    QDir().mkpath(folder + QStringLiteral("/install"));
    QVERIFY(writeFile(folder + QStringLiteral("/install/a.exe"), "a"));
    const minisign::SecretKey secret = secretKeyOf(m_key);
    QVERIFY(publishDepot(folder, secret, "c", 1765800000).ok);
    const QString list = folder + QStringLiteral("/install/SHA256SUMS");
    const QString signature = list + QStringLiteral(".minisig");
    // With the old signature gone, the last check of this test means something: a signature found
    // there could have been written only by the refused call.
    QVERIFY(QFile::remove(signature));
    const QByteArray text = test::readFile(list);
    if (listTail.isEmpty()) {
        QVERIFY(writeFile(folder + QStringLiteral("/install/a.exe"), "changed"));
    } else if (listTail == "blake2b" || listTail == "sha256") {
        // The other digest of a file of the same size.
        const QByteArray good = listTail == "blake2b" ? test::blake2b("a") : test::sha256("a");
        const QByteArray other = listTail == "blake2b" ? test::blake2b("b") : test::sha256("b");
        // Makes sure that the list holds the digest about to be swapped. Without this a replace
        // that finds nothing would leave a good list, and the test would fail later for a reason
        // hard to see.
        QVERIFY(text.contains(good));
        // replace changes the array it is called on, so it works on a copy. Just one of the file's
        // two digests becomes wrong, and the message must name that one.
        QVERIFY(writeFile(list, QByteArray(text).replace(good, other)));
    } else {
        QVERIFY(writeFile(list, text + listTail));
    }

    const PublishResult result = signDepotList(folder, secret, "c", 1765800000);
    QVERIFY(!result.ok);
    QVERIFY2(result.problem.contains(problem), qPrintable(result.problem));
    QVERIFY(!QFile::exists(signature));
}

// A link in the depot folder: served by a web server it would hand over a file from outside the depot,
// and a folder depot would refuse it. Neither publishing nor signing lists it.
void TstDepotSigning::publishingRefusesLinks_data() {
    QTest::addColumn<QString>("link");  // below the depot: "file" or "folder", linked outside
    QTest::addColumn<bool>("signOnly"); // the list made first, the link put in after
    QTest::newRow("publish, a file linked outside") << QStringLiteral("install/alati/tajna.exe") << false;
    QTest::newRow("publish, a folder linked outside") << QStringLiteral("install/alati") << false;
    QTest::newRow("sign, a listed file replaced by a link") << QStringLiteral("install/a.exe") << true;
}

// Two ways to meet a link: publishDepot finds it while making the list, or signDepotList finds it
// in place of a file that was a plain one when the list was made. Both must name the link and
// write no signature.
void TstDepotSigning::publishingRefusesLinks() {
    if (test::underWine())
        QSKIP("QFile::link makes a shortcut there, not a link");
    QFETCH(QString, link);
    QFETCH(bool, signOnly);
    const QString tag = QString::fromUtf8(QTest::currentDataTag());
    const QString folder = m_dir.filePath(QStringLiteral("linked-%1").arg(tag));
    const QString outside = m_dir.filePath(QStringLiteral("outside-%1").arg(tag));
    QVERIFY(QDir().mkpath(folder + QStringLiteral("/install/alati")) && QDir().mkpath(outside));
    QVERIFY(writeFile(folder + QStringLiteral("/install/a.exe"), "a"));
    QVERIFY(writeFile(outside + QStringLiteral("/tajna.exe"), "not published"));
    const minisign::SecretKey secret = secretKeyOf(m_key);
    const QString list = folder + QStringLiteral("/install/SHA256SUMS");
    const QString signature = list + QStringLiteral(".minisig");
    QByteArray listBefore;
    if (signOnly) {
        QVERIFY(publishDepot(folder, secret, "c", 1765800000).ok);
        QVERIFY(QFile::remove(signature));
        // Kept to show at the end that a refused signing leaves the list byte for byte as it was.
        listBefore = test::readFile(list);
    }
    const QString at = folder + u'/' + link;
    const bool linksFolder = link.endsWith(QLatin1String("alati"));
    // Clears the place for the link, whatever is there. In the first row nothing exists. In the
    // second, "install/alati" is a folder, which QFile::remove cannot take away, so
    // removeRecursively does. In the third the plain file a.exe is removed.
    QVERIFY(!QFileInfo::exists(at) || QFile::remove(at) || QDir(at).removeRecursively());
    // The link points at the outside folder when the row links "install/alati", otherwise at the
    // file in it. Both targets exist, so the refusal cannot be put down to a broken link.
    QVERIFY(QFile::link(linksFolder ? outside : outside + QStringLiteral("/tajna.exe"), at));

    const PublishResult result = signOnly ? signDepotList(folder, secret, "c", 1765800000)
                                          : publishDepot(folder, secret, "c", 1765800000);
    QVERIFY(!result.ok);
    QVERIFY2(result.problem.contains(QStringLiteral("veza")) &&
                 result.problem.contains(QDir::toNativeSeparators(at)),
             qPrintable(result.problem));
    QVERIFY(!QFile::exists(signature));
    // A refused publishing must leave no list at all, while a refused signing leaves the one made
    // before. The wanted answer is therefore the value of signOnly itself.
    QCOMPARE(QFile::exists(list), signOnly);
    if (signOnly)
        QCOMPARE(test::readFile(list), listBefore);
}

// The date signed with a list against the newest this computer has accepted from the key: older lists,
// and lists without a date once a dated one was taken, are refused; lists from before dates existed
// still pass on a computer that has taken none with a date.
void TstDepotSigning::listDates_data() {
    QTest::addColumn<QByteArray>("comment");
    QTest::addColumn<qint64>("accepted"); // the newest date taken before; 0: none
    QTest::addColumn<QString>("shown");   // the comment in the log pane
    QTest::addColumn<QString>("problem"); // a part of it; empty: the list is taken
    QTest::addColumn<qint64>("kept");     // the newest date afterwards
    const char16_t *const older = u"Server nudi stariji depo";
    const char16_t *const undated = u"nema datum potpisa";
    // One row reads like this: with 1000 accepted before, a list dated 999 is refused and 1000
    // stays, while 2000 is taken and becomes the newest. An equal date passes, so the same list
    // can be used again. A "+1500" does not count as a date.
    const struct {
        const char *name;
        QByteArray comment;
        qint64 accepted;
        const char16_t *shown;
        const char16_t *problem;
        qint64 kept;
    } cases[] = {
        {"first dated list", datedComment(1000, "depo"), 0, u"depo", u"", 1000},
        {"newer list", datedComment(2000, "depo"), 1000, u"depo", u"", 2000},
        {"the same list again", datedComment(1000, "depo"), 1000, u"depo", u"", 1000},
        {"older list", datedComment(999, "depo"), 1000, u"depo", older, 1000},
        {"undated, none dated before", "depo", 0, u"depo", u"", 0},
        {"undated after a dated one", "depo", 1000, u"depo", undated, 1000},
        {"minisign's own comment", "timestamp:1500\tfile:SHA256SUMS\thashed", 1000,
         u"file:SHA256SUMS\thashed", u"", 1500},
        {"a date that is not only digits", "timestamp:+1500\tdepo", 1000, u"timestamp:+1500\tdepo", undated,
         1000},
        // Neither date is shown as text: the one that counts is shown in words beside the comment.
        {"only the first date counts", "timestamp:999\ttimestamp:5000\tdepo", 1000, u"depo", older, 1000},
    };
    for (const auto &c : cases)
        QTest::newRow(c.name) << c.comment << c.accepted << QString::fromUtf16(c.shown)
                              << QString::fromUtf16(c.problem) << c.kept;
}

// Signature and date are judged in two steps. checkSignedList must succeed in every row, also for
// an old or undated list, and hands over the date in signedAt. Only acceptListDate compares it
// with what was accepted before.
void TstDepotSigning::listDates() {
    QFETCH(QByteArray, comment);
    QFETCH(qint64, accepted);
    QFETCH(QString, shown);
    QFETCH(QString, problem);
    QFETCH(qint64, kept);
    const QByteArray list =
        "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb  install/alati/a.exe\n";
    const minisign::PublicKey key = publicKeyOf(m_key);
    const ListCheck check = checkSignedList(key, list, secretKeyOf(m_key).sign(list, comment));
    QVERIFY2(check.list, qPrintable(check.problem));
    QCOMPARE(check.trustedComment, shown);
    MemoryDepotLists lists;
    // A zero in the row means that the record has no entry for the key, so none is made. newest
    // then answers 0, as the last check here shows for the other key.
    if (accepted)
        lists.dates[key.keyIdText()] = accepted;
    // The answer is the reason for a refusal and is empty when the list is taken. The record moves
    // forward in the second case alone: a refused list leaves the newest date as it was.
    const QString refused = acceptListDate(lists, key, check.signedAt);
    if (problem.isEmpty())
        QVERIFY2(refused.isEmpty(), qPrintable(refused));
    else
        QVERIFY2(refused.contains(problem), qPrintable(refused));
    QCOMPARE(lists.newest(key.keyIdText()), kept);
    // Another key's lists are another matter.
    QCOMPARE(lists.newest(publicKeyOf(m_other).keyIdText()), 0);
}

// A list dated more than a day past the present, whichever of this computer's and the server's clock
// is later, would lock every genuine list out once kept; it is refused, naming both times.
void TstDepotSigning::listsFromTheFuture_data() {
    QTest::addColumn<qint64>("ahead");       // seconds the list is dated past this computer's clock
    QTest::addColumn<qint64>("serverAhead"); // the server's clock past this computer's; none: no Date
    QTest::addColumn<bool>("refused");
    // Marks a server that sent no date. Zero or a negative number would not do, since 0 and -3600
    // are real clock differences in the rows below.
    const qint64 none = std::numeric_limits<qint64>::min();
    const qint64 day = kListDateAheadSeconds;
    QTest::newRow("signed a moment ago") << qint64(-60) << none << false;
    // Exactly at the limit still passes; the limit has to be exceeded.
    QTest::newRow("a day ahead exactly") << day << none << false;
    QTest::newRow("a day and a minute ahead") << day + 60 << none << true;
    QTest::newRow("years ahead") << qint64(20) * 365 * day << none << true;
    // The list is a day and 60 seconds ahead of this computer but the server is 3600 seconds ahead
    // too. Measured from the later clock the list is 3540 seconds short of the limit and passes.
    // In the next row the server is behind, so this computer's clock is the later one.
    QTest::newRow("this clock is behind: the server's counts") << day + 60 << qint64(3600) << false;
    QTest::newRow("the server's clock is behind: this one counts") << day + 60 << qint64(-3600) << true;
    QTest::newRow("both clocks agree, the list does not") << 2 * day << qint64(0) << true;
}

// Both clocks are handed in as values, so the test uses a fixed moment instead of the real time.
// That is what makes the date and hour in the expected message predictable.
void TstDepotSigning::listsFromTheFuture() {
    QFETCH(qint64, ahead);
    QFETCH(qint64, serverAhead);
    QFETCH(bool, refused);
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1765800000, Qt::UTC);
    // An invalid QDateTime stands for the missing server date. The message is then checked for
    // this computer's time alone.
    const QDateTime server =
        serverAhead == std::numeric_limits<qint64>::min() ? QDateTime() : now.addSecs(serverAhead);
    const qint64 signedAt = now.toSecsSinceEpoch() + ahead;
    const QString problem = futureListProblem(signedAt, now, server);
    QCOMPARE(!problem.isEmpty(), refused);
    QVERIFY(futureListProblem(std::nullopt, now, server).isEmpty()); // an undated list has other rules
    // For an accepted list the problem is empty, so there is no text left to check.
    if (!refused)
        return;
    QVERIFY2(problem.contains(u"potpisan je %1"_s.arg(shownSigningDate(signedAt))), qPrintable(problem));
    QVERIFY2(problem.contains(u"sat ovog računara pokazuje 15.12.2025 12:00 UTC"_s), qPrintable(problem));
    if (server.isValid())
        QVERIFY2(problem.contains(u"a server %1"_s.arg(shownSigningDate(server.toSecsSinceEpoch()))),
                 qPrintable(problem));
}

void TstDepotSigning::depotLocation_data() {
    QTest::addColumn<QString>("setting");
    // The expected folder has forward slashes and ends with one, whether or not the setting does.
    // In a file URL the escapes are resolved, so "depo%20v2" becomes "depo v2".
    QTest::addColumn<QString>("folder"); // empty: served over HTTP
    QTest::newRow("http") << QStringLiteral("http://127.0.0.1:8080/") << QString();
    QTest::newRow("https") << QStringLiteral("https://depo.example/vela/") << QString();
    QTest::newRow("drive path") << QStringLiteral("E:\\VelaDepot\\") << QStringLiteral("E:/VelaDepot/");
    QTest::newRow("drive path, no final separator")
        << QStringLiteral("E:\\VelaDepot") << QStringLiteral("E:/VelaDepot/");
    QTest::newRow("share") << QStringLiteral("\\\\server\\depo\\") << QStringLiteral("//server/depo/");
    QTest::newRow("absolute path") << QStringLiteral("/media/usb/depo") << QStringLiteral("/media/usb/depo/");
    QTest::newRow("file URL") << QStringLiteral("file:///media/usb/depo%20v2/")
                              << QStringLiteral("/media/usb/depo v2/");
}

void TstDepotSigning::depotLocation() {
    QFETCH(QString, setting);
    QFETCH(QString, folder);
    const DepotLocation location = DepotLocation::fromSetting(setting);
    QCOMPARE(location.isFolder(), !folder.isEmpty());
    QCOMPARE(location.folder(), folder);
    // The file's path is the folder and the list's path simply joined, which works because
    // folder() ends with a slash.
    if (!folder.isEmpty())
        QCOMPARE(location.fileOf(kListPath), folder + kListPath);
}

// A mirror is complete and checked, a second run keeps what is there, a damaged copy is fetched again.
void TstDepotSigning::mirror_data() {
    QTest::addColumn<bool>("overHttp");
    QTest::addColumn<bool>("withBlake2b");
    QTest::newRow("from HTTP") << true << true;
    QTest::newRow("from a folder") << false << true;
    QTest::newRow("from HTTP, a list of SHA-256 lines only") << true << false;
    QTest::newRow("from a folder, a list of SHA-256 lines only") << false << false;
}

// Three stages on one target: a first run copies the whole depot, the copy is checked as a depot
// in its own right, and a second run after damage to one file must repair that file and keep the
// others.
void TstDepotSigning::mirror() {
    QFETCH(bool, overHttp);
    QFETCH(bool, withBlake2b);
    const QString source =
        m_dir.filePath(QStringLiteral("mirror-source-%1").arg(QString::fromUtf8(QTest::currentDataTag())));
    const QMap<QString, QByteArray> files = everyFetchableFile();
    publishFolder(source, files, m_key, "izvorni depo", 1765800000, withBlake2b);
    // Checks the prepared depot first: a list with BLAKE2b lines in a row meant to be without them
    // would test the wrong digest and still pass.
    QCOMPARE(test::readFile(source + QStringLiteral("/install/SHA256SUMS")).contains("#blake2b "),
             withBlake2b);
    HttpFixtureServer server;
    server.setRootFolder(source);
    const QString from = overHttp ? server.baseUrl() : source;
    const QString target =
        m_dir.filePath(QStringLiteral("mirror-%1").arg(QString::fromUtf8(QTest::currentDataTag())));

    QStringList lines;
    MirrorResult result = runMirror(from, target, publicKeyOf(m_key), &lines);
    QVERIFY2(result.ok, qPrintable(result.problem));
    // The count covers the depot's files. The list and its signature are copied too but not
    // counted.
    QCOMPARE(result.fetched, int(files.size()));
    QVERIFY(lines.join(u'\n').contains(QStringLiteral("izvorni depo")));
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QCOMPARE(test::readFile(target + u'/' + it.key()), it.value());
    // The list goes as it is, whatever lines it has.
    QCOMPARE(test::readFile(target + QStringLiteral("/install/SHA256SUMS")),
             test::readFile(source + QStringLiteral("/install/SHA256SUMS")));
    QCOMPARE(test::readFile(target + QStringLiteral("/install/SHA256SUMS.minisig")),
             test::readFile(source + QStringLiteral("/install/SHA256SUMS.minisig")));
    // The result is itself a depot signed by the same key.
    QVERIFY(checkSignedList(publicKeyOf(m_key),
                            test::readFile(target + QStringLiteral("/install/SHA256SUMS")),
                            test::readFile(target + QStringLiteral("/install/SHA256SUMS.minisig")))
                .list);

    const QString damaged = target + u'/' + files.firstKey();
    QVERIFY(writeFile(damaged, "damaged"));
    // Forgets the requests of the first run, so that the count at the end belongs to the second
    // run alone.
    if (overHttp)
        server.clearRequests();
    lines.clear();
    result = runMirror(from, target, publicKeyOf(m_key), &lines);
    QVERIFY2(result.ok, qPrintable(result.problem));
    QCOMPARE(result.fetched, 1);
    // Each file is either fetched or kept, so the two counts add up to the number of files.
    QCOMPARE(result.kept, int(files.size()) - 1);
    QCOMPARE(test::readFile(damaged), files.first());
    if (overHttp)
        QCOMPARE(server.requests().size(), 3); // list, signature, the damaged file
}

void TstDepotSigning::mirrorRefuses_data() {
    QTest::addColumn<bool>("withBlake2b");
    QTest::addColumn<QString>("digest"); // the one the message names: the one checked
    QTest::newRow("the list's BLAKE2b") << true << QStringLiteral("BLAKE2b");
    QTest::newRow("a list of SHA-256 lines only") << false << QStringLiteral("SHA-256");
}

// Tries two refusals in turn on the same target. The wrong key must stop the mirror before it
// copies files; with the right key the signature is good and the one file changed after signing
// must stop it.
void TstDepotSigning::mirrorRefuses() {
    QFETCH(bool, withBlake2b);
    QFETCH(QString, digest);
    const QString tag = QString::fromUtf8(QTest::currentDataTag());
    const QString source = m_dir.filePath(QStringLiteral("mirror-bad-%1").arg(tag));
    QMap<QString, QByteArray> files = everyFetchableFile();
    publishFolder(source, files, m_key, "test depot", 1765800000, withBlake2b);
    // The changed file is the last in the map's key order. The first key names a file that is
    // intact, which the check after the run with the wrong key uses.
    const QString changed = files.lastKey();
    QVERIFY(writeFile(source + u'/' + changed, "changed after signing"));
    const QString target = m_dir.filePath(QStringLiteral("mirror-bad-copy-%1").arg(tag));

    MirrorResult result = runMirror(source, target, publicKeyOf(m_other));
    QVERIFY(!result.ok);
    QVERIFY2(result.problem.contains(QStringLiteral("nije potpisan ključem")), qPrintable(result.problem));
    // This file is good, so its absence shows that nothing was fetched on the word of a list
    // signed by another key.
    QVERIFY(!QFile::exists(target + u'/' + files.firstKey()));

    result = runMirror(source, target, publicKeyOf(m_key));
    QVERIFY(!result.ok);
    QVERIFY2(result.problem.contains(changed) &&
                 result.problem.contains(digest + QStringLiteral(" se ne poklapa")),
             qPrintable(result.problem));
    // A copy whose digest does not match must not stay under its final name, where it could be
    // taken for a checked file.
    QVERIFY(!QFile::exists(target + u'/' + changed));
    // Not a depot until complete: no list, no signature.
    QVERIFY(!QFile::exists(target + QStringLiteral("/install/SHA256SUMS")));
    QVERIFY(!QFile::exists(target + QStringLiteral("/install/SHA256SUMS.minisig")));
}

QTEST_GUILESS_MAIN(TstDepotSigning)
#include "tst_depot_signing.moc"
