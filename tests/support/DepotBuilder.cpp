/*
 * Makes the keys and signed depots the tests work on. Key pairs come from the minisign program or
 * the source tree, encryptedCopy() puts a password on one of them, and publishFolder() writes
 * files and has the publishing code list and sign them with such a key. Apart from runMinisign(),
 * which reports by its exit code, and readPublicLine(), which returns an empty string, a failure
 * ends the process through qFatal(), so callers have no error to check.
 */
#include "DepotBuilder.h"

#include "depot/Mirror.h"
#include "depot/Publisher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <sodium.h>

#include <cstring>
#include <vector>

namespace vela::test {

namespace {

// The first line of a minisign public key file is a comment, the second the key itself. Gives an
// empty string when the file cannot be read or has a single line.
QString readPublicLine(const QString &file) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QList<QByteArray> lines = f.readAll().split('\n');
    return lines.size() > 1 ? QString::fromLatin1(lines.at(1).trimmed()) : QString();
}

} // namespace

QString minisignProgram() {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("minisign"));
    if (program.isEmpty())
        qFatal("minisign is not installed; scripts/deps installs it");
    return program;
}

// Returns -1 when minisign does not start within 10 s, does not end within 60 s or crashes.
// *output gets standard output and standard error mixed, and is left alone when the start or the
// wait fails.
int runMinisign(const QStringList &arguments, const QByteArray &input, QByteArray *output) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(minisignProgram(), arguments);
    if (!process.waitForStarted(10000))
        return -1;
    process.write(input);
    // Gives minisign an end of file after input; a prompt that wants more would otherwise hold the
    // run until the timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    if (output)
        *output = process.readAll();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

KeyPair makeKeyPair(const QString &folder, const QString &name) {
    KeyPair pair{
        folder + u'/' + name + QStringLiteral(".key"), folder + u'/' + name + QStringLiteral(".pub"), {}};
    QByteArray output;
    // -W makes the key without a password, so nothing is asked on standard input; -f overwrites an
    // older pair of the same name.
    if (runMinisign({QStringLiteral("-G"), QStringLiteral("-f"), QStringLiteral("-W"), QStringLiteral("-p"),
                     pair.publicFile, QStringLiteral("-s"), pair.secretFile},
                    {}, &output) != 0)
        qFatal("minisign -G failed: %s", output.constData());
    pair.publicLine = readPublicLine(pair.publicFile);
    return pair;
}

// Patches the decoded key in place: algorithm, salt and limits, then the checksum, and last the
// encryption over key id, secret key and checksum. Key id and secret key stay the same underneath,
// so the copy shares the public file of the original.
KeyPair encryptedCopy(const KeyPair &pair, const QString &folder, const QString &name,
                      const QByteArray &password) {
    if (sodium_init() < 0)
        qFatal("libsodium does not start");
    QFile in(pair.secretFile);
    if (!in.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(pair.secretFile));
    QList<QByteArray> lines = in.readAll().split('\n');
    const QByteArray decoded = QByteArray::fromBase64(lines.at(1));
    // Algorithms, salt, limits, then key id, secret key and checksum under the password.
    constexpr qsizetype kSalt = 6, kOps = 38, kMem = 46, kProtected = 54, kProtectedSize = 104;
    // A buffer of its own: GCC cannot see the size of a QByteArray's data and warns of an overflow.
    std::vector<unsigned char> key(decoded.begin(), decoded.end());
    // The fields before the protected part take 6 + 32 + 8 + 8 = 54 bytes and the part itself 8 +
    // 64 + 32 = 104, so anything under 158 bytes would be written past its end below.
    if (key.size() < size_t(kProtected + kProtectedSize))
        qFatal("%s is no minisign key", qPrintable(pair.secretFile));
    unsigned char *bytes = key.data();
    // Bytes 2 and 3 name the key derivation; "Sc" is scrypt and says that the protected part needs
    // a password.
    std::memcpy(bytes + 2, "Sc", 2);
    randombytes_buf(bytes + kSalt, 32);
    const quint64 ops = crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_MIN;
    const quint64 mem = crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_MIN;
    for (int i = 0; i < 8; ++i) {
        // Both limits are stored with the lowest byte first: 0x8000 becomes 00 80 followed by six
        // zero bytes.
        bytes[kOps + i] = static_cast<unsigned char>(ops >> (8 * i));
        bytes[kMem + i] = static_cast<unsigned char>(mem >> (8 * i));
    }
    // minisign leaves the checksum zero in a key without a password; an encrypted one needs it.
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, 32);
    // The checksum covers the 2-byte signature algorithm, the 8-byte key id and the 64-byte secret
    // key, and lies right behind them at 54 + 72 = 126. It has to be taken before the XOR below,
    // since it is checked against the decrypted bytes.
    crypto_generichash_update(&state, bytes, 2);
    crypto_generichash_update(&state, bytes + kProtected, 8 + 64);
    crypto_generichash_final(&state, bytes + kProtected + 72, 32);
    unsigned char stream[kProtectedSize];
    // Must use the very salt and limits stored in the key, because minisign derives the same 104
    // bytes from them to decrypt.
    if (crypto_pwhash_scryptsalsa208sha256(stream, sizeof stream, password.constData(),
                                           size_t(password.size()), bytes + kSalt, ops, size_t(mem)) != 0)
        qFatal("scrypt failed");
    for (qsizetype i = 0; i < kProtectedSize; ++i)
        bytes[kProtected + i] ^= stream[i];
    lines[0] = "untrusted comment: minisign encrypted secret key";
    lines[1] = QByteArray(reinterpret_cast<const char *>(bytes), int(key.size())).toBase64();

    KeyPair copy{folder + u'/' + name + QStringLiteral(".key"), pair.publicFile, pair.publicLine};
    QFile out(copy.secretFile);
    if (!out.open(QIODevice::WriteOnly) || out.write(lines.join('\n')) < 0)
        qFatal("cannot write %s", qPrintable(copy.secretFile));
    return copy;
}

