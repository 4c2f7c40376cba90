#pragma once

#include "platform/Digest.h"

#include <QByteArray>

#include <algorithm>
#include <cstring>

namespace vela::bench {

// 8 MiB that nothing repeats within, larger than the caches.
inline const QByteArray &hashSource() {
    static const QByteArray bytes = [] {
        QByteArray b(8 * 1024 * 1024, Qt::Uninitialized);
        quint64 x = 0x9E3779B97F4A7C15ull;
        for (qsizetype i = 0; i + 8 <= b.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(b.data() + i, &x, 8);
        }
        return b;
    }();
    return bytes;
}

// "The hash alone" of the benches: size bytes of hashSource(), over and over, in the 256 KiB pieces a
// download hands its hasher, on the calling thread.
inline Digest hashAlone(DigestAlgorithm algorithm, qint64 size) {
    constexpr qint64 kPiece = 256 * 1024;
    const QByteArray &source = hashSource();
    Hasher hash(algorithm);
    for (qint64 done = 0; done < size;) {
        const qint64 n = std::min(kPiece, size - done);
        hash.addData(source.constData() + done % source.size(), n);
        done += n;
    }
    return hash.result();
}

} // namespace vela::bench
