/*
 * Reads minisign public keys, secret keys and signatures, checks signatures against a key, and
 * writes new ones, with libsodium doing the cryptography. Key and signature texts are split into
 * lines, and the base64 lines are decoded to an exact length, so fixed offsets into the bytes can
 * then be used without further bounds checks. Parsing a signature proves nothing about it; its
 * trusted comment counts after verify() returns Valid. sign() produces the same four lines that
 * Signature::parse() takes apart. Entry points that call libsodium initialise it first through
 * ready().
 */
#include "Minisign.h"

#include <QList>
#include <sodium.h>

#include <cstring>

namespace vela::minisign {

namespace {

// The trailing space is part of both prefixes: it is required when a file is read and written by
// sign().
constexpr char kUntrustedPrefix[] = "untrusted comment: ";
constexpr char kTrustedPrefix[] = "trusted comment: ";
// minisign asks for 1 GiB at its "sensitive" level; a key file asking for more than this is damaged
// or hostile, and would take the machine's memory before the password is even checked.
constexpr quint64 kMaxKdfMemory = quint64(2) << 30;

// sodium_init() returns 0 the first time, 1 when already initialised and -1 on failure, so
// repeated calls are fine.
bool ready() {
    return sodium_init() >= 0;
}

// Splits on LF, drops one CR per line and removes blank lines at the end, so "a\r\nb\n" gives "a"
// and "b". Blank lines elsewhere stay and count towards the line totals the callers check.
QList<QByteArray> linesOf(const QByteArray &text) {
    QList<QByteArray> lines = text.split('\n');
    for (QByteArray &line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    while (!lines.isEmpty() && lines.constLast().trimmed().isEmpty())
        lines.removeLast();
    return lines;
}

// Strict: the standard alphabet with padding, nothing else, exactly size bytes.
std::optional<QByteArray> decodeBase64(const QByteArray &text, qsizetype size) {
    // The spare byte lets a text that is one byte too long decode, to be turned down by the length
    // check; longer ones fail inside libsodium.
    QByteArray out(size + 1, Qt::Uninitialized);
    size_t length = 0;
    const char *end = nullptr;
    // With an end pointer given, libsodium stops at a foreign character and still reports success,
    // so end must be compared with the end of the text. No characters are ignored, hence callers
    // trim the line first.
    if (sodium_base642bin(reinterpret_cast<unsigned char *>(out.data()), size_t(out.size()), text.constData(),
                          size_t(text.size()), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.constData() + text.size() || length != size_t(size))
        return std::nullopt;
    out.truncate(size);
    return out;
}

// The macro's length includes a NUL: 42 bytes need 56 characters plus 1.
QByteArray encodeBase64(const unsigned char *data, size_t size) {
    QByteArray out(qsizetype(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL)),
                   Qt::Uninitialized);
    sodium_bin2base64(out.data(), size_t(out.size()), data, size, sodium_base64_VARIANT_ORIGINAL);
    out.chop(1); // the terminating NUL
    return out;
}

// Unchecked: from must hold offset + N bytes. Callers get that from decodeBase64()'s exact size,
// as in 10 + 32 = 42 for a public key.
template <size_t N>
void copyInto(std::array<unsigned char, N> &to, const QByteArray &from, qsizetype offset) {
    std::memcpy(to.data(), from.constData() + offset, N);
}

// Little-endian: the highest byte is shifted in first, so 00 10 followed by six zeros gives 0x1000
// = 4096. The cast keeps bytes from 0x80 up from being sign-extended.
quint64 le64(const QByteArray &bytes, qsizetype offset) {
    quint64 v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(bytes.at(offset + i));
    return v;
}

// The BLAKE2b-512 digest that a prehashed signature covers.
std::array<unsigned char, 64> prehash(const QByteArray &message) {
    std::array<unsigned char, 64> digest{};
    crypto_generichash(digest.data(), digest.size(),
                       reinterpret_cast<const unsigned char *>(message.constData()), size_t(message.size()),
                       nullptr, 0);
    return digest;
}

// Secret key file, after base64: algorithms, scrypt salt and limits, then the part the password
// protects: key id, libsodium's 64-byte secret key and a BLAKE2b-256 checksum.
constexpr qsizetype kSecretFileSize = 2 + 2 + 2 + 32 + 8 + 8 + 8 + 64 + 32;
// 54 bytes lie in front of the protected 104, together the 158 of kSecretFileSize; all three
// constants must change together.
constexpr qsizetype kProtectedOffset = 2 + 2 + 2 + 32 + 8 + 8;
constexpr qsizetype kProtectedSize = 8 + 64 + 32;

std::optional<QByteArray> secretKeyBytes(const QByteArray &file) {
    const QList<QByteArray> lines = linesOf(file);
    if (lines.size() != 2 || !lines.at(0).startsWith(kUntrustedPrefix))
        return std::nullopt;
    return decodeBase64(lines.at(1).trimmed(), kSecretFileSize);
}

} // namespace

// problem must point to a string; it is written only on failure.
std::optional<PublicKey> PublicKey::parse(const QString &text, QString *problem) {
    if (!ready()) {
        *problem = QStringLiteral("biblioteka libsodium se ne može pokrenuti");
        return std::nullopt;
    }
    QByteArray line;
    // Takes the first line that is neither blank nor an untrusted comment and ignores what
    // follows. If there is none, line stays empty and fails the 42-byte check below.
    for (const QByteArray &l : linesOf(text.toUtf8())) {
        if (!l.trimmed().isEmpty() && !l.startsWith(kUntrustedPrefix)) {
            line = l.trimmed();
            break;
        }
    }
    const auto bytes = decodeBase64(line, 2 + 8 + 32);
    if (!bytes || !bytes->startsWith("Ed")) {
        *problem =
            QStringLiteral("javni ključ nije ispravan (očekuje se red \"RW…\" koji ispisuje minisign)");
        return std::nullopt;
    }
    PublicKey key;
    copyInto(key.keyId, *bytes, 2);
    copyInto(key.key, *bytes, 10);
    return key;
}

// The inverse of parse(): the same 42 bytes in the same order, giving 56 characters.
QString PublicKey::line() const {
    QByteArray bytes("Ed");
    bytes.append(reinterpret_cast<const char *>(keyId.data()), qsizetype(keyId.size()));
    bytes.append(reinterpret_cast<const char *>(key.data()), qsizetype(key.size()));
    return QString::fromLatin1(
        encodeBase64(reinterpret_cast<const unsigned char *>(bytes.constData()), size_t(bytes.size())));
}

// The id is stored lowest byte first and shown as a number, so bytes 01 02 … 08 read
// "0807060504030201".
QString PublicKey::keyIdText() const {
    QByteArray reversed;
    for (auto it = keyId.rbegin(); it != keyId.rend(); ++it)
        reversed.append(char(*it));
    return QString::fromLatin1(reversed.toHex().toUpper());
}

std::optional<Signature> Signature::parse(const QByteArray &file, QString *problem) {
    if (!ready()) {
        *problem = QStringLiteral("biblioteka libsodium se ne može pokrenuti");
        return std::nullopt;
    }
    const QList<QByteArray> lines = linesOf(file);
    if (lines.size() != 4 || !lines.at(0).startsWith(kUntrustedPrefix) ||
        !lines.at(2).startsWith(kTrustedPrefix)) {
        *problem = QStringLiteral("potpis nema četiri reda formata minisign");
        return std::nullopt;
    }
    // 74 bytes: two for the algorithm, eight for the key id, 64 for the signature.
    const auto signature = decodeBase64(lines.at(1).trimmed(), 2 + 8 + 64);
    const auto global = decodeBase64(lines.at(3).trimmed(), 64);
    if (!signature || !global) {
        *problem = QStringLiteral("potpis nije ispravan base64 zapis potpisa minisign");
        return std::nullopt;
    }
    Signature s;
    if (signature->startsWith("Ed")) {
        s.algorithm = Algorithm::Legacy;
    } else if (signature->startsWith("ED")) {
        s.algorithm = Algorithm::Prehashed;
    } else {
        *problem = QStringLiteral("nepoznat algoritam potpisa");
        return std::nullopt;
    }
    copyInto(s.keyId, *signature, 2);
    copyInto(s.signature, *signature, 10);
    // Not trimmed: the global signature covers these exact bytes, so losing a trailing space would
    // make verify() reject the comment.
    s.trustedComment = lines.at(2).mid(qsizetype(std::strlen(kTrustedPrefix)));
    copyInto(s.globalSignature, *global, 0);
    return s;
}

// The message is checked before the trusted comment, so TrustedCommentTampered implies that the
// message itself passed.
Verdict verify(const PublicKey &key, const Signature &signature, const QByteArray &message) {
    if (!ready() || signature.keyId != key.keyId)
        return Verdict::OtherKey;
    int checked = -1;
    if (signature.algorithm == Algorithm::Prehashed) {
        const auto digest = prehash(message);
        checked = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                              key.key.data());
    } else {
        checked = crypto_sign_verify_detached(signature.signature.data(),
                                              reinterpret_cast<const unsigned char *>(message.constData()),
                                              size_t(message.size()), key.key.data());
    }
    if (checked != 0)
        return Verdict::BadSignature;
    // The global signature covers the 64 signature bytes followed by the comment, which ties the
    // comment to this one signature. sign() must join them in the same order.
    QByteArray signedComment(reinterpret_cast<const char *>(signature.signature.data()),
                             qsizetype(signature.signature.size()));
    signedComment.append(signature.trustedComment);
    if (crypto_sign_verify_detached(signature.globalSignature.data(),
                                    reinterpret_cast<const unsigned char *>(signedComment.constData()),
                                    size_t(signedComment.size()), key.key.data()) != 0)
        return Verdict::TrustedCommentTampered;
    return Verdict::Valid;
}

// sodium_memzero() is not optimised away, as a plain memset before destruction may be. Copies hold
// their own bytes and wipe them in turn.
SecretKey::~SecretKey() {
    sodium_memzero(m_secret.data(), m_secret.size());
}

// False also covers a file that cannot be read as a secret key; parse() is what reports that.
bool SecretKey::isEncrypted(const QByteArray &file) {
    if (!ready())
        return false;
    const auto bytes = secretKeyBytes(file);
    return bytes && bytes->mid(2, 2) == "Sc";
}

std::optional<SecretKey> SecretKey::parse(const QByteArray &file, const QByteArray &password,
                                          QString *problem) {
    if (!ready()) {
        *problem = QStringLiteral("biblioteka libsodium se ne može pokrenuti");
        return std::nullopt;
    }
    // Not const, because the protected part is decrypted in place.
    auto bytes = secretKeyBytes(file);
    if (!bytes || !bytes->startsWith("Ed") || bytes->mid(4, 2) != "B2") {
        *problem = QStringLiteral("tajni ključ nije u formatu minisign");
        return std::nullopt;
    }
    unsigned char *protectedPart = reinterpret_cast<unsigned char *>(bytes->data()) + kProtectedOffset;
    const QByteArray kdf = bytes->mid(2, 2);
    if (kdf == "Sc") {
        // The salt fills bytes 6 to 37, so the limits start at 38 and 46.
        const quint64 opslimit = le64(*bytes, 2 + 2 + 2 + 32);
        const quint64 memlimit = le64(*bytes, 2 + 2 + 2 + 32 + 8);
        // Must come before the derivation, which allocates by this number. The bound also fits a
        // 32-bit size_t, so the cast below loses nothing.
        if (memlimit > kMaxKdfMemory) {
            *problem = QStringLiteral("tajni ključ traži više memorije nego što je razumno");
            return std::nullopt;
        }
        std::array<unsigned char, kProtectedSize> stream{};
        if (crypto_pwhash_scryptsalsa208sha256(
                stream.data(), stream.size(), password.constData(), size_t(password.size()),
                reinterpret_cast<const unsigned char *>(bytes->constData()) + 6, opslimit,
                size_t(memlimit)) != 0) {
            *problem = QStringLiteral("ključ iz lozinke se ne može izvesti (premalo memorije?)");
            return std::nullopt;
        }
        // XOR with the derived stream decrypts key id, secret key and checksum together. A wrong
        // password raises no error here; it just yields bytes whose checksum does not match.
        for (size_t i = 0; i < stream.size(); ++i)
            protectedPart[i] ^= stream[i];
        sodium_memzero(stream.data(), stream.size());
    } else if (kdf != QByteArray(2, '\0')) {
        *problem = QStringLiteral("tajni ključ je zaštićen nepoznatim postupkom");
        return std::nullopt;
    }

    // From here on the destructor wipes the secret on the failing returns too.
    SecretKey key;
    std::memcpy(key.m_keyId.data(), protectedPart, 8);
    std::memcpy(key.m_secret.data(), protectedPart + 8, 64);
    // The checksum says whether the password was right; minisign leaves it zero in a key without one.
    std::array<unsigned char, 32> checksum{};
    crypto_generichash_state state;
    // The checksum covers 74 bytes: the algorithm, the key id and the secret key, the last two
    // already decrypted.
    crypto_generichash_init(&state, nullptr, 0, checksum.size());
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char *>(bytes->constData()), 2);
    crypto_generichash_update(&state, protectedPart, 8 + 64);
    crypto_generichash_final(&state, checksum.data(), checksum.size());
    const unsigned char *stored = protectedPart + 8 + 64;
    // stored points into bytes, so both comparisons must be made before bytes is wiped below.
    const bool zero = sodium_is_zero(stored, 32) == 1;
    const bool matches = sodium_memcmp(stored, checksum.data(), 32) == 0;
    // The public half of libsodium's secret key must be the one its seed gives, else the file is damaged.
    std::array<unsigned char, 32> publicKey{};
    std::array<unsigned char, 64> derived{};
    // The first 32 bytes of the secret key are the seed; the pair is derived again from them.
    crypto_sign_seed_keypair(publicKey.data(), derived.data(), key.m_secret.data());
    const bool consistent = sodium_memcmp(derived.data(), key.m_secret.data(), 64) == 0;
    sodium_memzero(derived.data(), derived.size());
    sodium_memzero(bytes->data(), bytes->size());
    // A zero checksum is accepted only for a key without a password; an encrypted key must match.
    if (kdf == "Sc" ? !matches : !(matches || zero)) {
        *problem = kdf == "Sc" ? QStringLiteral("pogrešna lozinka tajnog ključa")
                               : QStringLiteral("tajni ključ je oštećen");
        return std::nullopt;
    }
    // Tested after the checksum, so that a wrong password is reported as such and not as damage.
    if (!consistent) {
        *problem = QStringLiteral("tajni ključ je oštećen");
        return std::nullopt;
    }
    return key;
}