KeyPair demoKeyPair() {
    const QString folder = QStringLiteral(VELA_SOURCE_DIR "/depot/demo-key");
    KeyPair pair{folder + QStringLiteral("/minisign.key"), folder + QStringLiteral("/minisign.pub"), {}};
    pair.publicLine = readPublicLine(pair.publicFile);
    return pair;
}

// Overwrites files of the same path and leaves others in folder alone. The files are written first
// because publishDepot() is given only the folder.
void publishFolder(const QString &folder, const QMap<QString, QByteArray> &files, const KeyPair &key,
                   const QByteArray &trustedComment, qint64 signedAt, bool withBlake2b) {
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        const QString path = folder + u'/' + it.key();
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(it.value()) != it.value().size())
            qFatal("cannot write %s", qPrintable(path));
    }
    QFile keyFile(key.secretFile);
    if (!keyFile.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(key.secretFile));
    QString problem;
    const auto secret = minisign::SecretKey::parse(keyFile.readAll(), {}, &problem);
    if (!secret)
        qFatal("%s: %s", qPrintable(key.secretFile), qPrintable(problem));
    PublishResult result = publishDepot(folder, *secret, trustedComment, signedAt);
    if (!result.ok)
        qFatal("publishing failed: %s", qPrintable(result.problem));
    if (withBlake2b)
        return;
    QFile list(folder + QStringLiteral("/install/SHA256SUMS"));
    if (!list.open(QIODevice::ReadOnly))
        qFatal("cannot read the list in %s", qPrintable(folder));
    QByteArray older;
    // Splitting "a\nb\n" gives "a", "b" and an empty piece; skipping that piece keeps a blank line
    // out of the new list.
    for (const QByteArray &line : list.readAll().split('\n'))
        if (!line.isEmpty() && !line.startsWith("#blake2b "))
            older += line + '\n';
    // A QFile that is already open refuses a second open(), so it is closed before it is opened
    // for writing.
    list.close();
    if (!list.open(QIODevice::WriteOnly | QIODevice::Truncate) || list.write(older) != older.size())
        qFatal("cannot write the list in %s", qPrintable(folder));
    // Closing brings the new list to disk before it is signed again; the signature made by
    // publishDepot() covered the list with the lines now gone.
    list.close();
    result = signDepotList(folder, *secret, trustedComment, signedAt);
    if (!result.ok)
        qFatal("signing failed: %s", qPrintable(result.problem));
}

// Each content names its path, so a file that ends up under the wrong path shows by its content.
QMap<QString, QByteArray> everyFetchableFile() {
    QMap<QString, QByteArray> files;
    for (const QString &path : fetchablePaths())
        files.insert(path, "test content of " + path.toUtf8() + '\n');
    return files;
}

} // namespace vela::test
