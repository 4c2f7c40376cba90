#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

namespace vela::test {

// A minisign key pair on disk.
struct KeyPair {
    QString secretFile;
    QString publicFile;
    QString publicLine; // "RW…"
};

// The real minisign program; the test fails (does not skip) when it is missing.
QString minisignProgram();

// Runs minisign with arguments and input on standard input; the exit code, output in *output.
int runMinisign(const QStringList &arguments, const QByteArray &input = {}, QByteArray *output = nullptr);

// A fresh key pair made by minisign in folder, without a password.
KeyPair makeKeyPair(const QString &folder, const QString &name);

// A copy of an unencrypted key pair whose secret key is encrypted with password the way minisign
// does it, but with scrypt's smallest limits: minisign's own take a gigabyte and half a minute.
KeyPair encryptedCopy(const KeyPair &pair, const QString &folder, const QString &name,
                      const QByteArray &password);

// The demo depot's key pair from depot/demo-key.
KeyPair demoKeyPair();

// Writes files (depot path -> content) under folder, then lists and signs them with the
// publishing code and key (an unencrypted key), dated signedAt. Fails the test on error. Without
// withBlake2b the list is signed without its "#blake2b" lines, as an older publisher wrote it.
void publishFolder(const QString &folder, const QMap<QString, QByteArray> &files, const KeyPair &key,
                   const QByteArray &trustedComment = "test depot", qint64 signedAt = 1765800000,
                   bool withBlake2b = true);

// Files for every path the tool can fetch: small labelled contents.
QMap<QString, QByteArray> everyFetchableFile();

} // namespace vela::test
