/*
 * Computes SHA-256 through OpenSSL's EVP calls: one context lives as long as the object, takes
 * data in pieces and gives the digest as lowercase hex.
 */
#include "platform/Sha256.h"

#include <openssl/evp.h>

#include <array>
#include <new>

namespace vela {

struct Sha256::State {
    EVP_MD_CTX *context = nullptr;
};

Sha256::Sha256() : d(std::make_unique<State>()) {
    d->context = EVP_MD_CTX_new();
    if (!d->context || EVP_DigestInit_ex(d->context, EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(d->context);
}

void Sha256::addData(const char *data, qint64 size) {
    EVP_DigestUpdate(d->context, data, size_t(size));
}

QByteArray Sha256::hexResult() {
    std::array<unsigned char, 32> digest{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(d->context, digest.data(), &size);
    // A finished context takes no more data until it is initialised again, so the object is left
    // ready for the next input and a second hexResult() gives the hash of nothing.
    reset();
    return QByteArray(reinterpret_cast<const char *>(digest.data()), qsizetype(size)).toHex();
}

void Sha256::reset() {
    EVP_DigestInit_ex(d->context, EVP_sha256(), nullptr);
}

QByteArray Sha256::hexOf(const QByteArray &bytes) {
    Sha256 hash;
    hash.addData(bytes);
    return hash.hexResult();
}

} // namespace vela
