#pragma once

#include <QByteArray>
#include <QString>
#include <array>
#include <optional>

namespace vela::minisign {

// Keys and signatures in the format of the minisign program (Ed25519 through libsodium), so that a
// depot is signed with a standard tool and checked here, and the other way round.

using KeyId = std::array<unsigned char, 8>;

enum class Algorithm {
    Legacy,    // "Ed": the signature covers the message itself
    Prehashed, // "ED": the signature covers the BLAKE2b-512 digest of the message
};

struct PublicKey {
    KeyId keyId{};
    std::array<unsigned char, 32> key{};

    // The base64 line ("RW…") alone, or a whole public key file with its untrusted comment.
    static std::optional<PublicKey> parse(const QString &text, QString *problem);
    QString line() const;      // the "RW…" line
    QString keyIdText() const; // upper-case hex as minisign prints it
};

struct Signature {
    Algorithm algorithm = Algorithm::Prehashed;
    KeyId keyId{};
    std::array<unsigned char, 64> signature{};
    QByteArray trustedComment; // without its "trusted comment: " prefix
    std::array<unsigned char, 64> globalSignature{};

    // A .minisig file: untrusted comment, signature, trusted comment, global signature.
    static std::optional<Signature> parse(const QByteArray &file, QString *problem);
};

enum class Verdict {
    Valid,
    OtherKey,               // signed by a key whose id is not the given one
    BadSignature,           // the message is not what was signed, or the signature is damaged
    TrustedCommentTampered, // the message is fine, the trusted comment is not what was signed
};

Verdict verify(const PublicKey &key, const Signature &signature, const QByteArray &message);

// An Ed25519 secret key from a minisign secret key file. Wiped when it goes.
class SecretKey {
public:
    SecretKey() = default;
    SecretKey(const SecretKey &other) = default;
    SecretKey &operator=(const SecretKey &other) = default;
    ~SecretKey();

    // True when the file's key is protected by a password (minisign's default; "-W" makes one without).
    static bool isEncrypted(const QByteArray &file);
    // Reads the file; an encrypted key is opened with password, which is ignored for one without.
    static std::optional<SecretKey> parse(const QByteArray &file, const QByteArray &password,
                                          QString *problem);

    PublicKey publicKey() const;
    // A complete .minisig file for message.
    QByteArray sign(const QByteArray &message, const QByteArray &trustedComment,
                    const QByteArray &untrustedComment = "signature from minisign secret key",
                    Algorithm algorithm = Algorithm::Prehashed) const;

private:
    KeyId m_keyId{};
    std::array<unsigned char, 64> m_secret{};
};

} // namespace vela::minisign