// libsodium keeps the public key in the second half of the 64 bytes, so nothing has to be
// computed.
PublicKey SecretKey::publicKey() const {
    PublicKey key;
    key.keyId = m_keyId;
    std::memcpy(key.key.data(), m_secret.data() + 32, 32);
    return key;
}

// Returns an empty array when libsodium cannot start, so callers must check for that before
// writing a file.
QByteArray SecretKey::sign(const QByteArray &message, const QByteArray &trustedComment,
                           const QByteArray &untrustedComment, Algorithm algorithm) const {
    if (!ready())
        return {};
    // One line each in the file.
    auto oneLine = [](QByteArray text) { return text.replace('\r', ' ').replace('\n', ' '); };
    // This one cleaned text is both signed and written; using the raw one in either place would
    // break the global signature. "a\r\nb" becomes "a", two spaces, "b".
    const QByteArray comment = oneLine(trustedComment);

    std::array<unsigned char, 2 + 8 + 64> signature{};
    std::memcpy(signature.data(), algorithm == Algorithm::Prehashed ? "ED" : "Ed", 2);
    std::memcpy(signature.data() + 2, m_keyId.data(), 8);
    if (algorithm == Algorithm::Prehashed) {
        const auto digest = prehash(message);
        crypto_sign_detached(signature.data() + 10, nullptr, digest.data(), digest.size(), m_secret.data());
    } else {
        crypto_sign_detached(signature.data() + 10, nullptr,
                             reinterpret_cast<const unsigned char *>(message.constData()),
                             size_t(message.size()), m_secret.data());
    }
    QByteArray signedComment(reinterpret_cast<const char *>(signature.data()) + 10, 64);
    signedComment.append(comment);
    std::array<unsigned char, 64> global{};
    crypto_sign_detached(global.data(), nullptr,
                         reinterpret_cast<const unsigned char *>(signedComment.constData()),
                         size_t(signedComment.size()), m_secret.data());

    // Four lines, each ended by LF; linesOf() drops the empty piece after the last one, so parse()
    // counts four.
    return kUntrustedPrefix + oneLine(untrustedComment) + '\n' +
           encodeBase64(signature.data(), signature.size()) + '\n' + kTrustedPrefix + comment + '\n' +
           encodeBase64(global.data(), global.size()) + '\n';
}

} // namespace vela::minisign
