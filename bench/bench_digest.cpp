// The two digests a depot's list gives, one against the other: the platform's SHA-256 (CNG on Windows,
// libcrypto elsewhere) and BLAKE2b-512 (libsodium), each over the same bytes in the pieces a download
// hands its hasher, on one thread.
//
//   bench_digest [SIZE_MIB] [--rounds N]
//
// Prints each one's speed (median of the rounds) and BLAKE2b's time against SHA-256's. It is also built
// for Windows, so that the 32-bit build can be measured under Wine on the same machine.

#include "HashAlone.h"
#include "platform/Digest.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Wall time in ms of the hash alone over size bytes.
double hashOnce(vela::DigestAlgorithm algorithm, qint64 size) {
    (void)vela::bench::hashSource(); // made before the clock starts
    QElapsedTimer clock;
    clock.start();
    const vela::Digest digest = vela::bench::hashAlone(algorithm, size);
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    return digest.hex.size() == vela::digestHexLength(algorithm) ? ms : -1;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    qint64 mib = 256;
    int rounds = 5;
    for (qsizetype i = 0; i < args.size(); ++i) {
        bool ok = true;
        if (args.at(i) == QLatin1String("--rounds") && i + 1 < args.size())
            rounds = std::max(1, args.at(++i).toInt(&ok));
        else
            mib = args.at(i).toLongLong(&ok);
        if (!ok || mib <= 0) {
            std::fprintf(stderr, "usage: bench_digest [SIZE_MIB] [--rounds N]\n");
            return 2;
        }
    }
    const qint64 size = mib * 1024 * 1024;
    std::printf("size: %lld MiB, rounds: %d, pointer size: %d bits\n", static_cast<long long>(mib), rounds,
                int(sizeof(void *) * 8));
    std::vector<double> sha256, blake2b, ratio;
    for (int round = 0; round < rounds; ++round) {
        // Taking turns at going first, as the processor's speed drifts.
        double s = 0, b = 0;
        if (round % 2 == 0) {
            s = hashOnce(vela::DigestAlgorithm::Sha256, size);
            b = hashOnce(vela::DigestAlgorithm::Blake2b, size);
        } else {
            b = hashOnce(vela::DigestAlgorithm::Blake2b, size);
            s = hashOnce(vela::DigestAlgorithm::Sha256, size);
        }
        if (s <= 0 || b <= 0) {
            std::fprintf(stderr, "a hash gave no digest\n");
            return 1;
        }
        sha256.push_back(s);
        blake2b.push_back(b);
        ratio.push_back(b / s);
        std::printf("round %d: SHA-256 %.1f ms, BLAKE2b %.1f ms, BLAKE2b/SHA-256 %.3f\n", round + 1, s, b,
                    b / s);
    }
    const auto speed = [&](double ms) { return double(size) / 1048576.0 / (ms / 1000.0); };
    std::printf("SHA-256: median %.1f ms (%.0f MiB/s)\n", median(sha256), speed(median(sha256)));
    std::printf("BLAKE2b: median %.1f ms (%.0f MiB/s)\n", median(blake2b), speed(median(blake2b)));
    const auto [low, high] = std::minmax_element(ratio.begin(), ratio.end());
    std::printf("ratio BLAKE2b/SHA-256 (time): median %.3f (%.3f-%.3f)\n", median(ratio), *low, *high);
    return 0;
}
