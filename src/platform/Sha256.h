#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <memory>

namespace vela {

// SHA-256 through the system's own implementation: CNG on Windows, libcrypto elsewhere
// (windows/Sha256Cng.cpp, portable/Sha256Libcrypto.cpp). Both use the processor's SHA instructions
// where it has them; QCryptographicHash and libsodium are plain C and hash several times slower
// than a disk copies, which made a checked copy from a depot folder many times slower than a plain one.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void addData(const char *data, qint64 size);
    void addData(const QByteArray &bytes) { addData(bytes.constData(), bytes.size()); }
    // Lower-case hex of everything added; the hash starts over afterwards.
    QByteArray hexResult();
    // Drops what was added so far.
    void reset();

    static QByteArray hexOf(const QByteArray &bytes);

private:
    struct State;
    std::unique_ptr<State> d;
};

} // namespace vela
