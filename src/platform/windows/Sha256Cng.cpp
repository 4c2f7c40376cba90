/*
 * Computes SHA-256 digests piece by piece through CNG. Each object owns one hash handle, which
 * addData() feeds and hexResult() finishes; a fresh handle then replaces it, so the same object
 * can start the next digest.
 */
#include "platform/Sha256.h"

#include "platform/windows/WindowsHeaders.h"

#include <bcrypt.h>

#include <algorithm>
#include <array>
#include <new>

namespace vela {

namespace {

// The algorithm's provider, opened once for the process and shared by every hash.
BCRYPT_ALG_HANDLE provider() {
    static const BCRYPT_ALG_HANDLE handle = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        if (BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0)
            return BCRYPT_ALG_HANDLE(nullptr);
        return h;
    }();
    return handle;
}

} // namespace

struct Sha256::State {
    BCRYPT_HASH_HANDLE hash = nullptr;

    void open() {
        // Either failure surfaces as bad_alloc. A provider that failed to open stays null for the
        // whole process, so each later hash throws too.
        if (!provider() || BCryptCreateHash(provider(), &hash, nullptr, 0, nullptr, 0, 0) < 0)
            throw std::bad_alloc();
    }
};

Sha256::Sha256() : d(std::make_unique<State>()) {
    d->open();
}

Sha256::~Sha256() {
    BCryptDestroyHash(d->hash);
}

void Sha256::addData(const char *data, qint64 size) {
    // One call takes at most 4 GiB.
    qint64 left = size;
    while (left > 0) {
        // Steps of 1 GiB fit a ULONG: 2.5 GiB goes in as 1, 1 and 0.5 GiB.
        const ULONG n = ULONG(std::min<qint64>(left, qint64(1) << 30));
        BCryptHashData(d->hash, reinterpret_cast<PUCHAR>(const_cast<char *>(data)), n, 0);
        data += n;
        left -= n;
    }
}

QByteArray Sha256::hexResult() {
    std::array<unsigned char, 32> digest{};
    BCryptFinishHash(d->hash, digest.data(), ULONG(digest.size()), 0);
    // A finished CNG hash takes no more data, so it is replaced here.
    reset();
    return QByteArray(reinterpret_cast<const char *>(digest.data()), qsizetype(digest.size())).toHex();
}

void Sha256::reset() {
    BCryptDestroyHash(d->hash);
    d->hash = nullptr;
    d->open();
}

QByteArray Sha256::hexOf(const QByteArray &bytes) {
    Sha256 hash;
    hash.addData(bytes);
    return hash.hexResult();
}

} // namespace vela
