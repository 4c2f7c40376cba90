/*
 * Opens a file once and runs each check on that one open handle, so the bytes that were hashed are
 * the ones read later. digest() and readAll() share the position of m_file and therefore both go
 * back to the start first. holdForUse() chains the steps: open, digest, signature, then the path
 * itself, and it hands out the hold only when those that apply have passed.
 */
#include "HeldFile.h"

#include "platform/FileHolders.h"

#include <QFileInfo>

#include <vector>

namespace vela {

namespace {

QString fileName(const QString &path) {
    return QFileInfo(path).fileName();
}

} // namespace

std::unique_ptr<HeldFile> HeldFile::open(const QString &path, QString *error) {
    std::unique_ptr<HeldFile> held(new HeldFile);
    held->m_path = path;
    auto fail = [&](const QString &reason) {
        if (error)
            *error = QStringLiteral("Datoteka %1 ne može da se otvori: %2").arg(path, reason);
        return nullptr;
    };
    QString reason;
    const int fd = held->openNative(&reason);
    if (fd < 0)
        return fail(reason);
    // AutoCloseHandle makes m_file the owner of the descriptor, so closing m_file closes the
    // descriptor with it.
    if (!held->m_file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        return fail(held->m_file.errorString());
    return held;
}

HeldFile::~HeldFile() {
    m_file.close();
}

bool HeldFile::rewind() {
    return m_file.seek(0);
}

std::optional<Digest> HeldFile::digest(DigestAlgorithm algorithm, const std::function<bool()> &stop) {
    if (!rewind())
        return std::nullopt;
    Hasher hash(algorithm);
    std::vector<char> buffer(1024 * 1024);
    for (;;) {
        if (stop && stop())
            return std::nullopt;
        // Only the n bytes just read are hashed, so a short read does no harm. A file of 2.5 MB
        // takes reads of 1, 1 and 0.5 MB, and the next one, returning 0, ends the loop; an empty
        // file gets there at once.
        const qint64 n = m_file.read(buffer.data(), qint64(buffer.size()));
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return hash.result();
        hash.addData(buffer.data(), n);
    }
}

std::optional<QByteArray> HeldFile::readAll() {
    if (!rewind())
        return std::nullopt;
    QByteArray bytes = m_file.readAll();
    // QFile::readAll() cannot report a failure in its return value, so the error state is what
    // tells a failed read from an empty file.
    if (m_file.error() != QFileDevice::NoError)
        return std::nullopt;
    return bytes;
}

fs::Status HeldFile::reader(fs::Handle &handle, qint64 *size) const {
    *size = m_file.size();
    return fs::duplicate(m_native, handle);
}

std::unique_ptr<HeldFile> holdForUse(const QString &path, const std::optional<Digest> &expected,
                                     bool requireSignature, QString *signer, QString *error) {
    std::unique_ptr<HeldFile> held = HeldFile::open(path, error);
    if (!held)
        return nullptr;
    auto refuse = [&](const QString &reason) {
        if (error)
            *error = reason;
        return nullptr;
    };
    if (expected) {
        const std::optional<Digest> actual =
            held->digest(expected->algorithm, [] { return fs::waitsStopped(); });
        // digest() gives nullopt both for a stop and for a read error; asking for the stop again
        // picks the right message.
        if (!actual && fs::waitsStopped())
            return refuse(QStringLiteral("Provera datoteke %1 je prekinuta.").arg(fileName(path)));
        if (!actual)
            return refuse(QStringLiteral("Datoteka %1 ne može da se pročita.").arg(path));
        // Only the expected text is lowercased, so the comparison relies on the computed hex being
        // lowercase already.
        if (actual->hex != expected->hex.toLower())
            return refuse(QStringLiteral("Datoteka %1 se promenila posle provere (%2 se ne slaže sa "
                                         "spiskom); neće biti upotrebljena.")
                              .arg(fileName(path), expected->name()));
    }
    if (requireSignature && !held->verifySignature(signer, error))
        return nullptr;
    // Asked last, so that a file swapped in while the hash and the signature check were running is
    // still noticed.
    if (!held->stillAtPath())
        return refuse(QStringLiteral("Datoteka %1 je zamenjena posle provere; neće biti upotrebljena.")
                          .arg(fileName(path)));
    return held;
}

} // namespace vela
