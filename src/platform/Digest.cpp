/*
 * Computes SHA-256 or BLAKE2b digests in hex behind one interface. The constructor chooses the
 * algorithm, and from then on the presence of d->sha256 steers each call. Data may be added in
 * pieces before result() closes the digest; a BLAKE2b hasher then starts afresh.
 */
#include "platform/Digest.h"

#include "platform/Sha256.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <new>

namespace vela {

namespace {

// sodium_init() picks the processor's fastest BLAKE2b (AVX2, SSE4.1); without it the plain C one runs.
void initSodium() {
    // Runs once, also with several threads. sodium_init() gives 1 when the library was ready
    // before, so only a negative value is a failure.
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        throw std::bad_alloc();
}

} // namespace

QString digestName(DigestAlgorithm algorithm) {
    return algorithm == DigestAlgorithm::Blake2b ? QStringLiteral("BLAKE2b") : QStringLiteral("SHA-256");
}

// Two hex digits a byte: 64 bytes make 128 digits for BLAKE2b, 32 bytes make 64 for SHA-256.
qsizetype digestHexLength(DigestAlgorithm algorithm) {
    return algorithm == DigestAlgorithm::Blake2b ? 2 * crypto_generichash_BYTES_MAX : 64;
}

QString Digest::name() const {
    return digestName(algorithm);
}

QDebug operator<<(QDebug debug, const Digest &digest) {
    QDebugStateSaver saver(debug);
    debug.nospace().noquote() << digest.name() << ' ' << QString::fromLatin1(digest.hex);
    return debug;
}

// A null sha256 means BLAKE2b; the blake2b state is usable only after reset().
struct Hasher::State {
    std::unique_ptr<Sha256> sha256;
    crypto_generichash_state blake2b;
};

Hasher::Hasher(DigestAlgorithm algorithm) : m_algorithm(algorithm), d(std::make_unique<State>()) {
    if (m_algorithm == DigestAlgorithm::Sha256) {
        d->sha256 = std::make_unique<Sha256>();
        return;
    }
    initSodium();
    reset();
}

Hasher::~Hasher() = default;

void Hasher::addData(const char *data, qint64 size) {
    if (d->sha256) {
        d->sha256->addData(data, size);
        return;
    }
    // libsodium takes an unsigned long long; the cap keeps a 32-bit size_t out of the question.
    const auto *bytes = reinterpret_cast<const unsigned char *>(data);
    // 2.5 GiB go in as 1, 1 and 0.5 GiB; the digest is the same as for one piece. A size of 0 adds
    // nothing.
    while (size > 0) {
        const qint64 n = std::min<qint64>(size, qint64(1) << 30);
        crypto_generichash_update(&d->blake2b, bytes, static_cast<unsigned long long>(n));
        bytes += n;
        size -= n;
    }
}

Digest Hasher::result() {
    if (d->sha256)
        return {DigestAlgorithm::Sha256, d->sha256->hexResult()};
    // 64 bytes: BLAKE2b-512, what b2sum prints by default.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> value{};
    crypto_generichash_final(&d->blake2b, value.data(), value.size());
    // A finished state takes no more data, so it is set up again for the next digest.
    reset();
    return {DigestAlgorithm::Blake2b,
            QByteArray(reinterpret_cast<const char *>(value.data()), qsizetype(value.size())).toHex()};
}

void Hasher::reset() {
    if (d->sha256)
        d->sha256->reset();
    else
        crypto_generichash_init(&d->blake2b, nullptr, 0, crypto_generichash_BYTES_MAX);
}

Digest Hasher::of(DigestAlgorithm algorithm, const QByteArray &bytes) {
    Hasher hash(algorithm);
    hash.addData(bytes);
    return hash.result();
}

} // namespace vela
