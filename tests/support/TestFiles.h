#pragma once

// Files and bytes for tests and benchmarks alike; header-only, so that a benchmark needs no test
// library.

#include "platform/Digest.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QString>

namespace vela::test {

// Lower-case hex, as the depot's lists and the tool's results give a digest.
inline QByteArray sha256(const QByteArray &bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// The same as the digests a list hands out.
inline Digest sha256Digest(const QByteArray &bytes) {
    return {DigestAlgorithm::Sha256, sha256(bytes)};
}
inline Digest blake2bDigest(const QByteArray &bytes) {
    return Hasher::of(DigestAlgorithm::Blake2b, bytes);
}
inline QByteArray blake2b(const QByteArray &bytes) {
    return blake2bDigest(bytes).hex;
}

// Of the file at path, read in pieces; empty when it cannot be read.
inline QByteArray sha256OfFile(const QString &path) {
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return {};
    return hash.result().toHex();
}

// Bytes nothing compresses, the same for the same seed.
inline QByteArray noise(qsizetype size, quint32 seed) {
    QRandomGenerator generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &c : bytes)
        c = char(generator.bounded(256));
    return bytes;
}

// Writes bytes to path, creating its folder; false on failure.
inline bool writeFile(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Empty when there is no file to read.
inline QByteArray readFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace vela::test
