#pragma once

#include <QByteArray>
#include <QDebug>
#include <QString>
#include <QtGlobal>

#include <memory>

namespace vela {

// The digests a depot's list may give for a file: SHA-256 (its "sha256sum" lines, which every tool
// reads) and BLAKE2b-512 ("#blake2b" lines, as "b2sum" prints it), which hashes several times faster
// on processors without SHA instructions.
enum class DigestAlgorithm { Sha256, Blake2b };

// One digest: which algorithm, and its value as lower-case hex. An empty value means none.
struct Digest {
    DigestAlgorithm algorithm = DigestAlgorithm::Sha256;
    QByteArray hex;

    bool isEmpty() const { return hex.isEmpty(); }
    // "SHA-256" or "BLAKE2b", for messages and records.
    QString name() const;
    bool operator==(const Digest &other) const = default;
};

// "BLAKE2b 786a…", for tests' and logs' messages.
QDebug operator<<(QDebug debug, const Digest &digest);

QString digestName(DigestAlgorithm algorithm);
// The length of the algorithm's hex value (64 or 128).
qsizetype digestHexLength(DigestAlgorithm algorithm);

// An incremental hash of the algorithm it is made for: SHA-256 through the platform's own (Sha256),
// BLAKE2b-512 through libsodium.
class Hasher {
public:
    explicit Hasher(DigestAlgorithm algorithm = DigestAlgorithm::Sha256);
    ~Hasher();
    Hasher(const Hasher &) = delete;
    Hasher &operator=(const Hasher &) = delete;

    DigestAlgorithm algorithm() const { return m_algorithm; }
    void addData(const char *data, qint64 size);
    void addData(const QByteArray &bytes) { addData(bytes.constData(), bytes.size()); }
    // The digest of everything added; the hash starts over afterwards.
    Digest result();
    // Drops what was added so far.
    void reset();

    static Digest of(DigestAlgorithm algorithm, const QByteArray &bytes);

private:
    struct State;
    DigestAlgorithm m_algorithm;
    std::unique_ptr<State> d;
};

} // namespace vela
